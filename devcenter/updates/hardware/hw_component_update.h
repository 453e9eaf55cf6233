// CHwComponentUpdate: applies a hardware component package (a transfer file of class 1, type 1) to
// one reader. The package's update.def is read into a plan (hw_update_def.h) chosen by the installed
// version; its commands run one after the other against the reader through the suite's CT-API
// (firmware loader commands, or the PIN-pad platform's firmware function), each step written to
// FirmUpdate.log, progress to the caller's controls. The reader is open only inside one operation
// and always closed again; the caller suspends the PC/SC service's own use of the reader around it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/ctapi_dll_ex.h"
#include "common/cardaccess/reader_ids.h"
#include "common/data/exception_ext.h"
#include "common/system/debug_output_file.h"
#include "devcenter/updates/software/component_list.h"
#include "devcenter/updates/hardware/hw_update_def.h"
#include "devcenter/updates/hardware/mem_ini_file.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "platform/base/library.h"
#include "platform/base/win_types.h"

class CProgressCtrl;
class CWnd;

// What the update needs of the component record and where its result goes.
struct CHwUpdateTarget {
    ReaderId m_nReaderId = eReaderTypeNone;
    std::string m_strHttpName;
    std::string m_strComponentName;
    std::string m_strInstalledVersion;  // "a.b.c"
    std::string m_strPackage;           // the offer's local file; without a backslash: in the data folder
    // The offer's state after the update: 4 installed, 5 failed.
    int m_nOfferState = 0;
    // The code of the error that ended a failed update (0 after success).
    int m_nErrorCode = 0;
};

inline constexpr int kOfferInstalled = 4;
inline constexpr int kOfferFailed = 5;

inline constexpr int kOfferRunning = 3;

class CHwComponentUpdate {
public:
    // The card-terminal number every opening of the reader uses.
    static constexpr WORD kCtn = 123;
    // Where the loader code lives: a binary or hex-text value under HKLM (the value every reader's
    // loader expects when the setting is absent).
    static constexpr const char* kLoaderCodeKey = "Software\\VARNOX\\Kavira Base Components\\Firmware";
    static constexpr const char* kLoaderCodeValue = "LoaderCode";

    CHwComponentUpdate();
    virtual ~CHwComponentUpdate();
    CHwComponentUpdate(const CHwComponentUpdate&) = delete;
    CHwComponentUpdate& operator=(const CHwComponentUpdate&) = delete;

    // Runs the whole update. TRUE on success; FALSE after a failure, which is logged and (unless
    // silent) shown. The target's offer state and error code receive the result.
    BOOL Update(CHwUpdateTarget& target, CProgressCtrl* progress, CWnd* status, CWnd* percent);

    // Silent: no message boxes at all (a box that asks is answered with its cancelling button).
    void SetSilent(BOOL silent) { m_bSilent = silent; }
    BYTE GetDestinationAddress() const { return m_nDad; }
    const std::string& GetCtLibraryName() const { return m_strCtLibrary; }
    // The log file's path (host path), for the result page's link.
    static std::string LogFilePath();

protected:
    // Message boxes go through here (tests answer them).
    virtual int ShowMessageBox(const std::string& text, UINT style);
    // The package's readme page (a "file://" address) in the read-me window; IDOK goes on. Silent: the
    // page is refused, as a box that asks would be.
    virtual int ShowReadmeDialog(const std::string& address);

private:
    void Log(const std::string& text);
    // The first lines of every load operation: its title, the image's entry and the module id.
    void LogLoadHeader(const char* title, const CHwModuleSection& module);
    void Run(CHwUpdateTarget& target);
    void ExecuteCommand(const CHwUpdateCommand& command, int index, int count);
    void ChooseCtLibrary();
    void BindCtLibrary(CCtapiDllEx& dll);
    void CheckCtAccess(CCtapiDllEx& dll);
    void CloseCtAndWait(CCtapiDllEx& dll, BOOL resetExpected);
    BOOL CheckLoadModule(const CHwModuleSection& module);
    void LoadFile(const CHwModuleSection& module, bool v04);
    void LoadFileDar(const CHwModuleSection& module);
    void LoadFileCcid(const CHwModuleSection& module);
    void DeleteModule(const std::string& moduleId);
    void ResetReader(int type);
    void ResetXorMask();
    void ServiceCommand(const CHwUpdateCommand& command);
    void Play(const std::string& name);
    void ShowReadme(const std::string& name);
    std::string ReadImage(const std::string& name);
    WORD Send(CCtapiDllEx& dll, const std::vector<BYTE>& bytes, BYTE dad, CApduResponse* answer = nullptr);
    // Runs `work` on a worker thread while this thread handles window messages and calls `tick`.
    static void RunOnWorker(const std::function<void()>& work, const std::function<void()>& tick);
    void SetStatus(const std::string& text);
    void SetProgress();
    void StepProgress(int steps);
    std::array<BYTE, 4> LoaderCode() const;
    std::string PrivateTempFolder();

    CMemIniFile m_description;
    CDebugOutputFile m_log;
    CTransferFileContainer m_package;
    CHwUpdateTarget* m_pTarget = nullptr;
    CProgressCtrl* m_pProgress = nullptr;
    CWnd* m_pStatus = nullptr;
    CWnd* m_pPercent = nullptr;
    BYTE m_nDad = 13;
    int m_nModelClass = 8;
    BOOL m_bTpx = FALSE;
    BOOL m_bSilent = FALSE;
    BOOL m_bPcScRoad = FALSE;
    std::string m_strCtLibrary;
    // The chosen library, bound from the choice to the end of the update: each opening of the reader
    // (the access checks, the probes while the reader restarts) then finds it loaded instead of
    // loading and initialising it afresh, and nothing the reader library keeps between opens is lost.
    platform::Library m_ctLibrary;
    std::string m_strSection;
    std::string m_strTempFolder;  // private, made on first use, removed with the object
    int m_nProgressPos = 0;
    int m_nProgressMax = 1;
};

// The service did not give the reader up for the update (CT_SUSPEND refused). Nothing was sent.
inline constexpr int kErrHwServiceLock = 10261;

// Where a package named by an offer's local file lies: the name itself when it holds a folder, else
// in the data folder.
std::string HwPackagePath(const std::string& localFile);

// The target of a component record (its reader, HTTP name, installed version and its offer's local
// file); the record's offer is made when it has none.
CHwUpdateTarget TargetOfComponent(CComponentInfo& component);

// The update with the PC/SC service's own use of the reader suspended around it (CT_SUSPEND, then
// CT_RESUME whatever happened, also when the update throws or the suspension was refused). 0 on
// success, else the error code (kErrHwServiceLock when the service kept the reader).
int RunSuspendedHwUpdate(CHwComponentUpdate& update, CHwUpdateTarget& target, CProgressCtrl* progress, CWnd* status,
                         CWnd* percent);
// The same for a component record: the offer's state receives the result (4 installed, 5 failed;
// unchanged when the service kept the reader).
int RunSuspendedHwUpdate(CHwComponentUpdate& update, CComponentInfo& component, CProgressCtrl* progress,
                         CWnd* status, CWnd* percent);
