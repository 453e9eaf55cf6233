// CKaviraStatusMonitorApp: the device manager's start. One job per process: the command line either
// opens the main window (in a mode), runs one dialog or silent job, or ends at once. The options are
// whole words of the command line, tried in the table's order (DispatchedOption); a run that promises
// an exit code ends with it (Run's result).
#pragma once

#include <string>
#include <vector>

#include "common/cardaccess/reader_ids.h"
#include "common/system/mutex_ext.h"
#include "platform/base/handle.h"
#include "platform/ui/win_app.h"

// The option of the dispatch table that a command line selects; empty: the normal start.
std::string DispatchedOption(const std::vector<std::string>& words);

// What the common runtime's waits on the UI thread run while they wait (a reader list, a service
// starting or stopping): the program's window messages, so that its windows keep answering. The
// start installs it.
void InstallUiMessagePumps();

class CKaviraStatusMonitorApp : public CWinApp {
public:
    CKaviraStatusMonitorApp();
    ~CKaviraStatusMonitorApp() override;

    // The program's arguments (after its name), which keep quoted arguments whole; without them the
    // command line text is split.
    void SetArguments(int argc, char** argv);

    BOOL InitInstance() override;
    int ExitInstance() override { return m_exitCode; }

protected:
    // A hardware package applied to the reader with the service suspended around it; the exit code.
    virtual int HardwareUpdate(ReaderId reader, const std::string& package, bool silent);

private:
    void Dispatch();
    void NormalStart();
    void CallingHome();
    void SelfReplacement();
    void TransferFileRegistration();
    void FirmwareUpdate();
    void FirmwareUpdateByService();
    // /TRF of a hardware package: the hardware update wizard from its reader page.
    void HardwareUpdateWizard(const std::string& file);
    void TransferFile(bool silent);
    void ModuleStoreInfo();
    void FixedUsbPorts();
    void JavaBridgeCopy();
    void WaitForReaderThenStart();
    // Restarts the program elevated when the system asks for it: true when this process must end (the
    // elevated one runs or, asked to end anyway, did not start).
    bool ElevateIfNeeded();
    // The module manager's update when this process must run elevated first: the notice, then the
    // restart with this run's command line; a successful restart ends this run's window.
    int ShowNotElevatedNotice();
    BOOL RestartElevatedForModuleUpdate();
    // The run's application name (the title of its message boxes) from the language key.
    void SetApplicationName(const char* key);
    // Takes this user's run mutex of the kind; false when another run of this user holds it.
    bool CreateRunMutex(const char* kind);

    std::vector<std::string> m_words;
    bool m_haveArguments = false;
    HANDLE m_runMutex = nullptr;
    int m_exitCode = 0;
};
