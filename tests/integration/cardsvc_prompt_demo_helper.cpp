// A PIN typed on a simulated reader's keypad through the PC/SC service, with a prompt program started
// by the service as the console user. With the recording prompt (installed as "cardprompt" in the
// system folder): VERIFY_PIN_DIRECT, and the words it was sent. With the real prompt: a PERFORM
// VERIFICATION with the application's prompt text through the service, typed digit by digit, with
// the reader's display and the prompt's masks after each, its description and its end.
// The demo runs it on the demo's root; the service end-to-end tests on their own.
//   cardsvc_prompt_demo_helper <simulated reader> <console uid> <PIN> [<report file> [cardprompt [<USB port>]]]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/console_user.h"
#include "platform/base/root.h"
#include "platform/scard/winscard.h"
#include "simulator/control/sim_control.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/installed_card_service.h"
#include "testing/scard_exchange.h"

namespace {

namespace fs = std::filesystem;

// The service names its USB readers by family and port (the first reader plugged gets port 52).
constexpr const char* kFirstPort = "52";
constexpr DWORD kVerifyPinDirect = 0x3136C8;
// PIN_VERIFY_STRUCTURE: ASCII digits in a format-2 block, 4 to 8 digits, then VERIFY of PIN 1.
constexpr BYTE kVerify[] = {0x00, 0x00, 0x89, 0x47, 0x04, 0x08, 0x04, 0x00, 0x01, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00,
                            0x0D, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x08, 0x24, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF};

// The real prompt's run: a PERFORM VERIFICATION (ICC 1) with its prompt text and a 30 s time-out,
// PIN in a format-2 block, sent through the service as a CT-API command (destination 1, source 2).
constexpr DWORD kExecCtapi = 0x313074;
constexpr const char* kPromptText = "Ihre PIN bitte";

std::vector<BYTE> PerformVerification() {
    std::vector<BYTE> body = {0x52, 0x0F, 0x02, 0x06, 0x00, 0x20, 0x00, 0x01, 0x08,
                              0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    body.push_back(0x50);
    body.push_back(static_cast<BYTE>(std::strlen(kPromptText)));
    body.insert(body.end(), kPromptText, kPromptText + std::strlen(kPromptText));
    body.insert(body.end(), {0x80, 0x01, 0x1E});
    std::vector<BYTE> command = {0x01, 0x02, 0x20, 0x18, 0x01, 0x00, static_cast<BYTE>(body.size())};
    command.insert(command.end(), body.begin(), body.end());
    return command;
}

FILE* g_report = nullptr;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (g_report != nullptr) {
        std::fprintf(g_report, "%s\n", line.c_str());
        std::fflush(g_report);
    }
}

std::vector<std::string> ReadLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The masks the prompt shows now: its display's last redraw.
int PromptMasks(const fs::path& log) {
    int masks = -1;
    for (const auto& line : ReadLines(log))
        if (const auto at = line.find("NumKeys = "); at != std::string::npos) masks = std::atoi(line.c_str() + at + 10);
    return masks;
}

// The running process of the installed prompt program, 0 when none runs.
int PromptProcess(const fs::path& program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe == program) return std::atoi(entry.path().filename().c_str());
    }
    return 0;
}

