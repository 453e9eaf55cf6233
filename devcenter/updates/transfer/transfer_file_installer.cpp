// The setup-script installer.
#include "devcenter/updates/transfer/transfer_file_installer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/data/hex_text.h"
#include "common/system/su_lang_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "devcenter/updates/software/update_list.h"
#include "platform/base/beep.h"
#include "platform/base/play_sound.h"
#include "platform/base/root.h"
#include "platform/base/special_folder.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"
#include "platform/client/processes/process.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/win_exec.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kDefaultFileOpFlags = 0x210;  // no confirmation of any kind, none for new folders
// Set by RebootSystem and read through IsRebootRequested. It is atomic so that one thread may ask
// for the restart while another looks.
std::atomic<bool> g_rebootRequested{false};

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Folder values must end without a separator, because ConfinedPath adds its own backslash and
// IsBelow expects one right after the folder. "C:\Data\" becomes "C:\Data".
std::string WithoutTrailingBackslashes(std::string path) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text, so a value that contains its own placeholder
    // cannot loop. `what` must not be empty.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The folder placeholders, in the order they are tried.
struct FolderPlaceholder {
    const char* name;
    // A member pointer, so that one table serves any CInstallerFolders object.
    std::string CInstallerFolders::*folder;
};
constexpr FolderPlaceholder kFolderPlaceholders[] = {
    {"<KVINSTDIR>", &CInstallerFolders::installDir}, {"<KVUPDDIR>", &CInstallerFolders::updateDir},
    {"<WINDIR>", &CInstallerFolders::windowsDir},    {"<SYSDIR>", &CInstallerFolders::systemDir},
    {"<TEMPDIR>", &CInstallerFolders::tempDir},
};

// Whether `path` lies strictly below `folder` (Windows paths, case ignored) with a tail that stays
// inside it.
bool IsBelow(const std::string& path, const std::string& folder) {
    // At least one character must follow the separator. With the folder "C:\Kavira" (9 characters)
    // a path needs 11, so neither the folder itself nor "C:\Kavira\" counts as below it.
    if (folder.empty() || path.size() <= folder.size() + 1) return false;
    // The backslash test keeps a sibling such as "C:\KaviraX\t" from passing on its common prefix.
    if (Upper(path.substr(0, folder.size())) != Upper(folder) || path[folder.size()] != '\\') return false;
    return StaysInsideFolder(path.substr(folder.size() + 1));
}

// The Linux paths a (last-component) wildcard names in its folder.
std::vector<fs::path> Matches(const std::string& windowsPath) {
    std::vector<fs::path> found;
    const std::size_t slash = windowsPath.find_last_of('\\');
    const std::string folder = slash == std::string::npos ? std::string() : windowsPath.substr(0, slash);
    const std::string pattern = windowsPath.substr(slash == std::string::npos ? 0 : slash + 1);
    // Without a wildcard the path names at most one entry, and a missing one gives an empty list
    // that the callers turn into their error.
    if (pattern.find_first_of("*?") == std::string::npos) {
        const auto mapped = platform::MapWindowsPath(windowsPath);
        std::error_code ec;
        // symlink_status looks at a link itself, so a link whose target is gone is still found and
        // can be deleted.
        if (mapped && fs::symlink_status(*mapped, ec).type() != fs::file_type::not_found) found.push_back(*mapped);
        return found;
    }
    const auto mappedFolder = platform::MapWindowsPath(folder);
    if (!mappedFolder) return found;
    std::error_code ec;
    // An error while opening or reading the folder ends the loop, and the matches found up to then
    // are returned. Both sides are upper-cased because Windows names ignore case.
    for (fs::directory_iterator it(*mappedFolder, ec), end; !ec && it != end; it.increment(ec))
        if (CTransferFileContainer::MatchWildcard(Upper(pattern), Upper(it->path().filename().string())))
            found.push_back(it->path());
    return found;
}

}  // namespace

CInstallerFolders CInstallerFolders::FromSystem() {
    const CEditionData data = CEditionDataMgr::GetEditionData();
    CInstallerFolders folders;
    folders.installDir = WithoutTrailingBackslashes(data.m_strInstallDir);
    folders.updateDir = WithoutTrailingBackslashes(data.m_strDataDir);
    folders.windowsDir = WithoutTrailingBackslashes(platform::SpecialFolderPath(platform::CSIDL_WINDOWS));
    folders.systemDir = WithoutTrailingBackslashes(platform::SpecialFolderPath(platform::CSIDL_SYSTEM));
    folders.tempDir = WithoutTrailingBackslashes(data.m_strTempDir);
    folders.langId = data.m_strLangId;
    return folders;
}

