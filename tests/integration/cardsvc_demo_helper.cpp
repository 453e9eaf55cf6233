// The PC/SC service's step of the demo, on the demo's root with a simulated vinta (with a card) that
// the USB reader driver serves: the service installed and started, its logs and the reader thread's
// lines of the start and the registration, two control requests over its serial channel (the virtual
// COM port "cardsvc", whose far end this program holds as the remote desktop's relay would), calling
// home on the reader's first open (the signed device manager the set-up installed, started as the
// console user, asks a local nginx for its page, shows it in a window that closes by itself and ends),
// the reader's names and groups, a PC/SC exchange, the card taken out and put back, a CT-API program
// taking the reader and, when it ends, the service taking it back; then the service stopped and its
// last log lines.
//   cardsvc_demo_helper <simulated reader>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "devcenter/updates/online/calling_home_page.h"
#include "platform/base/root.h"
#include "platform/scard/winscard.h"
#include "simulator/control/sim_control.h"
#include "testing/child_process.h"
#include "testing/installed_card_service.h"
#include "testing/scard_exchange.h"
#include "testing/virtual_com_pair.h"
#include "testing/web_contract.h"
#include "testing/web_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroups[] = {"SCard$DefaultReaders", "VRNX Readers", "VRNX Class 2 Readers", "VRNX Class 3 Readers",
                                   "VRNX ZKA-SIG Readers", "VRNX SASCIA Readers", "VRNX Sec - Banking Readers",
                                   "VRNX Geldkarte Readers", "VRNX RFID Readers"};

std::vector<std::string> Readers(SCARDCONTEXT context, const char* group = nullptr) {
    return testing_support::ListedReaders(context, group);
}

bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string Exchange(SCARDHANDLE card, const std::vector<BYTE>& command) {
    const std::string answer = testing_support::TransmitT1(card, command);
    return testing_support::HexBytes(command.data(), static_cast<DWORD>(command.size())) + "-> " +
           (answer.empty() ? "failed" : answer);
}

// The messages of a service log that begin with one of `starts`. The service's file channels write
// each message as it is, with no line end of its own, so a message runs until the next one's tag.
void ShowLogLines(const std::string& text, const std::vector<std::string>& starts) {
    static const char* const kTags[] = {"\n", "MAIN:", "CTMGR:", "CSMGR:", "RQMGR:", "CT-IO:", "PAT:", "Adding Reader", "Dienst", "CBH:", "TR-MGR:", "WTSSER:", "---"};
    std::vector<std::size_t> cuts{0, text.size()};
    for (const char* tag : kTags)
        for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) cuts.push_back(at);
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::string message = text.substr(cuts[i], cuts[i + 1] - cuts[i]);
        while (!message.empty() && (message.front() == '\n' || message.front() == '\r')) message.erase(0, 1);
        for (const auto& start : starts)
            if (message.compare(0, start.size(), start) == 0) {
                std::printf("    %s\n", message.c_str());
                break;
            }
    }
}

