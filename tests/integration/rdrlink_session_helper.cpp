// A CT-API program of its own process: loads the reader library by name as the suite's programs do
// (CCtapiDll with the reader names) and runs one session with a simulated USB reader, printing each
// step readably. The multi-process tests and the demo run it.
//   rdrlink_session_helper session <port> <simulated reader> [<hold file> [<log file>]]
//       the whole exchange; with a hold file (not "-") it writes <hold>.open once the reader is
//       open and goes on only when <hold>.release exists (bounded)
//   rdrlink_session_helper try <port> [<log file>]
//       reader_init, and reader_close when it succeeded
//   rdrlink_session_helper exit-open <port> [<log file>]
//       reader_init and one command, then the program ends without reader_close
//   rdrlink_session_helper hold <port> <hold file> [<log file>]
//       once <hold>.go exists (bounded): reader_init (again while the reader is busy, bounded, and
//       once after a lock its killed predecessor left abandoned),
//       RESET CT and GET STATUS; writes
//       <hold>.open and then exchanges GET STATUS until it is killed (or, bounded, <hold>.release)
//   rdrlink_session_helper load <port> <hold file>
//       reader_init (again while the reader is busy, bounded), writes <hold>.open and then exchanges
//       GET STATUS without a pause and without a line until it is killed (bounded: ten minutes)
//   rdrlink_session_helper die-in-init <port> <hold file>
//       takes the reader's CT_INIT and CT_DATA locks as reader_init holds them, writes <hold>.locked
//       and waits there (bounded) to be killed: a process that ends inside reader_init
//   rdrlink_session_helper version <port> [<log file>]
//       reader_init, the version block (GET STATUS 20 13 00 47) and reader_close
//   rdrlink_session_helper service <port> <ctn> <hold file> [<log file>]
//       as the PC/SC service does: reader_init with the service's terminal number, <hold>.open, then
//       reader_close once an application asks for the reader through the release event (bounded)
//   rdrlink_session_helper load-driver <service>
//       has the system host load a driver that is started by name, not by a device (the
//       parallel-port driver), as the system does at its start
// With a log file the steps go there instead of to the standard output. A leading "--as-uid <n>" runs
// the program as that user.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "common/system/mutex_ext.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "simulator/control/sim_control.h"
#include "testing/as_uid.h"

namespace {

using Bytes = std::vector<BYTE>;

std::string Hex(const BYTE* bytes, std::size_t count) {
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%s%02X", i == 0 ? "" : " ", bytes[i]);
        text += two;
    }
    return text;
}