CTransferFileInstaller::CTransferFileInstaller() = default;
CTransferFileInstaller::~CTransferFileInstaller() = default;

const CInstallerFolders& CTransferFileInstaller::Folders() {
    // Folders given through SetFolders win; the system is asked once, and only when none were set.
    if (!m_bFoldersSet) SetFolders(CInstallerFolders::FromSystem());
    return m_folders;
}

std::vector<std::string> CTransferFileInstaller::SplitLines(const std::string& script) {
    std::vector<std::string> lines;
    std::string current;
    auto flush = [&] {
        // RawArgument looks only for a blank behind the command word, so tabs have to become
        // blanks here.
        for (char& c : current)
            if (c == '\t' || c == '\r') c = ' ';
        std::string line = Trim(current);
        if (!line.empty()) lines.push_back(line);
        current.clear();
    };
    for (char c : script) {
        if (c == '\0') break;
        if (c == '\n') {
            flush();
            continue;
        }
        current += c;
    }
    // The last line may end without a line feed; without this call it would be lost.
    flush();
    return lines;
}

// Argument 0 is the text up to the first blank, and the rest is split at commas, counted from 1.
// Quotes are taken off only after the split, so a comma between quotes still separates. In "COPY
// a, b" argument 1 is "a" and argument 2 is "b".
std::string CTransferFileInstaller::RawArgument(const std::string& line, int index) {
    const std::size_t blank = line.find(' ');
    std::string text;
    if (index == 0) {
        text = blank == std::string::npos ? line : line.substr(0, blank);
    } else {
        if (blank == std::string::npos) return {};
        const std::string rest = line.substr(blank + 1);
        std::size_t start = 0;
        int current = 1;
        for (;;) {
            const std::size_t comma = rest.find(',', start);
            if (current == index) {
                text = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                break;
            }
            // A comma that ends the line opens no further argument: "X a," has argument 1 but no
            // argument 2.
            if (comma == std::string::npos || comma + 1 == rest.size()) return {};
            start = comma + 1;
            ++current;
        }
    }
    text = Trim(text);
    // The size test leaves a lone quote as it is. Blanks inside the quotes survive, since trimming
    // came before.
    if (text.size() > 1 && text.front() == '"') {
        text.erase(0, 1);
        if (!text.empty() && text.back() == '"') text.pop_back();
    }
    return text;
}

// Replaces in sequence on one copy, folders first and then the language. An empty language or "DE"
// gives 0007 for <LANGIDIS>, "EN" gives 0009, and any other value is inserted unchanged. Reads
// m_folders directly, so the folders must be set by then.
std::string CTransferFileInstaller::Substitute(const std::string& text) const {
    std::string out = text;
    for (const auto& placeholder : kFolderPlaceholders) ReplaceAll(out, placeholder.name, m_folders.*placeholder.folder);
    const std::string& lang = m_folders.langId;
    ReplaceAll(out, "<LANGIDIS>", lang.empty() || lang == "DE" ? "0007" : lang == "EN" ? "0009" : lang);
    ReplaceAll(out, "<LANGID>", lang);
    return out;
}

// Splitting comes before replacing, so a comma inside a folder's value cannot shift the arguments.
std::string CTransferFileInstaller::GetArgument(const std::string& line, int index) const {
    return Substitute(RawArgument(line, index));
}

void CTransferFileInstaller::Refuse(int code, const std::string& line, const std::string& why) {
    // The report line has to be written before the throw, which does not come back here.
    Note("REFUSED (" + std::to_string(code) + "): " + why + ": " + line);
    ThrowExceptionExt(code, line);
}

// Tests the argument as the script wrote it, so an absolute path is refused even when it points
// into a permitted folder. With C:\Kavira as install folder, "<KVINSTDIR>\app" gives
// "C:\Kavira\app". An empty folder value matches nothing and is refused as well.
std::string CTransferFileInstaller::ConfinedPath(const std::string& line, int index, bool folderItselfAllowed) {
    const std::string raw = RawArgument(line, index);
    for (const auto& placeholder : kFolderPlaceholders) {
        const std::string name = placeholder.name;
        if (raw.compare(0, name.size(), name) != 0) continue;
        const std::string& folder = m_folders.*placeholder.folder;
        std::string rest = raw.substr(name.size());
        // Only callers that accept a folder as a whole get it back. For COPY sources and DELETE a
        // bare placeholder is refused, so a script cannot remove the whole install folder by its
        // placeholder.
        if (!folder.empty() && folderItselfAllowed && (rest.empty() || rest == "\\" || rest == "/")) return folder;
        // A separator must follow the placeholder, otherwise "<KVINSTDIR>x" would name a sibling
        // of the folder.
        if (!folder.empty() && rest.size() > 1 && (rest.front() == '\\' || rest.front() == '/')) {
            // Placeholders in the tail are replaced before the check, so "<KVINSTDIR>\<TEMPDIR>"
            // is judged with the full temp path in it and refused.
            rest = Substitute(rest.substr(1));
            if (folderItselfAllowed && (rest.back() == '\\' || rest.back() == '/')) rest.pop_back();
            if (StaysInsideFolder(rest)) return folder + "\\" + rest;
        }
        break;
    }
    Refuse(kErrTfiPathOutside, line, "the path \"" + raw + "\" leaves the folder of its placeholder");
}

