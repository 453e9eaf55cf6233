// FIRMWARE_UPDATE's start step: check and start the updater's one opened file on the caller's own
// package, then wait for its exit code.
#include "cardsvc/launch/firmware_update_start.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "cardsvc/launch/caller_file.h"
#include "cardsvc/launch/signer_check.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/special_folder.h"
#include "platform/base/unique_fd.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/client/processes/trusted_program.h"

// Turns a caller's request into one run of the updater: it splits the parameters, admits nothing
// but a firmware update line, checks the opened updater's name and signer, copies the package into
// a private folder, starts the program and polls for its exit code. The same word list is checked,
// given the copy's path and passed as arguments, so what was admitted is what runs. Bad
// parameters, an unreadable package and a failed start are reported in result; a rejected updater,
// an exception and the program's own code go into exitCode.
extern char** environ;

namespace {

// What the program gets of the service's environment: the machine it belongs to and the basics;
// nothing that reaches a display or the caller's desktop session.
std::vector<std::string> ProgramEnvironment() {
    // A prefix ending in "=" matches that one variable, so "PATH=" does not let "PATHEXT=..."
    // through; "KAVIRA_" lets through every variable whose name begins that way.
    static const char* const kKept[] = {"PATH=", "HOME=", "LANG=", "LC_ALL=", "TZ=", "KAVIRA_"};
    std::vector<std::string> kept;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        for (const char* prefix : kKept)
            if (entry.rfind(prefix, 0) == 0) kept.push_back(entry);
    }
    return kept;
}

bool IsWord(const std::string& word, const char* option) { return ::strcasecmp(word.c_str(), option) == 0; }