// A process that ended (or waits only to be reaped) counts as gone.
bool ProcessGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Makes `log` (when missing) for `uid` alone, unless that user owns its folder and makes it themselves.
bool GiveLogFile(const fs::path& log, uid_t uid) {
    struct stat folder {};
    if (::stat(log.parent_path().c_str(), &folder) != 0) return false;
    if (folder.st_uid == uid) return true;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool given = ::fchown(fd, uid, static_cast<gid_t>(-1)) == 0;
    ::close(fd);
    return given;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 99;
    const std::uint32_t reader = static_cast<std::uint32_t>(std::atoi(argv[1]));
    const std::string consoleUid = argv[2];
    const std::string pin = argv[3];
    if (argc > 4) g_report = std::fopen(argv[4], "w");
    const std::string program = argc > 5 ? argv[5] : "kvpromptrecorder";
    const bool real = program == "cardprompt";
    const std::string port = std::string(" USB ") + (argc > 6 ? argv[6] : kFirstPort);
    const fs::path root = platform::RootFolder();

    // The console user's programs reach the machine through its root.
    ::chmod(root.c_str(), 0755);
    // The root as the suite's set-up makes it: the real prompt is in the system folder beside the service,
    // with its language files and the pinpad family's core library. The recording prompt takes its place.
    testing_support::InstalledCardService service(root);
    if (!service.Install()) {
        Say("the root was not set up: " + service.Error());
        return 1;
    }
    const fs::path prompt = root / "c" / "Windows" / "System32" / "cardprompt";
    const fs::path record = prompt.string() + ".record";
    if (!real) {
        fs::copy_file(testing_support::ChildProcess::OwnFolder() / program, prompt,
                      fs::copy_options::overwrite_existing);
        ::chmod(prompt.c_str(), 0755);
        std::ofstream(record, std::ios::trunc).flush();
        ::chmod(record.c_str(), 0666);
    }
    const fs::path consoleFile = root / platform::kConsoleUidFile;
    std::ofstream(consoleFile, std::ios::trunc) << consoleUid << "\n";
    ::chmod(consoleFile.c_str(), 0644);
    Say("console user " + consoleUid + (real ? "; the PIN prompt of the set-up's system folder"
                                             : "; the prompt program of the system folder records what it is sent"));

    if (!service.Start()) {
        Say("the service did not start: " + service.Error());
        return 1;
    }
    // The console user's prompt writes its log beside the service's. The log folder stays its owner's
    // alone (the set-up refuses one that others may write): a console user who is not the root's owner
    // gets their own log file made there, as an administrator gives another user one.
    const fs::path promptLog = root / "c" / "logs" / "CARDSVC-UI.log";
    if (real && !GiveLogFile(promptLog, static_cast<uid_t>(std::strtoul(consoleUid.c_str(), nullptr, 10)))) {
        Say("cannot make " + promptLog.string() + " for the console user " + consoleUid);
        return 1;
    }
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    std::string readerName;
    auto findReader = [&] {
        char names[4096];
        DWORD size = sizeof names;
        if (SCardListReadersA(context, nullptr, names, &size) != SCARD_S_SUCCESS) return false;
        for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1)
            if (std::string(name).find(port) != std::string::npos) readerName = name;
        return !readerName.empty();
    };
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        !testing_support::Eventually(
            [&] {
                return findReader() && SCardConnectA(context, readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                                     &card, &protocol) == SCARD_S_SUCCESS;
            },
            std::chrono::seconds(60))) {
        char names[4096] = {};
        DWORD size = sizeof names;
        SCardListReadersA(context, nullptr, names, &size);
        std::string all;
        for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) all += std::string(" \"") + name + "\"";
        Say("no connection to the reader; readers:" + all);
        return 1;
    }
    BYTE answer[64];
    DWORD length = 0;
    LONG result = -1;
    std::thread verify;
    if (real) {
        Say(std::string("SCardControl (CT-API command) PERFORM VERIFICATION with the prompt text \"") + kPromptText +
            "\" on \"" + readerName + "\"");
        verify = std::thread([&] {
            const std::vector<BYTE> command = PerformVerification();
            result = SCardControl(card, kExecCtapi, command.data(), static_cast<DWORD>(command.size()), answer,
                                  sizeof answer, &length);
        });
    } else {
        Say(std::string("SCardControl VERIFY_PIN_DIRECT on \"") + readerName + "\"; the PIN typed on the keypad: " + pin);
        verify = std::thread([&] {
            result = SCardControl(card, kVerifyPinDirect, kVerify, sizeof kVerify, answer, sizeof answer, &length);
        });
    }
    sim::control::SimControl sim(root);
    const bool asked = testing_support::Eventually(
        [&] {
            for (const auto& line : sim.Log(reader, 40))
                if (line.find("on the keypad") != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(60));
    std::array<std::string, 2> shown{};
    int pid = 0;
    if (asked) {
        if (const auto display = sim.Display(reader)) shown = *display;
        Say("the reader's display: \"" + shown[0] + "\" / \"" + shown[1] + "\"");
        if (!real) {
            sim.TypePin(reader, pin);
        } else {
            // The prompt is up before the first key (its start word came first).
            testing_support::Eventually([&] { return PromptMasks(promptLog) == 0; }, std::chrono::seconds(20));
            pid = PromptProcess(prompt);
            for (std::size_t typed = 1; typed <= pin.size(); ++typed) {
                sim.PressKeys(reader, pin.substr(typed - 1, 1));
                testing_support::Eventually(
                    [&] {
                        const auto display = sim.Display(reader);
                        return display && (*display)[1].size() == typed && PromptMasks(promptLog) == static_cast<int>(typed);
                    },
                    std::chrono::seconds(20));
                const auto display = sim.Display(reader);
                Say("kvsim keys " + std::to_string(reader) + " " + pin.substr(typed - 1, 1) + ": the reader shows \"" +
                    (display ? (*display)[1] : std::string("?")) + "\", the prompt " + std::to_string(PromptMasks(promptLog)) +
                    " mask(s)");
            }
            sim.PressKeys(reader, "o");
        }
    } else {
        Say("the reader never asked for the PIN");
        sim.TimeOutDialogue(reader);
    }
    verify.join();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    Say(std::string("answer: ") + code + " " + testing_support::HexBytes(answer, result == SCARD_S_SUCCESS ? length : 0));
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);

    if (real) {
        // The prompt's description and its end once the service closed the pipe after the stop word.
        std::string description;
        for (const auto& line : ReadLines(promptLog))
            if (const auto at = line.find("Description: "); at != std::string::npos) description = line.substr(at + 13);
        Say("prompt: description \"" + description + "\"");
        const bool ended = pid > 0 && testing_support::Eventually([&] { return ProcessGone(pid); }, std::chrono::seconds(10));
        Say(pid == 0 ? "prompt: never started" : ended ? "prompt: ended" : "prompt: still running");
        if (pid > 0 && !ended) ::kill(pid, SIGKILL);
    } else {
        // The prompt reads until the service closes its pipe after the stop word.
        testing_support::Eventually([&] {
            for (const auto& line : ReadLines(record))
                if (line.rfind("closed", 0) == 0) return true;
            return false;
        });
        for (const auto& line : ReadLines(record)) {
            std::string shown = line;
            // Pids differ from run to run.
            if (shown.rfind("start pid=", 0) == 0) shown = "start" + shown.substr(shown.find(' ', 10));
            if (shown.rfind("closed", 0) == 0) shown = "closed";
            Say("prompt: " + shown);
        }
    }
    if ((!real && ReadLines(record).empty()) || std::getenv("KAVIRA_PROMPT_DEMO_LOG") != nullptr) {
        Say("no prompt started; the service's prompt lines:");
        const std::string log = service.Log("PC-SC USB01", 200000);
        for (const char* mark : {"UI-MGR: Command", "UI-MGR: Pipe", "Named Pipe", "SSM: Error"})
            for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
                Say("  " + log.substr(at, 400));
    }
    service.Stop();
    if (g_report != nullptr) std::fclose(g_report);
    return result == SCARD_S_SUCCESS ? 0 : 1;
}