// Works on the replaced argument, so unlike ConfinedPath it also takes an absolute path. The
// extraction folders are those of EXTRACT lines already run: a program in the temp folder is
// refused until the script has extracted there.
std::string CTransferFileInstaller::AllowedProgram(const std::string& line, int index) {
    const std::string program = GetArgument(line, index);
    bool allowed = IsBelow(program, m_folders.installDir);
    for (const std::string& folder : m_extractFolders) allowed = allowed || IsBelow(program, folder);
    if (!allowed)
        Refuse(kErrTfiProgramOutside, line,
               "the program \"" + program + "\" is neither in the install folder nor in a folder the package was extracted to");
    return program;
}

// Verifies the package, opens it from the verified bytes, checks class and type on request, then
// hands the script to RunCommand line by line. A rule broken anywhere below arrives here as a
// CExceptionExt and is kept for GetError; a command that answers FALSE ends the run and leaves no
// error.
BOOL CTransferFileInstaller::RunScript(const std::string& packagePath, const char* scriptName, BOOL report,
                                       BOOL checkClass) {
    // Everything a former run left behind goes first. The extraction folders matter most, since
    // they widen what AllowedProgram accepts. An Abort made before this point has no effect.
    m_pError.reset();
    m_bAbort = FALSE;
    m_extractFolders.clear();
    m_strReport.clear();
    // Called for its effect: Substitute, ConfinedPath and AllowedProgram read m_folders without
    // loading it.
    Folders();
    try {
        CVerifiedDownload download;
        const DWORD signature = OpenVerifiedDownload(packagePath, download);
        if (signature != 0) {
            Note("REFUSED (" + std::to_string(kErrTfiPackageRefused) + "): the package " + packagePath +
                 " has no valid signature of the trusted signer (" + std::to_string(signature) + ")");
            ThrowExceptionExt(kErrTfiPackageRefused, packagePath, static_cast<LONG>(signature));
        }
        // Opens the bytes that were verified instead of reading the path again, so a file
        // exchanged in the meantime changes nothing.
        m_package.OpenBytes(packagePath, download.bytes, TRUE);
        download.bytes.clear();
        if (checkClass) {
            m_package.CheckClass(1);
            m_package.CheckType(0);
        }
        const BYTE* data = nullptr;
        DWORD size = 0;
        m_package.ReadFile(scriptName != nullptr ? scriptName : kDefaultScript, &data, size);
        // The text is copied out before any command uses the package again for extracting.
        const std::string script(reinterpret_cast<const char*>(data), size);
        for (const std::string& line : SplitLines(script)) {
            const std::string word = RawArgument(line, 0);
            // Lines that start with ':' or '#' are skipped before the abort test and leave no
            // trace in the report.
            if (!word.empty() && (word.front() == ':' || word.front() == '#')) continue;
            if (m_bAbort) {
                Note("aborted");
                m_package.Close();
                return TRUE;
            }
            // FALSE comes from a message box that was not answered with OK. The run stops quietly,
            // without an error to report.
            if (!RunCommand(line)) {
                m_package.Close();
                return FALSE;
            }
        }
        m_package.Close();
        return TRUE;
    } catch (const CExceptionExt& e) {
        m_pError = std::make_unique<CExceptionExt>(e);
    }
    // The package is closed before the error box, which may stay open for long.
    m_package.Close();
    if (report) ReportError();
    return FALSE;
}

void CTransferFileInstaller::ReportError() {
    if (!m_pError) return;
    ShowMessageBox(FillLanguageText("TRF_FI_REPORT_ERR", {std::to_string(m_pError->GetCode()), m_pError->GetText(),
                                                          std::to_string(m_pError->GetValue1())}),
                   MB_OK | MB_ICONERROR);
}

