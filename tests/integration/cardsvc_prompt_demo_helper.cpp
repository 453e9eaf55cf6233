// A PIN typed on the simulated vinta's keypad through the PC/SC service's VERIFY_PIN_DIRECT, with a
// prompt program started by the service as the console user: the recording prompt stands in for it
// (installed as "cardprompt" in the suite's folder) and its record shows the words it was sent.
// The demo runs it on the demo's root; the service end-to-end test on its own.
//   cardsvc_prompt_demo_helper <simulated reader> <console uid> <PIN> [<report file>]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/system/registry.h"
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

constexpr const char* kReaderName = "VARNOX Kavira pinpad/vinta USB 52";
constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
constexpr DWORD kVerifyPinDirect = 0x3136C8;
// PIN_VERIFY_STRUCTURE: ASCII digits in a format-2 block, 4 to 8 digits, then VERIFY of PIN 1.
constexpr BYTE kVerify[] = {0x00, 0x00, 0x89, 0x47, 0x04, 0x08, 0x04, 0x00, 0x01, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00,
                            0x0D, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x08, 0x24, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF};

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 99;
    const std::uint32_t reader = static_cast<std::uint32_t>(std::atoi(argv[1]));
    const std::string consoleUid = argv[2];
    const std::string pin = argv[3];
    if (argc > 4) g_report = std::fopen(argv[4], "w");
    const fs::path root = platform::RootFolder();

    // The console user's programs reach the machine through its root; the suite's folder with the
    // prompt program, the console user, the service.
    ::chmod(root.c_str(), 0755);
    const fs::path suite = root / "c" / "Program Files" / "VARNOX" / "Kavira Base Components";
    fs::create_directories(suite);
    for (fs::path p = suite; p != root && !p.empty(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    const fs::path prompt = suite / "cardprompt";
    fs::copy_file(testing_support::ChildProcess::OwnFolder() / "kvpromptrecorder", prompt,
                  fs::copy_options::overwrite_existing);
    ::chmod(prompt.c_str(), 0755);
    const fs::path record = prompt.string() + ".record";
    std::ofstream(record, std::ios::trunc).flush();
    ::chmod(record.c_str(), 0666);
    CRegistry(HKEY_LOCAL_MACHINE).WriteString(kProductKey, "InstallDir", "C:\\Program Files\\VARNOX\\Kavira Base Components");
    const fs::path consoleFile = root / platform::kConsoleUidFile;
    std::ofstream(consoleFile, std::ios::trunc) << consoleUid << "\n";
    ::chmod(consoleFile.c_str(), 0644);
    Say("console user " + consoleUid + "; the prompt program of the suite's folder records what it is sent");

    testing_support::InstalledCardService service(root);
    if (!service.Start()) {
        Say("the service did not start: " + service.Error());
        return 1;
    }
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        !testing_support::Eventually(
            [&] {
                return SCardConnectA(context, kReaderName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
                       SCARD_S_SUCCESS;
            },
            std::chrono::seconds(60))) {
        Say("no connection to the reader");
        return 1;
    }
    Say(std::string("SCardControl VERIFY_PIN_DIRECT on \"") + kReaderName + "\"; the PIN typed on the keypad: " + pin);
    BYTE answer[64];
    DWORD length = 0;
    LONG result = -1;
    std::thread verify([&] {
        result = SCardControl(card, kVerifyPinDirect, kVerify, sizeof kVerify, answer, sizeof answer, &length);
    });
    sim::control::SimControl sim(root);
    const bool asked = testing_support::Eventually(
        [&] {
            for (const auto& line : sim.Log(reader, 40))
                if (line.find("on the keypad") != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(60));
    if (asked) {
        const auto display = sim.Display(reader);
        if (display) Say("the reader's display: \"" + (*display)[0] + "\" / \"" + (*display)[1] + "\"");
        sim.TypePin(reader, pin);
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
    if (ReadLines(record).empty() || std::getenv("KAVIRA_PROMPT_DEMO_LOG") != nullptr) {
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
