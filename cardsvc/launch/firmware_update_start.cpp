// FIRMWARE_UPDATE's start step: check and start one opened file, then wait for its exit code.
#include "cardsvc/launch/firmware_update_start.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "cardsvc/launch/signer_check.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/client/processes/trusted_program.h"

extern char** environ;

namespace {

// What the program gets of the service's environment: the machine it belongs to and the basics;
// nothing that reaches a display or the caller's desktop session.
std::vector<std::string> ProgramEnvironment() {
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

bool IsDecimal(const std::string& word) {
    return !word.empty() && word.size() <= 9 &&
           word.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool IsFirmwareUpdateLine(const std::vector<std::string>& words) {
    // The program runs with the service's rights: the caller chooses the package and the reader's
    // port, never another of the program's runs (any other option word would select one) nor a
    // request to the service again.
    bool firmwareUpdate = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (IsWord(word, kFirmwareUpdateSwitch)) {
            if (firmwareUpdate) return false;
            firmwareUpdate = true;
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

std::vector<std::string> SplitParameters(const std::string& parameters) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : parameters) {
        if (c == '"') {
            quoted = !quoted;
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

FirmwareUpdateOutcome StartFirmwareUpdate(const std::string& exe, const std::string& parameters,
                                          std::uint32_t callerUid, CDebugOutput& debug, DWORD maxWaitMs) {
    FirmwareUpdateOutcome outcome;
    try {
        debug.WriteText("Start FirmwareUpdate for NonAdmin\n");
        debug.WriteText("Caller uid: ").FormatDec(static_cast<int>(callerUid), TRUE);
        debug.WriteText("Exe: ").WriteText(exe).WriteText("\n");
        debug.WriteText("Param: ").WriteText(parameters).WriteText("\n");
        const std::vector<std::string> words = SplitParameters(parameters);
        if (!IsFirmwareUpdateLine(words)) {
            debug.WriteText("#ERROR: parameters other than /FIRMUPDATE <file> [/PORT n] [/NOUI], not executing!\n");
            outcome.result = ERROR_INVALID_PARAMETER;
            return outcome;
        }
        debug.WriteText("Cmd: \"").WriteText(exe).WriteText("\" ").WriteText(parameters).WriteText("\n");
        debug.WriteText("Checking Signature\n");
        std::string why;
        platform::TrustedProgram program = platform::OpenTrustedProgram(exe, why);
        if (!program.fd || !IsSameSigner(program.path, &debug, program.fd.Get())) {
            if (!why.empty()) debug.WriteText("#ERROR: ").WriteText(why).WriteText("\n");
            debug.WriteText("#ERROR: Signure not valid, not ececuting!\n");
            outcome.exitCode = kFirmwareNotSigned;
            return outcome;
        }
        debug.WriteText("Signature OK\n");
        std::vector<std::string> argv{program.path};
        argv.insert(argv.end(), words.begin(), words.end());
        platform::SpawnOptions options;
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
        DWORD code = STILL_ACTIVE;
        for (DWORD waited = 0;; waited += 500) {
            WaitForSingleObject(process, 500);
            if (!GetExitCodeProcess(process, &code)) break;
            debug.WriteText("Process report ExitCode ").FormatDec(static_cast<int>(code), TRUE);
            if (code != STILL_ACTIVE) break;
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
