// The second process of the PC/SC service's tests, as the test's user or (with "--as-uid <n>",
// run so only by root) another local user: "control start|stop|config" tries to start, stop or
// reconfigure the service (exit 0, or the Win32 error modulo 256); "squat <ready>" makes the
// service's first-instance mutex (held) and its started event (signalled), both open to every
// user, sets the event <ready> and sleeps until killed. "scard <reader>" connects to the reader (T=1)
// and selects the card's file 2F02 (exit 0 on 90 00); "channel <port>" opens the reader's service
// channel; "forget <reader>" forgets a reader name in the smart-card database; "transaction
// <reader> <ready file>" connects, begins a transaction, writes the ready file and sleeps until killed;
// "wait <reader> <ready file>" writes the ready file and waits for the reader's state to change without
// a time limit; "transmit <reader> <ready file>" connects, writes the ready file and selects (the test
// kills it while the reader keeps silent). "read <reader> <file>" connects (T=1) and reads 8 bytes of
// the current file; "direct <reader> <file>" connects directly and reads them through the CT-API
// pass-through, then powers the card up; "set-attr <reader> <attribute> <value> <file>" connects directly
// and sets the reader attribute (hex; the value as hex bytes); each writes what every call answered to
// <file>, one "<call> <result in hex> <answer in hex>" line each, and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/objects/access_rights.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/processes/service_control.h"
#include "platform/scard/winscard.h"
#include "platform/client/objects/synch.h"
#include "testing/one_entry_attributes.h"

namespace {

int Fail() {
    const DWORD error = GetLastError() % 256;
    return error == 0 ? 1 : static_cast<int>(error);
}

int Control(const std::string& what) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return Fail();
    const DWORD access = what == "start" ? SERVICE_START : what == "stop" ? SERVICE_STOP : SERVICE_CHANGE_CONFIG;
    SC_HANDLE service = OpenServiceA(manager, "cardsvc", access);
    if (service == nullptr) {
        const int failed = Fail();
        CloseServiceHandle(manager);
        return failed;
    }
    SERVICE_STATUS status{};
    BOOL ok = FALSE;
    if (what == "start") ok = StartServiceA(service, 0, nullptr);
    if (what == "stop") ok = ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (what == "config")
        ok = ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, "/bin/true",
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const int result = ok ? 0 : Fail();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

int Squat(const char* ready) {
    testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, 0x1F0003);
    HANDLE mutex = CreateMutexA(everyone.Get(), TRUE, "cardsvc_running");
    HANDLE event = CreateEventA(everyone.Get(), TRUE, TRUE, "Global\\XX_PCSC_SERVICE_STARTED");
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (mutex == nullptr || event == nullptr || readyEvent == nullptr) return Fail();
    SetEvent(readyEvent);
    for (;;) ::pause();
}

int Scard(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 2;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    int result = 3;
    if (SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
        SCARD_S_SUCCESS) {
        const BYTE select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
        BYTE answer[16];
        DWORD length = sizeof answer;
        result = SCardTransmit(card, &g_rgSCardT1Pci, select, sizeof select, nullptr, answer, &length) ==
                                 SCARD_S_SUCCESS &&
                         length == 2 && answer[0] == 0x90
                     ? 0
                     : 4;
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(context);
    return result;
}

int Channel(const std::string& port) {
    const std::string name = "\\\\.\\vrnx_dev_" + port + "\\cardsvc";
    HANDLE channel = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (channel == INVALID_HANDLE_VALUE) return Fail();
    CloseHandle(channel);
    return 0;
}

int Forget(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 2;
    const LONG result = SCardForgetReaderA(context, reader.c_str());
    SCardReleaseContext(context);
    return result == SCARD_S_SUCCESS ? 0 : 5;
}

int Transaction(const std::string& reader, const std::string& ready) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 2;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS ||
        SCardBeginTransaction(card) != SCARD_S_SUCCESS)
        return 3;
    if (FILE* file = std::fopen(ready.c_str(), "w")) std::fclose(file);
    for (;;) ::pause();
}

int Wait(const std::string& reader, const std::string& ready) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 2;
    SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    SCardGetStatusChangeA(context, 0, &state, 1);
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    if (FILE* file = std::fopen(ready.c_str(), "w")) std::fclose(file);
    SCardGetStatusChangeA(context, INFINITE, &state, 1);
    for (;;) ::pause();
}

