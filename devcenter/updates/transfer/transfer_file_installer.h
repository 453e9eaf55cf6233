// CTransferFileInstaller: runs the setup script of a software package (a transfer file of class 1,
// type 0; by default its entry "setup.tfi") one line at a time: extract entries, start programs,
// copy and delete files, show messages, play sounds, restart the machine.
//
// A package runs only when its detached signature, checked over the very bytes that are then
// extracted, is the trusted signer's. The script is held to its folders: every path it writes,
// copies, deletes or extracts to must begin with a folder placeholder and stay inside that folder;
// programs start only from the suite's install folder or a folder the script extracted into, with
// an argument vector (never through a shell), at normal priority and never elevated; a restart is
// only for a privileged user who confirmed it. A line that breaks a rule ends the run with a 105xx
// error and a report line, and nothing after it runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/data/exception_ext.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "platform/base/win_types.h"

// Script errors.
inline constexpr int kErrTfiStartProgram = 10500;
inline constexpr int kErrTfiUnknownCommand = 10501;
inline constexpr int kErrTfiCopy = 10503;
inline constexpr int kErrTfiDelete = 10504;
inline constexpr int kErrTfiPathOutside = 10505;      // a path leaves its placeholder's folder
inline constexpr int kErrTfiProgramOutside = 10506;   // a program outside the allowed folders
inline constexpr int kErrTfiRebootRefused = 10507;    // a restart by a user who may not restart
inline constexpr int kErrTfiElevation = 10508;        // a start that asks for more rights
inline constexpr int kErrTfiPackageRefused = 10509;   // no valid signature of the trusted signer

// The values of the placeholders, Windows paths without trailing backslashes.
struct CInstallerFolders {
    std::string installDir;  // <KVINSTDIR>
    std::string updateDir;   // <KVUPDDIR>
    std::string windowsDir;  // <WINDIR>
    std::string systemDir;   // <SYSDIR>
    std::string tempDir;     // <TEMPDIR>
    std::string langId;      // <LANGID>, <LANGIDIS>

    // From the edition data and the machine's folders.
    static CInstallerFolders FromSystem();
};

class CTransferFileInstaller {
public:
    static constexpr const char* kDefaultScript = "setup.tfi";

    CTransferFileInstaller();
    virtual ~CTransferFileInstaller();
    CTransferFileInstaller(const CTransferFileInstaller&) = delete;
    CTransferFileInstaller& operator=(const CTransferFileInstaller&) = delete;

    // Runs one script: TRUE when every line ran or the run was aborted; FALSE when a command
    // answered FALSE or an error ended the run (shown first when `report` is set).
    BOOL RunScript(const std::string& packagePath, const char* scriptName, BOOL report, BOOL checkClass);
    void Abort() { m_bAbort = TRUE; }
    void ReportError();

    BOOL RunCommand(const std::string& line);
    // The argument with its placeholders replaced; the empty text when the line has none.
    std::string GetArgument(const std::string& line, int index) const;
    // Starts the program with the parameters split into an argument vector; waits with `wait`.
    BOOL StartProcess(const std::string& program, const std::string& parameters, BOOL wait);

    // The error that ended the last run, or none.
    const CExceptionExt* GetError() const { return m_pError.get(); }
    // One line per command run and per rule broken, for the caller's log.
    const std::string& GetReport() const { return m_strReport; }

    void SetFolders(const CInstallerFolders& folders) { m_folders = folders; m_bFoldersSet = true; }
    const CInstallerFolders& Folders();

    // The script's lines: CR as a blank, ends at LF or a zero byte, trimmed, tabs as blanks, empty
    // lines dropped.
    static std::vector<std::string> SplitLines(const std::string& script);
    // Argument `index` before placeholders are replaced.
    static std::string RawArgument(const std::string& line, int index);

protected:
    // What leaves the program or the machine; tests replace them.
    virtual int ShowMessageBox(const std::string& text, UINT style);
    virtual BOOL AskRebootUser();
    virtual void Reboot();
    [[noreturn]] virtual void ExitApp(int code);
    virtual bool IsPrivileged();
    virtual void PumpMessages();
    virtual void SleepMs(DWORD ms);

private:
    std::string Substitute(const std::string& text) const;
    // The path a path argument names, held to the folder of its leading placeholder; throws 10505.
    std::string ConfinedPath(const std::string& line, int index, bool folderItselfAllowed);
    // A program argument: inside the install folder or a folder extracted into; throws 10506.
    std::string AllowedProgram(const std::string& line, int index);
    void CopyFiles(const std::string& line);
    void DeleteFiles(const std::string& line);
    void ShellExecute(const std::string& line, bool wait);
    void RequireReboot(const std::string& line);
    [[noreturn]] void Refuse(int code, const std::string& line, const std::string& why);
    void Note(const std::string& text) { m_strReport += text + "\r\n"; }

    CTransferFileContainer m_package;
    std::unique_ptr<CExceptionExt> m_pError;
    volatile BOOL m_bAbort = FALSE;
    CInstallerFolders m_folders;
    bool m_bFoldersSet = false;
    std::vector<std::string> m_extractFolders;
    std::string m_strReport;
};

// Asks the user (OK / Cancel) and restarts on OK.
BOOL AskReboot();
// The question alone: TRUE when the user answered OK.
BOOL AskRebootQuestion();
// Asks the system to restart; TRUE. This system has no restart of its own: the request is kept
// for the program to tell its user.
BOOL RebootSystem();
bool IsRebootRequested();
