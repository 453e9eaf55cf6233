// CVintaAModulStore: the module update engine of the TRX-platform readers (platform class 6). It
// reads a module store for one reader, merges the modules the reader reports, and replaces the
// reader's modules through the reader library `rdrcore32`: the PC/SC service's CT-API access is
// suspended around every road through the reader, every module is checked by the reader against
// the store's key and the reader's memory before the first delete, and FirmUpdate.log records each
// step. A callback library named by the store is loaded only from the suite's installation folder
// and only with the suite's signature. Runs on the UI thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/reader_ids.h"
#include "common/data/exception_ext.h"
#include "common/data/su_version.h"
#include "devcenter/updates/software/component_list.h"
#include "devcenter/updates/modstore/mod_store_version_xml.h"
#include "devcenter/updates/modstore/module_store_record.h"
#include "devcenter/updates/software/update_list.h"
#include "devcenter/updates/modstore/vinta_a_modul_store_file.h"

class CProgressCtrl;
class CWnd;
class CProgressWnd;
class CReader;

// Codes of the engine beyond those of the store files.
inline constexpr int kErrModStoreVirtualReader = 10300;
inline constexpr int kErrModStoreDevice = 10301;
inline constexpr int kErrModStoreModuleInfo = 10315;
inline constexpr int kErrModStoreNoPcsc = 10316;
inline constexpr int kErrModStoreReaderNotReported = 10317;
inline constexpr int kErrModStoreSuspend = 10318;
inline constexpr int kErrModStoreTooOld = 10320;
inline constexpr int kErrModStoreScript = 10321;
inline constexpr int kErrModStoreReaderResult = 10322;
inline constexpr int kErrModStoreReaderCall = 10323;
inline constexpr int kErrModStoreSingleOpen = 10324;
inline constexpr int kErrModStoreNotAStore = 10326;
inline constexpr int kErrModStoreNoReaderForHw = 10332;
inline constexpr int kErrModStoreWrongClass = 10333;
inline constexpr int kErrModStoreUserCancel = 10336;
inline constexpr int kErrModStorePageNotWritten = 10337;
inline constexpr int kErrModStoreCallback = 10339;
// Before the first delete: a module the reader would not load (text: its description, value: the
// reader's result), or modules that do not fit the reader's module memory (values: bytes needed, room).
inline constexpr int kErrModStoreModuleRefused = 10340;
inline constexpr int kErrModStoreNoRoom = 10341;
inline constexpr int kErrUserCancelAtReader = 1003;
inline constexpr int kErrUnexpectedOther = 1000;
inline constexpr int kErrUnexpectedFramework = 1001;

// A progress control of this value: no progress display at all.
inline CProgressCtrl* const kNoModStoreProgress = reinterpret_cast<CProgressCtrl*>(static_cast<std::intptr_t>(-1));

class CVintaAModulStore {
public:
    // The export a callback library gives: (step, the store, parameter) -> 0, or an error code.
    using CallbackFn = int (*)(int step, CVintaAModulStore* store, void* parameter);
    static constexpr const char* kCallbackExport = "callback";

    CVintaAModulStore();
    virtual ~CVintaAModulStore();
    CVintaAModulStore(const CVintaAModulStore&) = delete;
    CVintaAModulStore& operator=(const CVintaAModulStore&) = delete;

    // Loads the store for the reader and merges the reader's modules; throws CExceptionExt. Null
    // texts: the reader's hardware string, its local store, the edition's language.
    BOOL SetupEx(ReaderId readerId, const char* hwString, const char* storePath, const char* langId, BOOL probeOnly);
    // Replaces the reader's modules by the selected and forced ones; throws CExceptionExt.
    // progress: kNoModStoreProgress, a control (with the status and percent windows), or null for a
    // floating progress window.
    BOOL ExecuteUpdate(CProgressCtrl* progress, CWnd* status, CWnd* percent);
    void ResetModuleStore();
    BOOL IsStoreNewerThanReader() const;