// Command words are compared with case, so "extract" is unknown. The line is noted before it runs,
// which makes a failing line the last command in the report. Errors are thrown, not returned, and
// a direct caller must have the folders set first.
BOOL CTransferFileInstaller::RunCommand(const std::string& line) {
    const std::string word = GetArgument(line, 0);
    Note(line);
    if (word == "EXTRACT") {
        const std::string pattern = GetArgument(line, 1);
        const std::string folder = ConfinedPath(line, 2, true);
        // Reached only when ConfinedPath accepted the folder, so a refused one never becomes a
        // place to start programs from.
        m_extractFolders.push_back(folder);
        m_package.SetThrowOnError(TRUE);
        m_package.ExtractFiles(pattern, folder);
        return TRUE;
    }
    if (word == "EXEC" || word == "EXECWAIT" || word == "ISSETUP") {
        const std::string program = AllowedProgram(line, 1);
        // No window of another installer can be seen on this system: ISSETUP starts its program
        // and goes on, as it does when no such window shows within its time.
        return StartProcess(program, GetArgument(line, 2), word == "EXECWAIT");
    }
    if (word == "SLEEP") {
        SleepMs(static_cast<DWORD>(DecimalTextToInt(GetArgument(line, 1))));
        return TRUE;
    }
    if (word == "SOUND") {
        Beep(static_cast<DWORD>(DecimalTextToInt(GetArgument(line, 1))),
             static_cast<DWORD>(DecimalTextToInt(GetArgument(line, 2))));
        return TRUE;
    }
    if (word == "MSGBOX") {
        std::string text = GetArgument(line, 1);
        // The script writes a line break as the two characters backslash and n: "Done\nreally"
        // shows as two lines.
        ReplaceAll(text, "\\n", "\n");
        return ShowMessageBox(text, static_cast<UINT>(DecimalTextToInt(GetArgument(line, 2)))) == IDOK ? TRUE : FALSE;
    }
    // ExitApp does not return, so the lines below are not reached after EXITAPP.
    if (word == "EXITAPP") ExitApp(static_cast<int>(DecimalTextToInt(GetArgument(line, 1))));
    if (word == "REBOOT" || word == "ASKREBOOT") {
        // The right to restart is tested before the user is asked. A user who then declines does
        // not end the script.
        RequireReboot(line);
        if (AskRebootUser()) Reboot();
        return TRUE;
    }
    if (word == "SHELLEXEC" || word == "SHELLEXECWAIT") {
        ShellExecute(line, word == "SHELLEXECWAIT");
        return TRUE;
    }
    if (word == "PLAY") {
        // Plays in the background and the script goes on at once. A sound that cannot be started
        // is replaced by a short beep and is no error.
        if (!PlaySoundA(GetArgument(line, 1).c_str(), nullptr, SND_FILENAME | SND_NODEFAULT | SND_ASYNC))
            Beep(1000, 100);
        return TRUE;
    }
    if (word == "COPY") {
        CopyFiles(line);
        return TRUE;
    }
    if (word == "DELETE" || word == "DEL") {
        DeleteFiles(line);
        return TRUE;
    }
    Note("unknown command " + word);
    ThrowExceptionExt(kErrTfiUnknownCommand, word);
}

void CTransferFileInstaller::RequireReboot(const std::string& line) {
    if (!IsPrivileged()) Refuse(kErrTfiRebootRefused, line, "only a privileged user may restart the machine");
}

