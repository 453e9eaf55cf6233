// The second process of the reader hand-over tests: opens USB reader 1 (a scripted reader behind
// the reader library's core) in a process of its own. Each command ends with 0 or the CT-API
// result as a positive number (22 busy, 23 not released, ...), or 90-99 for its own failures.
// "--as-uid <n>" first drops to another user. "make-kb-events" makes the keyboard reader's
// card-monitor events first. The worker's log goes to <root>/worker_<name>.log.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/system/acl_list.h"
#include "common/system/mutex_ext.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/reader/ct_api_transport_reader.h"
#include "rdrlink32/reader/key_pipe.h"
#include "testing/rdrlink32/reader_test_fixture.h"
#include "testing/rdrlink32/scripted_reader.h"

namespace {

constexpr DWORD kHoldLimitMs = 60000;

HANDLE OpenNamed(const std::string& name) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()); }

int ExitOf(signed char result) { return -static_cast<int>(result); }

struct Worker {
    explicit Worker(const std::string& name)
        : logName(name),
          reader(eReaderTypeUsbFirst,
                 std::make_unique<ScriptedReader>(std::make_shared<ScriptedReader::State>())) {
        reader.SetDebugOutput(&channel);
    }
    ~Worker() { std::ofstream(platform::RootFolder() / ("worker_" + logName + ".log")) << channel.Log(); }
    std::string logName;
    rdrlink_test::RecordingChannel channel;
    CCtApiTransportReader reader;
};

// Opens the reader, tells the test through `ready`, holds it until `release` (bounded), closes.
int Hold(WORD ctn, const std::string& ready, const std::string& release, bool claimService) {
    Worker worker("hold");
    signed char result = worker.reader.CtInit(ctn, 52);
    if (result != CT_OK) return ExitOf(result);
    if (claimService) {
        // Poses as the PC/SC service: sets its event by hand.
        HANDLE active = OpenEventA(EVENT_ALL_ACCESS, FALSE, "XX_CTAPI_PCSC_IS_ACTIVE_USB01");
        if (active == nullptr || !SetEvent(active)) return 93;
    }
    HANDLE readyEvent = OpenNamed(ready), releaseEvent = OpenNamed(release);
    if (readyEvent == nullptr || releaseEvent == nullptr) return 91;
    SetEvent(readyEvent);
    if (WaitForSingleObject(releaseEvent, kHoldLimitMs) != WAIT_OBJECT_0) return 92;
    return ExitOf(worker.reader.CtClose());
}

// Holds the reader's CT_DATA mutex, as a process in the middle of a call does, until it is killed.
int HoldDataMutex(const std::string& ready) {
    CMutexExt mutex;
    if (!mutex.Create("MTX_CTDATA_USB01") || !mutex.Lock(10000)) return 95;
    HANDLE readyEvent = OpenNamed(ready);
    if (readyEvent == nullptr) return 91;
    SetEvent(readyEvent);
    Sleep(kHoldLimitMs);
    return 92;
}

int Open(WORD ctn) {
    Worker worker("open");
    signed char result = worker.reader.CtInit(ctn, 52);
    if (result == CT_OK) worker.reader.CtClose();
    return ExitOf(result);
}

// As another user than the reader's holder: reading its key pipe, or standing in for it, fails.
// Bits of the result: 1 the holder's pipe opened, 2 a pipe made in the holder's folder, 4 a key
// pipe reader found a pipe of the holder.
int ReadKeysOf(std::uint32_t holderUid) {
    int found = 0;
    std::string name = KeyPressedPipeName(52, holderUid);
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
        found |= 1;
        CloseHandle(pipe);
    } else if (GetLastError() != ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "open of %s: error %u\n", name.c_str(), static_cast<unsigned>(GetLastError()));
        return 94;
    }
    HANDLE squat = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 255, 100,
                                    100, 10, nullptr);
    if (squat != INVALID_HANDLE_VALUE) {
        found |= 2;
        CloseHandle(squat);
    }
    CKeyPipeReader reader;
    if (reader.Open(52) == ERROR_SUCCESS) found |= 4;
    return found;
}

// Makes the keyboard reader's two card-monitor events first, open to everyone, and keeps them
// until `release` (bounded): a stranger who could fake card changes through them.
int MakeKbEvents(const std::string& ready, const std::string& release) {
    constexpr DWORD kEveryone = 0x131FFFFF;
    CAclList acl(kEveryone, kEveryone, TRUE);
    HANDLE changed = CreateEventA(acl.GetSecurityAttributes(), TRUE, FALSE, "XX_CTAPI_CARD_MON_KB");
    HANDLE status = CreateEventA(acl.GetSecurityAttributes(), TRUE, FALSE, "XX_CTAPI_CARD_MON_STAT_KB");
    if (changed == nullptr || status == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 96;
    HANDLE readyEvent = OpenNamed(ready), releaseEvent = OpenNamed(release);
    if (readyEvent == nullptr || releaseEvent == nullptr) return 91;
    SetEvent(readyEvent);
    const bool released = WaitForSingleObject(releaseEvent, kHoldLimitMs) == WAIT_OBJECT_0;
    // A fake card change on the way out: nobody may be listening.
    SetEvent(status);
    SetEvent(changed);
    CloseHandle(changed);
    CloseHandle(status);
    return released ? 0 : 92;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--as-uid") {
        uid_t uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 90;
        args.erase(args.begin(), args.begin() + 2);
    }
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    const std::string command = arg(0);
    const WORD ctn = static_cast<WORD>(std::atoi(arg(1).c_str()));
    if (command == "hold") return Hold(ctn, arg(2), arg(3), false);
    if (command == "hold-as-fake-service") return Hold(ctn, arg(2), arg(3), true);
    if (command == "open") return Open(ctn);
    if (command == "hold-data-mutex") return HoldDataMutex(arg(1));
    if (command == "make-kb-events") return MakeKbEvents(arg(1), arg(2));
    if (command == "read-keys-of")
        return ReadKeysOf(static_cast<std::uint32_t>(std::strtoul(arg(1).c_str(), nullptr, 10)));
    return 99;
}