Bytes Parse(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

class Session {
public:
    explicit Session(CCtapiDll& dll) : dll_(dll) {}

    // One reader_data exchange, printed as "name: command -> answer (result)"; the answer's
    // status word, or -1 when the call failed.
    int Step(const char* name, BYTE dad, const std::string& command, const char* note = "") {
        Bytes bytes = Parse(command);
        Bytes answer(1024, 0);
        BYTE d = dad, s = 2;
        WORD length = static_cast<WORD>(answer.size());
        const signed char result = dll_.GetDataEntry()(dll_.GetCtn(), &d, &s, static_cast<WORD>(bytes.size()),
                                                        bytes.data(), &length, answer.data());
        if (result != 0) {
            std::printf("%-22s %s -> result %d\n", name, command.c_str(), result);
            ok_ = false;
            return -1;
        }
        std::printf("%-22s %s -> %s%s\n", name, command.c_str(), Hex(answer.data(), length).c_str(), note);
        if (length < 2) return -1;
        return answer[length - 2] << 8 | answer[length - 1];
    }
    void Expect(bool condition) { ok_ = ok_ && condition; }
    bool Ok() const { return ok_; }

private:
    CCtapiDll& dll_;
    bool ok_ = true;
};

// Types the PIN on the simulated reader's keypad once its display asks for it (or, on a reader
// without a display, once the entry runs).
void TypePinWhenAsked(std::uint32_t reader, const std::string& pin) {
    sim::control::SimControl control;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto display = control.Display(reader);
        // A reader without a display (the keyboard reader): its log shows the entry running.
        const auto log = control.Log(reader, 1);
        const bool entryRuns = !log.empty() && log.back().find("PIN entry on the keypad") != std::string::npos;
        if ((display && (*display)[0].find("PIN") != std::string::npos) || entryRuns) {
            std::printf("%-22s the user types %s on the reader's keypad\n", "", std::string(pin.size(), '*').c_str());
            control.TypePin(reader, pin);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitForFile(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// reader_init, one command to the terminal and, with `close`, reader_close.
int OneCommand(CCtapiDll& dll, WORD port, const char* name, const std::string& command, bool close) {
    const signed char init = dll.Init(1, port);
    std::printf("%-22s ctn 1, port %u -> result %d\n", "reader_init", port, init);
    if (init != 0) return 2;
    Session s(dll);
    s.Step(name, 1, command);
    if (!close) return s.Ok() ? 0 : 1;
    const signed char closed = dll.Close();
    std::printf("%-22s ctn 1 -> result %d\n", "reader_close", closed);
    return s.Ok() && closed == 0 ? 0 : 1;
}

int RunSession(CCtapiDll& dll, WORD port, std::uint32_t reader, const std::string& hold) {
    const signed char init = dll.Init(1, port);
    std::printf("%-22s ctn 1, port %u -> result %d\n", "reader_init", port, init);
    if (init != 0) return 2;
    if (!hold.empty() && hold != "-") {
        std::ofstream(hold + ".open") << "open\n";
        if (!WaitForFile(hold + ".release")) return 3;
    }
    Session s(dll);
    s.Expect(s.Step("RESET CT", 1, "20 11 00 00 00") == 0x9000);
    s.Expect(s.Step("REQUEST ICC (ATR)", 1, "20 12 01 01 00") == 0x9001);
    s.Expect(s.Step("GET STATUS (ICC)", 1, "20 13 01 80 00", "  (card powered)") == 0x9000);
    s.Expect(s.Step("GET STATUS (terminal)", 1, "20 13 00 46 00") == 0x9000);
    s.Expect(s.Step("SELECT application", 0, "00 A4 04 0C 08 D2 76 00 01 99 4B 56 01") == 0x9000);
    s.Expect(s.Step("SELECT EF 0101", 0, "00 A4 00 0C 02 01 01") == 0x9000);
    s.Expect(s.Step("READ BINARY 16", 0, "00 B0 00 00 10") == 0x9000);
    s.Expect(s.Step("VERIFY (tries left)", 0, "00 20 00 81") == 0x63C3);
    std::thread typist(TypePinWhenAsked, reader, "1234");
    s.Expect(s.Step("PERFORM VERIFICATION", 1,
                    "20 18 01 00 11 52 0F 41 06 00 20 00 81 08 FF FF FF FF FF FF FF FF") == 0x9000);
    typist.join();
    s.Expect(s.Step("VERIFY (state)", 0, "00 20 00 81", "  (verified)") == 0x9000);
    s.Expect(s.Step("SELECT EF 0102", 0, "00 A4 00 0C 02 01 02") == 0x9000);
    s.Expect(s.Step("READ BINARY (PIN)", 0, "00 B0 00 00 08") == 0x9000);
    const signed char close = dll.Close();
    std::printf("%-22s ctn 1 -> result %d\n", "reader_close", close);
    return s.Ok() && close == 0 ? 0 : 1;
}

// A holder that the test kills: what happened up to <hold>.open is in the log.
int Hold(CCtapiDll& dll, WORD port, const std::string& hold) {
    if (!WaitForFile(hold + ".go")) return 3;
    signed char init = dll.Init(1, port);
    int busy = 0, abandoned = 0;
    // Busy while the killed holder's end is still being cleaned up; and a holder killed in the middle
    // of a call leaves the reader's lock abandoned: its first taker gets ERR_CT_LOCK and frees it.
    for (; (init == -22 || (init == -21 && abandoned == 0)) && busy < 500; ++busy) {
        if (init == -21) ++abandoned;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        init = dll.Init(1, port);
    }
    if (abandoned > 0) std::printf("%-22s once\n", "lock left abandoned");
    if (busy > abandoned) std::printf("%-22s %d times\n", "reader busy", busy - abandoned);
    std::printf("%-22s ctn 1, port %u -> result %d\n", "reader_init", port, init);
    if (init != 0) return 2;
    Session s(dll);
    s.Expect(s.Step("RESET CT", 1, "20 11 00 00 00") == 0x9000);
    s.Expect(s.Step("GET STATUS (ICC)", 1, "20 13 01 80 00") == 0x9000);
    std::ofstream(hold + ".open") << (s.Ok() ? "open\n" : "failed\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(hold + ".release") && std::chrono::steady_clock::now() < deadline)
        s.Step("GET STATUS (ICC)", 1, "20 13 01 80 00");
    dll.Close();
    return 0;
}

// A client that keeps the host busy on its reader until the test kills it.
int Load(CCtapiDll& dll, WORD port, const std::string& hold) {
    signed char init = dll.Init(1, port);
    for (int busy = 0; init == -22 && busy < 500; ++busy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        init = dll.Init(1, port);
    }
    std::printf("%-22s ctn 1, port %u -> result %d\n", "reader_init", port, init);
    if (init != 0) return 2;
    std::ofstream(hold + ".open") << "open\n";
    const Bytes command = Parse("20 13 01 80 00");
    Bytes answer(64);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < deadline) {
        BYTE d = 1, s = 2;
        WORD length = static_cast<WORD>(answer.size());
        if (dll.GetDataEntry()(dll.GetCtn(), &d, &s, static_cast<WORD>(command.size()),
                               const_cast<BYTE*>(command.data()), &length, answer.data()) != 0) {
            std::printf("GET STATUS (ICC) failed\n");
            return 1;
        }
    }
    dll.Close();
    return 0;
}

// The reader's hand-over events are named by its line: "KB", "LPT", "USB01" to "USB32".
std::string EventSuffix(WORD port) {
    if (port == 50) return "KB";
    if (port == 51) return "LPT";
    const int number = port - 51;
    return std::string("USB") + (number < 10 ? "0" : "") + std::to_string(number);
}

// Ends (when the test kills it) holding the reader's locks as a process inside reader_init does.
int DieInInit(WORD port, const std::string& hold) {
    CMutexExt init, data;
    if (!init.Create("MTX_CTINIT_" + EventSuffix(port)) || !data.Create("MTX_CTDATA_" + EventSuffix(port))) return 2;
    // One left abandoned by an earlier such process is this one's all the same.
    const auto take = [](CMutexExt& mutex) { return mutex.Lock(60000) || mutex.GetWaitResult() == WAIT_ABANDONED; };
    if (!take(init) || !take(data)) return 3;
    std::ofstream(hold + ".locked") << "locked\n";
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 4;
}

int ServeUntilAsked(CCtapiDll& dll, WORD port, WORD ctn, const std::string& hold) {
    const signed char init = dll.Init(ctn, port);
    std::printf("%-22s ctn %u, port %u -> result %d\n", "reader_init", ctn, port, init);
    if (init != 0) return 2;
    HANDLE asked = OpenEventA(SYNCHRONIZE, FALSE, ("XX_CTAPI_PCSC_REQ_RELEASE_" + EventSuffix(port)).c_str());
    std::ofstream(hold + ".open") << "open\n";
    const bool released = asked != nullptr && WaitForSingleObject(asked, 60000) == WAIT_OBJECT_0;
    if (asked != nullptr) CloseHandle(asked);
    std::printf("%-22s %s\n", "release", released ? "asked by an application" : "never asked");
    const signed char closed = dll.Close();
    std::printf("%-22s ctn %u -> result %d\n", "reader_close", ctn, closed);
    return released && closed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    const char* program = argv[0];
    const int taken = argc - 1 - static_cast<int>(args.size());
    argc -= taken;
    argv += taken;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s session <port> <reader> [<hold file>] | try <port>\n", program);
        return 64;
    }
    const std::string mode = argv[1];
    if (mode == "load-driver") {
        const DWORD error = platform::client::LoadKernelDriver(argv[2]);
        std::printf("%-22s %s -> %s\n", "driver loaded", argv[2], error == 0 ? "ok" : std::to_string(error).c_str());
        return error == 0 ? 0 : 1;
    }
    if (mode == "die-in-init" && argc >= 4) return DieInInit(static_cast<WORD>(std::stoi(argv[2])), argv[3]);
    const int logArgument = mode == "session" || mode == "service" ? 5 : mode == "hold" || mode == "load" ? 4 : 3;
    if (argc > logArgument && std::freopen(argv[logArgument], "w", stdout) == nullptr) return 5;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const WORD port = static_cast<WORD>(std::stoi(argv[2]));
    CCtapiDll dll;
    if (!dll.Load("rdrlink32.dll", TRUE)) {
        std::printf("rdrlink32.dll cannot be loaded\n");
        return 4;
    }
    if (mode == "try") {
        const signed char init = dll.Init(2, port);
        std::printf("%-22s ctn 2, port %u -> result %d\n", "reader_init", port, init);
        if (init == 0) std::printf("%-22s ctn 2 -> result %d\n", "reader_close", dll.Close());
        return 0;
    }
    if (mode == "version") return OneCommand(dll, port, "GET STATUS (versions)", "20 13 00 47 00", true);
    if (mode == "exit-open") return OneCommand(dll, port, "GET STATUS (ICC)", "20 13 01 80 00", false);
    if (mode == "hold" && argc >= 4) return Hold(dll, port, argv[3]);
    if (mode == "load" && argc >= 4) return Load(dll, port, argv[3]);
    if (mode == "service" && argc >= 5)
        return ServeUntilAsked(dll, port, static_cast<WORD>(std::stoi(argv[3])), argv[4]);
    if (mode == "session" && argc >= 4)
        return RunSession(dll, port, static_cast<std::uint32_t>(std::stoul(argv[3])), argc >= 5 ? argv[4] : "");
    return 64;
}