void CTransferFileInstaller::CopyFiles(const std::string& line) {
    std::string source = ConfinedPath(line, 1, false);
    const std::string rawTarget = RawArgument(line, 2);
    // Taken from the raw argument, because ConfinedPath drops the trailing backslash that marks
    // the target as a folder.
    const bool intoFolder = !rawTarget.empty() && rawTarget.back() == '\\';
    const std::string target = ConfinedPath(line, 2, true);
    // With a folder as target the source is a name prefix: "<KVINSTDIR>\app\read" becomes "read*"
    // and finds readme.txt.
    if (intoFolder) source += "*";
    const std::string flags = GetArgument(line, 3);
    (void)(flags.empty() ? kDefaultFileOpFlags : static_cast<DWORD>(DecimalTextToInt(flags)));
    const auto targetPath = platform::MapWindowsPath(target);
    const std::vector<fs::path> sources = Matches(source);
    if (!targetPath || sources.empty()) ThrowExceptionExt(kErrTfiCopy, line);
    std::error_code ec;
    // Several sources need a folder even when the target has no trailing backslash, or each would
    // overwrite the one before.
    const bool toFolder = intoFolder || sources.size() > 1 || fs::is_directory(*targetPath, ec);
    if (toFolder) fs::create_directories(*targetPath, ec);
    for (const fs::path& from : sources) {
        const fs::path to = toFolder ? *targetPath / from.filename() : *targetPath;
        fs::copy(from, to,
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
        // Stops at the first failure; what was copied before stays.
        if (ec) ThrowExceptionExt(kErrTfiCopy, line);
    }
}

// A match that is a folder goes with all its contents, while a link is removed without touching
// its target. No match at all is an error, and entries removed before a failure stay removed.
void CTransferFileInstaller::DeleteFiles(const std::string& line) {
    const std::string path = ConfinedPath(line, 1, false);
    const std::vector<fs::path> found = Matches(path);
    if (found.empty()) ThrowExceptionExt(kErrTfiDelete, line);
    for (const fs::path& victim : found) {
        std::error_code ec;
        fs::remove_all(victim, ec);
        if (ec) ThrowExceptionExt(kErrTfiDelete, line);
    }
}

// Both rules are tested outside the try block, so a forbidden verb or program still ends the run.
// Only a failed start is noted and passed over.
void CTransferFileInstaller::ShellExecute(const std::string& line, bool wait) {
    const std::string verb = Upper(GetArgument(line, 1));
    if (!verb.empty() && verb != "OPEN") Refuse(kErrTfiElevation, line, "only the verb \"open\" may start a program");
    const std::string program = AllowedProgram(line, 2);
    // Whether the start succeeded does not end the script.
    try {
        StartProcess(program, GetArgument(line, 3), wait ? TRUE : FALSE);
    } catch (const CExceptionExt&) {
        Note("could not start " + program);
    }
}

// The program becomes argument 0 in front of the split parameters. Throws 10500 when the process
// cannot be created. The program's exit code is not passed on: after a wait the answer is TRUE
// whatever it was.
BOOL CTransferFileInstaller::StartProcess(const std::string& program, const std::string& parameters, BOOL wait) {
    std::vector<std::string> argv = platform::SplitCommandLine(parameters);
    argv.insert(argv.begin(), program);
    // Entries are extracted as plain files; a program the script may start is made runnable by
    // its owner (only files in the install folder or an extraction folder get here).
    if (const auto mapped = platform::MapWindowsPath(program)) {
        std::error_code ec;
        if (fs::is_regular_file(*mapped, ec))
            fs::permissions(*mapped, fs::perms::owner_exec, fs::perm_options::add, ec);
    }
    DWORD processId = 0;
    platform::SpawnOptions options;
    options.detachStdio = true;
    HANDLE process = platform::SpawnProcess(program, argv, &processId, options);
    if (process == nullptr) ThrowExceptionExt(kErrTfiStartProgram, "\"" + program + "\" " + parameters, 0);
    if (wait) {
        // Polls every 20 ms and handles waiting window messages in between, so the user interface
        // stays alive during a long setup.
        for (;;) {
            PumpMessages();
            DWORD code = STILL_ACTIVE;
            if (!GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) break;
            // An abort ends only the waiting; the program itself keeps running, and RunScript
            // stops before its next command.
            if (m_bAbort) break;
            SleepMs(20);
        }
    }
    CloseHandle(process);
    return TRUE;
}

int CTransferFileInstaller::ShowMessageBox(const std::string& text, UINT style) { return AfxMessageBox(text, style); }
BOOL CTransferFileInstaller::AskRebootUser() { return AskRebootQuestion(); }
void CTransferFileInstaller::Reboot() { RebootSystem(); }
// std::exit does not unwind the stack, so RunScript never gets to close the package.
void CTransferFileInstaller::ExitApp(int code) { std::exit(code); }
bool CTransferFileInstaller::IsPrivileged() { return platform::IsPrivilegedUser(platform::CurrentUserId()); }
void CTransferFileInstaller::PumpMessages() { platform::ui::PumpWaitingMessages(); }
void CTransferFileInstaller::SleepMs(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Falls back to the text's key when the language has no such text. Anything but OK, closing the
// box included, counts as no.
BOOL AskRebootQuestion() {
    return MessageBoxA(nullptr, LanguageTextOrKey("TRF_FI_REBOOT_MSG").c_str(),
                       LanguageTextOrKey("TRF_FI_REBOOT_TITLE").c_str(), MB_OKCANCEL | MB_ICONINFORMATION) == IDOK
               ? TRUE
               : FALSE;
}

BOOL AskReboot() { return AskRebootQuestion() ? RebootSystem() : FALSE; }

bool IsRebootRequested() { return g_rebootRequested; }

BOOL RebootSystem() {
    // This system has no restart of its own to ask for; the request is kept for the caller.
    g_rebootRequested = true;
    return TRUE;
}