    CVintaAModuleGroup* FindGroup(const std::string& id);
    CVintaAModule* FindModule(DWORD moduleId, DWORD variant);
    CVintaAModule* FindModuleByTreeItem(ModStoreTreeItem item);
    // The group whose group item or do-not-install item it is.
    CVintaAModuleGroup* FindGroupByTreeItem(ModStoreTreeItem item);
    // The address of the item's description page ("about:blank" without one); throws 10337.
    std::string ShowDescription(ModStoreTreeItem item);

    std::vector<std::unique_ptr<CVintaAModule>>& Modules();
    std::vector<std::unique_ptr<CVintaAModuleGroup>>& Groups();
    std::vector<std::unique_ptr<CVintaATemplate>>& Templates();
    const CSuVersion& GetLocalVersion() const;
    CSuVersion GetReaderVersion() const { return m_readerRecord.GetVersion(); }
    const ModuleStoreRecord& GetReaderRecord() const { return m_readerRecord; }
    DWORD GetLocalStructId() const;
    DWORD GetReaderStructId() const { return m_nReaderStructId; }
    const std::string& GetStorePath() const { return m_strStorePath; }
    const std::string& GetLangId() const { return m_strLangId; }
    const std::string& GetCallbackParam() const;
    ReaderId GetReaderId() const { return m_nReaderId; }
    // The folder description pages are written to (private to this process, made on first use).
    const std::string& GetPageFolder();

protected:
    // Seams of what leaves the engine; tests replace them.
    virtual int AskMissingModule(const std::string& text);  // IDOK or IDCANCEL
    virtual BOOL SuspendCt(ReaderId readerId, BOOL suspend);
    virtual void PauseMs(DWORD ms);
    virtual void PumpMessages();

private:
    void WriteLogHeader();
    void Log(const std::string& line);
    void CloseLog();
    void LogException(const CExceptionExt& e);
    void RunCallback(int step, void* parameter = nullptr);
    void RunStoreScript(const std::string& name);
    void RunExitScript();
    // What every failed update does after its log lines: log and progress closed, the callback's
    // error step, the exit script.
    void Failed(int step, void* parameter);
    void MergeReaderModules();
    // The checks before anything is deleted: memory figures and each module the reader would load.
    void CheckModulesBeforeDelete(CReader& reader, const std::vector<CVintaAModule*>& load);
    void StartProgress(int total, CProgressCtrl* progress, CWnd* status, CWnd* percent);
    void StepProgress(const std::string& text);
    void EndProgress();

    std::string m_strStorePath;
    CVintaAModulStoreFile m_file;
    CTransferFileContainer m_single;  // the single store of a multiple store
    CTransferFileContainer* m_pStore = nullptr;
    std::unique_ptr<CModStoreVersionXml> m_xml;
    std::string m_strLangId;
    std::string m_strHwString;
    ReaderId m_nReaderId = eReaderTypeNone;
    ModuleStoreRecord m_readerRecord;
    DWORD m_nReaderStructId = 0;
    std::ofstream m_log;
    std::string m_strPageFolder;

    CProgressCtrl* m_pProgress = kNoModStoreProgress;
    CWnd* m_pStatus = nullptr;
    CWnd* m_pPercent = nullptr;
    std::unique_ptr<CProgressWnd> m_pFloating;
    int m_nStep = 0;
    int m_nTotal = 0;
};

// Shows the module-store error's box (the text of its code filled with its values).
void GetModuleStoreErrorText(const CExceptionExt& exception);
// The text alone (for tests and logs): the language key of the code, filled.
std::string ModuleStoreErrorText(const CExceptionExt& exception, UINT* icon = nullptr);

// The module update of a component (the store file of its offer, in the data folder when it names
// no folder): SetupEx and ExecuteUpdate for its reader; the offer's state 3 while it runs, 4 done,
// 5 failed. The component's number of new modules is the store's struct id minus the reader's. On
// failure the box is shown unless progress is kNoModStoreProgress; the code goes to `errorCode`.
BOOL RunModuleStoreUpdate(CComponentInfo& component, CProgressCtrl* progress, CWnd* status, CWnd* percent,
                          int* errorCode);