// Nine digits at most keep the value, up to 999999999, within a signed 32-bit integer. An empty
// word, a sign or a blank fails.
bool IsDecimal(const std::string& word) {
    return !word.empty() && word.size() <= 9 &&
           word.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the program the caller named is the file open at `fd`: by its path as given (a Linux path,
// or a Windows path inside the root, "x.exe" also naming "x").
bool NamesTheOpenedFile(const std::string& exe, int fd) {
    // Compares files, not spellings: stat follows links, so a link or another path to the opened
    // file also matches. A file that cannot be examined counts as no match.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return false;
    std::vector<std::filesystem::path> candidates;
    if (!exe.empty() && exe[0] == '/') {
        candidates.emplace_back(exe);
    } else if (const auto mapped = platform::MapWindowsPath(exe)) {
        candidates.push_back(*mapped);
    }
    if (!candidates.empty()) {
        const std::string first = candidates[0].string();
        // "/opt/x/update.exe" also adds "/opt/x/update"; the length test means there is always
        // something left before the suffix.
        if (first.size() > 4 && ::strcasecmp(first.c_str() + first.size() - 4, ".exe") == 0)
            candidates.emplace_back(first.substr(0, first.size() - 4));
    }
    for (const auto& candidate : candidates) {
        struct stat named {};
        // An inode number is unique only within its device, so both must agree.
        if (::stat(candidate.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            return true;
    }
    return false;
}

// A folder of the service's own user that only he may enter, for the package's copy; removed with
// what it holds when the request ends.
class PrivateFolder {
public:
    // On any failure path_ stays empty, which the user of the folder has to test. An error from
    // create_directories is not looked at, because mkdtemp then fails in the missing folder.
    // mkdtemp creates the folder with mode 0700 and puts the real name into pattern.
    PrivateFolder() {
        const auto temp =
            platform::MapWindowsPath(platform::SpecialFolderPath(platform::CSIDL_LOCAL_APPDATA) + "\\Temp");
        if (!temp) return;
        std::error_code error;
        std::filesystem::create_directories(*temp, error);
        std::string pattern = (*temp / "firmware-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    // A copy would make two destructors remove the same folder.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// O_EXCL makes an existing name, even a dangling link, an error instead of a target to overwrite.
// On false a partly written file may remain; it goes when PrivateFolder is removed.
bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered, so the loop continues behind the part already
        // written.
        const ssize_t wrote = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

// Must use the same rule as IsFirmwareUpdateLine for what follows the switch: a word that is empty
// or begins with "/" is not a package. Returns -1 if there is none.
int PackageWordIndex(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (IsWord(words[i], kFirmwareUpdateSwitch) && !words[i + 1].empty() && words[i + 1][0] != '/')
            return static_cast<int>(i + 1);
    return -1;
}

bool IsFirmwareUpdateLine(const std::vector<std::string>& words) {
    // The program runs with the service's rights: the caller chooses the package and the reader's
    // port, never another of the program's runs (any other option word would select one) nor a
    // request to the service again.
    bool firmwareUpdate = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (IsWord(word, kFirmwareUpdateSwitch)) {
            // PackageWordIndex finds the first package only, so a second one would reach the
            // updater uncopied.
            if (firmwareUpdate) return false;
            firmwareUpdate = true;
            // Steps over the package so that it is not judged as an option. An empty word or one
            // like "/tmp/f" is not stepped over, and the next pass rejects the line unless it is a
            // known option.
            if (i + 1 < words.size() && !words[i + 1].empty() && words[i + 1][0] != '/') ++i;  // the package
        } else if (IsWord(word, "/PORT")) {
            if (i + 1 >= words.size() || !IsDecimal(words[i + 1])) return false;
            ++i;
        } else if (!IsWord(word, "/NOUI")) {
            return false;
        }
    }
    return firmwareUpdate;
}

// Quotes are dropped and merely switch whether blanks separate, so a"b c"d becomes the one word ab
// cd. There is no escape character, and an unclosed quote runs to the end of the text.
std::vector<std::string> SplitParameters(const std::string& parameters) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : parameters) {
        if (c == '"') {
            quoted = !quoted;
            // Marks a word as begun even if nothing follows, so that "" yields an empty word
            // instead of vanishing.
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

FirmwareUpdateOutcome StartFirmwareUpdate(const std::string& updater, const std::string& exe,
                                          const std::string& parameters, std::uint32_t callerUid,
                                          CDebugOutput& debug, DWORD maxWaitMs) {
    FirmwareUpdateOutcome outcome;
    try {
        debug.WriteText("Start FirmwareUpdate for NonAdmin\n");
        debug.WriteText("Caller uid: ").FormatDec(static_cast<int>(callerUid), TRUE);
        debug.WriteText("Exe: ").WriteText(exe).WriteText("\n");
        debug.WriteText("Param: ").WriteText(parameters).WriteText("\n");
        std::vector<std::string> words = SplitParameters(parameters);
        if (!IsFirmwareUpdateLine(words)) {
            debug.WriteText("#ERROR: parameters other than /FIRMUPDATE <file> [/PORT n] [/NOUI], not executing!\n");
            outcome.result = ERROR_INVALID_PARAMETER;
            return outcome;
        }
        debug.WriteText("Cmd: \"")
            .WriteText(exe.empty() ? updater : exe)
            .WriteText("\" ")
            .WriteText(parameters)
            .WriteText("\n");
        debug.WriteText("Checking Signature\n");
        // The one program this request runs with the service's rights is the suite's updater: the
        // caller names none, or that one.
        std::string why;
        platform::TrustedProgram program = platform::OpenTrustedProgram(updater, why);
        // Without an open descriptor this test is skipped, and the next one ends the request and
        // logs the reason in why.
        if (program.fd && !exe.empty() && !NamesTheOpenedFile(exe, program.fd.Get())) {
            debug.WriteText("#ERROR: <")
                .WriteText(exe)
                .WriteText("> is not the firmware updater <")
                .WriteText(updater)
                .WriteText(">, not executing!\n");
            outcome.exitCode = kFirmwareNotSigned;
            return outcome;
        }
        if (!program.fd || !IsSameSigner(program.path, &debug, program.fd.Get())) {
            if (!why.empty()) debug.WriteText("#ERROR: ").WriteText(why).WriteText("\n");
            debug.WriteText("#ERROR: Signure not valid, not ececuting!\n");
            outcome.exitCode = kFirmwareNotSigned;
            return outcome;
        }
        debug.WriteText("Signature OK\n");
        // The package as the caller may read it: a private copy, which nobody can swap while the
        // updater works on it. A package that does not exist stays missing for the updater.
        PrivateFolder folder;
        // Without a package word, nothing is read or copied and the words go to the updater as
        // they are.
        const int packageWord = PackageWordIndex(words);
        if (packageWord >= 0) {
            std::string& package = words[static_cast<std::size_t>(packageWord)];
            const auto mapped = platform::MapWindowsPath(package);
            // A name that cannot be mapped counts as Refused, so the code after the next test can
            // rely on mapped holding a path.
            const CallerFile read = mapped ? ReadFileAsUser(*mapped, callerUid, kMaxFirmwarePackageBytes)
                                           : CallerFile{CallerRead::Refused, {}, "no file path"};
            if (read.outcome == CallerRead::Refused) {
                debug.WriteText("#ERROR: the package <")
                    .WriteText(package)
                    .WriteText("> may not be read by uid ")
                    .WriteText(std::to_string(callerUid))
                    .WriteText(" (")
                    .WriteText(read.why)
                    .WriteText("), not executing!\n");
                outcome.result = ERROR_ACCESS_DENIED;
                return outcome;
            }
            // The copy keeps the package's file name but none of its folders. A name of ".." would
            // point out of the private folder, hence the fixed name in such cases.
            std::filesystem::path name = mapped->filename();
            if (name.empty() || name == "." || name == "..") name = "package.vrnx";
            const std::filesystem::path copy = folder.Path() / name;
            // With an empty folder path, copy would be a bare relative name in the working
            // directory, so that case fails here.
            const auto windows = folder.Path().empty() ? std::nullopt : platform::ToWindowsPath(copy);
            // For a Missing package nothing is written, yet the word is still replaced, so the
            // updater is given a path in the private folder where no file exists.
            if (!windows || (read.outcome == CallerRead::Read && !WriteNewFile(copy, read.bytes))) {
                debug.WriteText("#ERROR: no private copy of the package, not executing!\n");
                debug.WriteText("Process NOTstarted!\n");
                outcome.result = ERROR_INVALID_PARAMETER;
                return outcome;
            }
            debug.WriteText("Package: ").WriteText(*windows).WriteText("\n");
            package = *windows;
        }
        // Each word stays an element of its own, so a package path with blanks needs no quotes
        // again.
        std::vector<std::string> argv{program.path};
        argv.insert(argv.end(), words.begin(), words.end());
        platform::SpawnOptions options;
        // The same descriptor that the name and signer checks used, so the path does not have to
        // be trusted to still lead to that file.
        options.programFd = program.fd.Get();
        options.cleanEnvironment = true;
        options.environment = ProgramEnvironment();
        options.detachStdio = true;
        options.newSession = true;
        DWORD pid = 0;
        HANDLE process = platform::SpawnProcess(program.path, argv, &pid, options);
        if (process == nullptr) {
            debug.WriteText("Process NOTstarted!\n");
            outcome.result = ERROR_INVALID_PARAMETER;
            return outcome;
        }
        debug.WriteText("Process started!\n");
        // Also the value reported if the first exit code query fails.
        DWORD code = STILL_ACTIVE;
        // The limit is tested after each wait of up to 500 ms: with maxWaitMs 1000 the tests see
        // 0, 500 and 1000, so a program that keeps running is given up after three waits, about
        // 1.5 seconds. Even a limit of 0 allows one wait.
        for (DWORD waited = 0;; waited += 500) {
            WaitForSingleObject(process, 500);
            if (!GetExitCodeProcess(process, &code)) break;
            debug.WriteText("Process report ExitCode ").FormatDec(static_cast<int>(code), TRUE);
            if (code != STILL_ACTIVE) break;
            // Giving up does not end the program; exitCode then carries STILL_ACTIVE.
            if (waited >= maxWaitMs) {
                debug.WriteText("#ERROR: the program still runs, no longer waited for\n");
                break;
            }
        }
        CloseHandle(process);
        debug.WriteText("Process exit\n");
        outcome.exitCode = code;
    } catch (const std::exception& e) {
        debug.WriteText("#EXCEPTION: ").WriteText(e.what()).WriteText("\n");
        outcome.exitCode = kFirmwareException;
    }
    return outcome;
}