bool Present(SCARDCONTEXT context, const std::string& name, bool present) {
    SCARD_READERSTATEA state{};
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (int i = 0; i < 100; ++i) {
        SCardGetStatusChangeA(context, 100, &state, 1);
        if (((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present) return true;
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::uint32_t reader = static_cast<std::uint32_t>(std::atoi(argv[1]));
    const fs::path root = platform::RootFolder();
    // The serial channel's line, there before the service looks for it.
    testing_support::VirtualComPair line;
    // The maker's calling-home server, here a local nginx: a page in a small window at the bottom right
    // that closes itself after 1.5 s. The demo's user sits at the console and calls it.
    testing_support::TestWebServer server;
    if (server.Ok() && server.TrustInRoot()) {
        testing_support::CallingHomePageSpec page;
        page.body = "<h2>Welcome</h2><p>Your vinta is ready.</p>";
        page.parameters = {{"size_x", "360"}, {"size_y", "240"}, {"autoclose", "1500"}, {"restart", "300"},
                           {"screen_mode", "tbshow"}};
        testing_support::WriteCallingHomePage(server, page);
        CRegistry(HKEY_CURRENT_USER)
            .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                         (server.HttpsBase() + "/" + testing_support::kCallingHomePath).c_str());
    } else {
        std::printf("(no local web server for calling home: %s)\n", server.Problem().c_str());
    }
    const auto started = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    testing_support::InstalledCardService service(root);
    if (!service.Start()) {
        std::printf("the service did not start: %s\n", service.Error().c_str());
        return 1;
    }
    std::printf("installed from System32 with \"/Service\" and started by the service control manager\n");
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    const std::string device = "VARNOX Kavira pinpad/vinta USB 52";
    if (!WaitFor([&] { return Readers(context).size() >= 2; })) {
        std::printf("the reader was not registered; the reader's log:\n%s\n", service.Log("PC-SC USB01").c_str());
        return 1;
    }
    std::printf("its logs (%s):\n", (root / "c" / "logs").string().c_str());
    for (const auto& entry : fs::directory_iterator(root / "c" / "logs"))
        std::printf("    %s\n", entry.path().filename().string().c_str());
    std::printf("the reader thread's start and registration (\"PC-SC USB01\"):\n");
    ShowLogLines(service.Log("PC-SC USB01", 200000),
                 {"MAIN: CTAPI Manager erfolgreich", "MAIN: Card Status Manager erfolgreich",
                  "MAIN:  Kavira PC/SC Service gestartet", "CTMGR: Card Status Event", "CTMGR: Friendly reader name",
                  "Adding Reader"});
    if (line.Ok()) {
        std::printf("over the serial channel (\"cardsvc\", the service's end %s):\n", line.PortPath().c_str());
        for (const char* request : {"PT", "GET_PNP_ID"}) {
            std::uint32_t result = 0;
            std::string text;
            std::optional<std::vector<std::uint8_t>> answer;
            // The service opens the line a second after its start, then tries again each second.
            for (int i = 0; i < 10 && !answer; ++i)
                if (line.Write(testing_support::VirtualComPair::RequestFrame(request, ""))) answer = line.ReadFrame(1500);
            if (answer && testing_support::VirtualComPair::ParseAnswer(*answer, result, text)) {
                // The answer's document on one line.
                std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
                while (!text.empty() && text.back() == ' ') text.pop_back();
                std::printf("    %-10s -> result %u, %s\n", request, result, text.substr(0, 300).c_str());
            } else {
                std::printf("    %-10s -> no answer\n", request);
            }
        }
    }
    // The reader's first open asked the device manager to call home, as the console user: its request to
    // the server, the picture of its window once it stood, its end once the window closed itself after the
    // page's time, and the page's interval told back to the service.
    WaitFor([&] {
        const std::string log = service.Log("PC-SC Service", 200000);
        return log.find("CBH: Prozess erfolgreich") != std::string::npos || log.find("CBH: Signature ERROR") != std::string::npos;
    }, 10);
    const auto requests = server.Ok() ? server.WaitForRequests(1) : std::vector<std::string>();
    fs::path picture;
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"); folder != nullptr && !requests.empty())
        WaitFor([&] {
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().filename().string().rfind("devcenter_calling_home_", 0) == 0 &&
                    fs::last_write_time(entry) >= started)
                    picture = entry.path();
            return !picture.empty();
        }, 30);
    const std::uint32_t running = testing_support::ProcessOfProgram(
        root / "c" / "Program Files" / "VARNOX" / "Kavira Base Components" / "devcenter");
    const bool ended = running == 0 || testing_support::ProcessEndsWithin(running, std::chrono::seconds(30));
    if (!requests.empty())
        WaitFor([&] { return service.Log("PC-SC Service", 200000).find("CBH: restart interval") != std::string::npos; }, 10);
    std::printf("calling home (\"PC-SC Service\"):\n");
    ShowLogLines(service.Log("PC-SC Service", 200000), {"CBH:"});
    for (const auto& request : requests) {
        // The long data value (the service's reader list) shortened.
        const auto start = request.find("data=");
        const auto end = start == std::string::npos ? start : request.find('&', start);
        std::printf("the device manager's request, as nginx logged it: %s\n",
                    end == std::string::npos ? request.c_str()
                                             : (request.substr(0, start + 5) + request.substr(start + 5, 24) + "...(" +
                                                std::to_string(end - start - 5) + " characters)" + request.substr(end))
                                                   .c_str());
    }
    std::printf("the device manager's log (\"DEVCENTER-CH\"):\n");
    std::istringstream chLog(service.Log("DEVCENTER-CH", 4000));
    for (std::string entry; std::getline(chLog, entry);)
        if (const auto at = entry.find("# CH: "); at != std::string::npos) std::printf("    %s\n", entry.substr(at + 2).c_str());
    if (!picture.empty()) std::printf("its window, on the offscreen desktop: %s\n", picture.string().c_str());
    std::printf("the window closed itself after the page's time and the device manager %s\n",
                ended ? "ended" : "still runs");
    std::printf("the readers as a PC/SC program lists them:\n");
    for (const auto& name : Readers(context)) std::printf("    %s\n", name.c_str());
    std::printf("by group:\n");
    for (const char* group : kGroups) {
        std::string line;
        for (const auto& name : Readers(context, group)) line += (line.empty() ? "" : ", ") + name;
        std::printf("    %-22s %s\n", group, line.empty() ? "-" : line.c_str());
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    WaitFor([&] {
        return SCardConnectA(context, device.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
               SCARD_S_SUCCESS;
    });
    std::printf("connected (T=%d); SELECT and READ BINARY through the service:\n", protocol == SCARD_PROTOCOL_T1);
    std::printf("    %s\n", Exchange(card, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02}).c_str());
    std::printf("    %s\n", Exchange(card, {0x00, 0xB0, 0x00, 0x00, 0x0A}).c_str());
    SCardDisconnect(card, SCARD_LEAVE_CARD);

    sim::control::SimControl sim(root);
    sim.RemoveCard(reader);
    std::printf("card taken out: SCardGetStatusChange says %s\n",
                Present(context, device, false) ? "empty" : "(no change seen)");
    sim.InsertCard(reader, "processor");
    std::printf("card put back:  SCardGetStatusChange says %s\n",
                Present(context, device, true) ? "present" : "(no change seen)");

    const fs::path hold = root / "demo-hold";
    std::ofstream(hold.string() + ".go") << "go\n";
    testing_support::ChildProcess program("rdrlink_session_helper", {"hold", "52", hold.string(), (root / "demo-hold.log").string()});
    WaitFor([&] { return fs::exists(hold.string() + ".open"); });
    WaitFor([&] { return Readers(context).empty(); }, 20);
    std::printf("a CT-API program opened port 52: the service gave the reader up; readers listed: %zu\n",
                Readers(context).size());
    program.Kill();
    WaitFor([&] { return Readers(context).size() >= 2; });
    std::printf("the program was killed: the service took the reader back; readers listed: %zu\n",
                Readers(context).size());
    SCardReleaseContext(context);
    service.Stop();
    // The server goes with this step: the next calls of the demo's machine go to the usual address again.
    CRegistry(HKEY_CURRENT_USER).DeleteEntry(CEditionDataMgr::kProductKey, kCallingHomeUrlValue);
    std::printf("service stopped; the reader thread's last lines:\n");
    ShowLogLines(service.Log("PC-SC USB01", 4000), {"MAIN:  Kavira PC/SC Service beendet", "MAIN:  Service Thread beendet",
                                                    "CSMGR: Beende", "RQMGR: Beende"});
    return 0;
}