int TransmitUntilKilled(const std::string& reader, const std::string& ready) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 2;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
        SCARD_S_SUCCESS)
        return 3;
    if (FILE* file = std::fopen(ready.c_str(), "w")) std::fclose(file);
    const BYTE select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
    BYTE answer[16];
    DWORD length = sizeof answer;
    SCardTransmit(card, &g_rgSCardT1Pci, select, sizeof select, nullptr, answer, &length);
    for (;;) ::pause();
}

std::string Hex(const BYTE* bytes, DWORD length) {
    std::string text;
    char two[4];
    for (DWORD i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

void Note(FILE* file, const char* call, LONG result, const BYTE* answer = nullptr, DWORD length = 0) {
    std::fprintf(file, "%s %08X %s\n", call, static_cast<unsigned>(result), Hex(answer, length).c_str());
    std::fflush(file);
}

// Another program's reads of whatever file the card has selected, on the connection's two roads.
int ReadCurrentFile(const std::string& reader, const std::string& out, bool direct) {
    FILE* file = std::fopen(out.c_str(), "w");
    if (file == nullptr) return 2;
    SCARDCONTEXT context = 0;
    LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    Note(file, "context", result);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (result == SCARD_S_SUCCESS) {
        result = SCardConnectA(context, reader.c_str(), direct ? SCARD_SHARE_DIRECT : SCARD_SHARE_SHARED,
                               direct ? 0 : SCARD_PROTOCOL_T1, &card, &protocol);
        Note(file, "connect", result);
    }
    if (result == SCARD_S_SUCCESS) {
        BYTE answer[300];
        DWORD length = sizeof answer;
        if (!direct) {
            const BYTE read[] = {0x00, 0xB0, 0x00, 0x00, 0x08};
            result = SCardTransmit(card, &g_rgSCardT1Pci, read, sizeof read, nullptr, answer, &length);
            Note(file, "transmit", result, answer, result == SCARD_S_SUCCESS ? length : 0);
        } else {
            // To the card (destination 0) from the host (2), through the service's pass-through.
            const BYTE read[] = {0x00, 0x02, 0x00, 0xB0, 0x00, 0x00, 0x08};
            result = SCardControl(card, 0x313074, read, sizeof read, answer, sizeof answer, &length);
            Note(file, "pass-through", result, answer, result == SCARD_S_SUCCESS ? length : 0);
            const BYTE cold[] = {0x01, 0x00, 0x00, 0x00};
            length = sizeof answer;
            result = SCardControl(card, 0x310004, cold, sizeof cold, answer, sizeof answer, &length);
            Note(file, "power", result, answer, result == SCARD_S_SUCCESS ? length : 0);
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    if (context != 0) SCardReleaseContext(context);
    std::fclose(file);
    return 0;
}

// Another program's set of a reader attribute (hex number; the value as hex bytes, two digits each) on
// a direct connection.
int SetAttribute(const std::string& reader, const std::string& attribute, const std::string& hex,
                 const std::string& out) {
    FILE* file = std::fopen(out.c_str(), "w");
    if (file == nullptr) return 2;
    std::vector<BYTE> value;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        value.push_back(static_cast<BYTE>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    SCARDCONTEXT context = 0;
    LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    Note(file, "context", result);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (result == SCARD_S_SUCCESS) {
        result = SCardConnectA(context, reader.c_str(), SCARD_SHARE_DIRECT, 0, &card, &protocol);
        Note(file, "connect", result);
    }
    if (result == SCARD_S_SUCCESS) {
        result = SCardSetAttrib(card, static_cast<DWORD>(std::stoul(attribute, nullptr, 16)), value.data(),
                                static_cast<DWORD>(value.size()));
        Note(file, "set-attr", result);
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    if (context != 0) SCardReleaseContext(context);
    std::fclose(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--as-uid") {
        const uid_t uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 90;
        args.erase(args.begin(), args.begin() + 2);
    }
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (arg(0) == "control") return Control(arg(1));
    if (arg(0) == "squat") return Squat(arg(1).c_str());
    if (arg(0) == "scard") return Scard(arg(1));
    if (arg(0) == "channel") return Channel(arg(1));
    if (arg(0) == "forget") return Forget(arg(1));
    if (arg(0) == "transaction") return Transaction(arg(1), arg(2));
    if (arg(0) == "wait") return Wait(arg(1), arg(2));
    if (arg(0) == "transmit") return TransmitUntilKilled(arg(1), arg(2));
    if (arg(0) == "read") return ReadCurrentFile(arg(1), arg(2), false);
    if (arg(0) == "direct") return ReadCurrentFile(arg(1), arg(2), true);
    if (arg(0) == "set-attr") return SetAttribute(arg(1), arg(2), arg(3), arg(4));
    return 99;
}
