// A helper program for the multi-process tests of the system host: each command does one thing with
// the objects of the root named by KAVIRA_ROOT and ends with 0, or with the Win32 error that
// stopped it. "--as-uid <n>" first drops to another user (the tests run it so only as root).
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <setjmp.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/devices/device_protocol.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/host/host_life.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/unix_message.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/handle_table.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/registry/registry.h"

namespace {

int Fail() {
    DWORD error = GetLastError() % 256;
    return error == 0 ? 1 : static_cast<int>(error);
}

[[noreturn]] void SleepForEver() {
    for (;;) ::pause();
}

int EchoEvents(const char* ping, const char* pong, int rounds) {
    HANDLE in = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, ping);
    HANDLE out = OpenEventA(EVENT_MODIFY_STATE, FALSE, pong);
    if (in == nullptr || out == nullptr) return Fail();
    for (int i = 0; i < rounds; ++i) {
        if (WaitForSingleObject(in, 10000) != WAIT_OBJECT_0) return 2;
        SetEvent(out);
    }
    return 0;
}

// Waits for the named event or an unnamed one of its own (set by a thread after a while); tells which
// by its exit code: 10 + index.
int WaitAny(const char* name) {
    HANDLE named = OpenEventA(SYNCHRONIZE, FALSE, name);
    HANDLE unnamed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (named == nullptr || unnamed == nullptr) return Fail();
    HANDLE both[] = {named, unnamed};
    DWORD result = WaitForMultipleObjects(2, both, FALSE, 10000);
    return result == WAIT_TIMEOUT ? 3 : 10 + static_cast<int>(result);
}

int HoldMutex(const char* name, const char* ready) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (mutex == nullptr || readyEvent == nullptr) return Fail();
    if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 2;
    SetEvent(readyEvent);
    SleepForEver();
}

int OpenEvent(const char* name) { return OpenEventA(SYNCHRONIZE, FALSE, name) != nullptr ? 0 : Fail(); }

int OpenMapping(const char* name) {
    return OpenFileMappingA(FILE_MAP_READ, FALSE, name) != nullptr ? 0 : Fail();
}

int HoldObjects(const char* prefix, int count, const char* ready) {
    for (int i = 0; i < count; ++i) {
        std::string base = std::string(prefix) + std::to_string(i);
        if (CreateEventA(nullptr, TRUE, FALSE, (base + "_e").c_str()) == nullptr) return Fail();
        if (CreateMutexA(nullptr, TRUE, (base + "_m").c_str()) == nullptr) return Fail();
        HANDLE mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, (base + "_f").c_str());
        if (mapping == nullptr || MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) == nullptr) return Fail();
    }
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (readyEvent == nullptr) return Fail();
    SetEvent(readyEvent);
    SleepForEver();
}

// Opens a pipe as the prompt program does: busy twice in a row ends the attempts.
HANDLE OpenPipe(const char* name, DWORD access) {
    for (int tries = 3; tries >= 0; --tries) {
        HANDLE pipe = CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        if (GetLastError() == ERROR_PIPE_BUSY) {
            --tries;
            WaitNamedPipeA(name, 1000);
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Reads until the pipe breaks; 0 when exactly `expected` bytes of the pattern i % 251 came.
int PipeReadAll(const char* name, int expected) {
    HANDLE pipe = OpenPipe(name, GENERIC_READ);
    if (pipe == INVALID_HANDLE_VALUE) return Fail();
    int count = 0;
    unsigned char buffer[977];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
        for (DWORD i = 0; i < got; ++i, ++count)
            if (buffer[i] != count % 251) return 4;
    }
    if (GetLastError() != ERROR_BROKEN_PIPE) return 5;
    return count == expected ? 0 : 3;
}

int PipeHold(const char* name) {
    if (OpenPipe(name, GENERIC_READ | GENERIC_WRITE) == INVALID_HANDLE_VALUE) return Fail();
    SleepForEver();
}

// Writes the id of the root's host (starting it when none runs) into the file.
int HostPid(const char* file) {
    std::uint32_t pid = platform::client::HostProcessId();
    if (pid == 0) return Fail();
    FILE* out = std::fopen(file, "w");
    if (out == nullptr) return 2;
    std::fprintf(out, "%u\n", pid);
    std::fclose(out);
    return 0;
}

int WriteMapping(const char* name, const char* text) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (mapping == nullptr) return Fail();
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (view == nullptr) return Fail();
    std::strcpy(view, text);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}

// Writes the ids of the root's processes that the host shows this user into the file, one a line
// (written whole under another name first); with "hold", then stays connected until killed.
int Processes(const char* file, bool hold) {
    const auto pids = platform::ProcessesOfCurrentRoot();
    if (!pids) return Fail();
    const std::string part = std::string(file) + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    if (out == nullptr) return 2;
    for (DWORD pid : *pids) std::fprintf(out, "%lu\n", static_cast<unsigned long>(pid));
    if (std::fclose(out) != 0 || std::rename(part.c_str(), file) != 0) return 3;
    if (hold) SleepForEver();
    return 0;
}

// Asks the root's host to stop: 0 when none runs any more.
// Comes and goes for `ms` milliseconds as short-lived programs do: makes an object (which connects to
// the root's host, starting one when none runs), lets go of the connection, pauses up to `pauseMs` and
// comes again, while the host ends for idleness between the visits. Writes "<visits> <failures> <last error>".
int ComeAndGo(int ms, int pauseMs, const char* file) {
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pause(0, pauseMs);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    unsigned visits = 0, failures = 0;
    DWORD lastError = 0;
    while (std::chrono::steady_clock::now() < end) {
        ++visits;
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            ++failures;
            lastError = GetLastError();
        } else {
            CloseHandle(event);
        }
        platform::client::DisconnectHost();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    FILE* out = std::fopen(file, "w");
    if (out == nullptr) return 2;
    std::fprintf(out, "%u %u %u\n", visits, failures, static_cast<unsigned>(lastError));
    std::fclose(out);
    return 0;
}

int StopTheHost() { return syshost::StopHost(platform::RootFolder(), 1000) ? 0 : 1; }

// Plays another user who took the host's places in a shared root before its owner: lock files of
// its own, held, and a socket of its own that listens (with `socketOnly`, the socket alone; with
// `lockOnly`, the host's lock alone); then says so with the file "squatted" and sleeps.
int Squat(bool socketOnly, bool lockOnly = false) {
    const auto root = platform::RootFolder();
    for (const auto& path : {syshost::LockPath(root), syshost::StartLockPath(root)}) {
        if (socketOnly || (lockOnly && path != syshost::LockPath(root))) break;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
    }
    platform::UniqueFd listener = lockOnly ? platform::UniqueFd() : syshost::ListenSeqpacket(syshost::SocketPath(root));
    if (!listener && !lockOnly) return 3;
    if (!platform::UniqueFd(::open((root / "squatted").c_str(), O_WRONLY | O_CREAT, 0644))) return 4;
    SleepForEver();
}

// 0 when the file could be removed (or renamed to `to`), else the errno.
int TryRemove(const char* from, const char* to) {
    int rc = *to != '\0' ? ::rename(from, to) : ::unlink(from);
    return rc == 0 ? 0 : errno;
}

// Tells the test that the helper holds its handles and is about to block: the file ready.<pid>.
void SayReady() {
    std::string file = (platform::RootFolder() / ("ready." + std::to_string(::getpid()))).string();
    platform::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

// Blocks on the event until its host dies: the wait must fail with ERROR_INVALID_HANDLE, and so must
// a later call on the same handle.
int WaitEventUntilHostDies(const char* name) {
    HANDLE event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
    if (event == nullptr) return Fail();
    SayReady();
    if (WaitForSingleObject(event, INFINITE) != WAIT_FAILED) return 2;
    int error = Fail();
    if (SetEvent(event) || GetLastError() != ERROR_INVALID_HANDLE) return 50;
    return error;
}

int WaitMutex(const char* name) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex == nullptr) return Fail();
    SayReady();
    return WaitForSingleObject(mutex, INFINITE) == WAIT_FAILED ? Fail() : 2;
}

HANDLE MakePipe(const char* name) {
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
}

// Waits for a client that never comes.
int PipeConnect(const char* name) {
    HANDLE server = MakePipe(name);
    if (server == INVALID_HANDLE_VALUE) return Fail();
    SayReady();
    return ConnectNamedPipe(server, nullptr) ? 2 : Fail();
}

// Connects a client of its own and reads what it never writes.
int PipeReadOwn(const char* name) {
    HANDLE server = MakePipe(name);
    if (server == INVALID_HANDLE_VALUE) return Fail();
    HANDLE client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) return Fail();
    SayReady();
    char byte;
    DWORD got = 0;
    if (ReadFile(server, &byte, 1, &got, nullptr)) return 2;
    int error = Fail();
    // The ends the host paired are dead with it, whichever direction is tried next.
    DWORD done = 0;
    if (WriteFile(server, "x", 1, &done, nullptr) || GetLastError() != ERROR_INVALID_HANDLE) return 51;
    if (WriteFile(client, "x", 1, &done, nullptr) || GetLastError() != ERROR_INVALID_HANDLE) return 52;
    return error;
}

// Holds an event, a mutex it owns and a pipe whose ends it holds itself, says so, and waits (for the
// file "go") without any call that would notice the host's end; then every call on them must fail
// with ERROR_INVALID_HANDLE: 0 when they did, else the number of the first that did not.
int UseAfterHostDies(const char* name) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    HANDLE server = MakePipe(name);
    HANDLE client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (event == nullptr || mutex == nullptr || server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE)
        return Fail();
    SayReady();
    const auto go = platform::RootFolder() / "go";
    for (int i = 0; i < 2000 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    char byte = 0;
    DWORD done = 0;
    auto dead = [](bool failed) { return failed && GetLastError() == ERROR_INVALID_HANDLE; };
    const bool calls[] = {
        dead(!SetEvent(event)),
        dead(!ResetEvent(event)),
        dead(WaitForSingleObject(event, 0) == WAIT_FAILED),
        dead(!ReleaseMutex(mutex)),
        dead(WaitForSingleObject(mutex, 0) == WAIT_FAILED),
        dead(!WriteFile(client, &byte, 1, &done, nullptr)),
        dead(!ReadFile(server, &byte, 1, &done, nullptr)),
        dead(!PeekNamedPipe(client, nullptr, 0, nullptr, nullptr, nullptr)),
    };
    for (std::size_t i = 0; i < std::size(calls); ++i)
        if (!calls[i]) return 60 + static_cast<int>(i);
    return 0;
}

HKEY Hive(const std::string& name) {
    if (name == "HKLM") return HKEY_LOCAL_MACHINE;
    return name == "HKCR" ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
}

// Sets a string value (the key made when missing); the registry's error.
int RegSet(const char* hive, const char* key, const char* name, const char* data) {
    HKEY handle = nullptr;
    LSTATUS rc = RegCreateKeyExA(Hive(hive), key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc % 256);
    rc = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                        static_cast<DWORD>(std::strlen(data) + 1));
    RegCloseKey(handle);
    return static_cast<int>(rc % 256);
}

// 0 when the value holds `expected`, 3 when it holds something else, else the registry's error.
int RegGet(const char* hive, const char* key, const char* name, const char* expected) {
    HKEY handle = nullptr;
    LSTATUS rc = RegOpenKeyExA(Hive(hive), key, 0, KEY_READ, &handle);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc % 256);
    char data[256] = {};
    DWORD size = sizeof data - 1;
    rc = RegQueryValueExA(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc % 256);
    return std::strcmp(data, expected) == 0 ? 0 : 3;
}

// Reads a missing machine key again and again until `stopFile` exists (a minute at most): 0 when every
// answer was "not found", else the first other answer. `readyFile` is made after the first read.
int RegPoll(const char* stopFile, const char* readyFile) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool first = true; std::chrono::steady_clock::now() < end; first = false) {
        HKEY handle = nullptr;
        const LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Polled", 0, KEY_READ, &handle);
        if (rc == ERROR_SUCCESS) RegCloseKey(handle);
        if (rc != ERROR_FILE_NOT_FOUND) return static_cast<int>(rc == ERROR_SUCCESS ? 98 : rc % 256);
        if (FILE* ready = first ? std::fopen(readyFile, "w") : nullptr; ready != nullptr) std::fclose(ready);
        if (::access(stopFile, F_OK) == 0) return 0;
    }
    return 97;
}

// Writes a binary value of `size` bytes into the user's own hive and reads it back: 0 when it came back
// whole, 3 when it differs, else the registry's error.
int RegSetBig(const char* name, int size) {
    std::vector<BYTE> data(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + i / 251);
    HKEY handle = nullptr;
    LSTATUS rc =
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Big", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc % 256);
    rc = RegSetValueExA(handle, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    std::vector<BYTE> back(data.size() + 16);
    DWORD length = static_cast<DWORD>(back.size());
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExA(handle, name, nullptr, nullptr, back.data(), &length);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc % 256);
    back.resize(length);
    return back == data ? 0 : 3;
}

// 0 when the file can be opened for writing, else the errno.
int TryWrite(const char* file) {
    platform::UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
    return fd ? 0 : errno;
}

int OpenEventToModify(const char* name) {
    return OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name) != nullptr ? 0 : Fail();
}

// Opens the mapping to read, then tries every memory file of this process for writing: 0 when none
// could be opened so, 4 when one could.
int ReopenMapping(const char* name) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (mapping == nullptr) return Fail();
    if (OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name) != nullptr) return 3;
    for (int fd = 0; fd < 1024; ++fd) {
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[256] = {};
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::strstr(target, "memfd:") == nullptr)
            continue;
        if (platform::UniqueFd(::open(link.c_str(), O_RDWR | O_CLOEXEC))) return 4;
    }
    return 0;
}

sigjmp_buf g_faulted;

// Stores the value into the word of a shared object; false when the memory refused the write.
bool WriteStateWord(HANDLE handle, std::uint32_t value) {
    using namespace platform::client;
    SyncDescriptor sync = HandleTable::Instance().Sync(handle);
    syshost::ObjectSlot* slot = SlotAt(sync.table, sync.slot);
    if (slot == nullptr) return false;
    struct sigaction action {}, old {};
    action.sa_handler = [](int) { siglongjmp(g_faulted, 1); };
    ::sigaction(SIGSEGV, &action, &old);
    bool written = false;
    if (sigsetjmp(g_faulted, 1) == 0) {
        slot->word.store(value);
        written = true;
    }
    ::sigaction(SIGSEGV, &old, nullptr);
    return written;
}

// With wait rights only, clears the owner word of a held mutex and sets an event through the memory
// they share; 0 when neither write reached the memory and the API refused as well.
int Tamper(const char* mutexName, const char* eventName) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, mutexName);
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, eventName);
    if (mutex == nullptr || event == nullptr) return Fail();
    if (WaitForSingleObject(mutex, 0) != WAIT_TIMEOUT) return 3;
    if (WriteStateWord(mutex, 0)) return 4;
    if (WriteStateWord(event, syshost::kEventSignaled)) return 5;
    if (WaitForSingleObject(mutex, 0) != WAIT_TIMEOUT) return 6;
    if (SetEvent(event)) return 7;
    return 0;
}

// With wait rights only on another user's event, turns on its sleepers with futex calls on the event's
// word and on the host's life word, both of which it may read, until the file "stop" appears in the
// root: "requeue" moves them onto a word of its own (again and again, so that a sleeper that comes
// back is moved once more), "wake" wakes them without end; "requeue-counts" and "wake-counts" do the
// same to the event's wake count that it reaches (the one in the table) as well. Once it has begun
// it sets the event `ready`; 0 when it ran (it prints how many sleepers its requeues moved).
int FutexAttack(const char* name, const char* how, const char* ready) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (event == nullptr || readyEvent == nullptr) return Fail();
    const platform::client::SyncDescriptor sync = platform::client::HandleTable::Instance().Sync(event);
    syshost::ObjectSlot* slot = platform::client::SlotAt(sync.table, sync.slot);
    const std::uint32_t* life = platform::client::g_hostLife.load();
    if (slot == nullptr || life == nullptr) return 3;
    std::vector<std::uint32_t*> words{reinterpret_cast<std::uint32_t*>(&slot->word), const_cast<std::uint32_t*>(life)};
    const std::string_view kind(how);
    if (kind.ends_with("-counts")) words.push_back(reinterpret_cast<std::uint32_t*>(&slot->readerWakes));
    static std::uint32_t mine = 0;
    const bool requeue = kind.starts_with("requeue");
    const auto stop = platform::RootFolder() / "stop";
    long moved = 0;
    for (unsigned round = 0;; ++round) {
        if (round == 1 && !SetEvent(readyEvent)) return Fail();
        if ((round & 1023) == 0 && ::access(stop.c_str(), F_OK) == 0) break;
        for (std::uint32_t* word : words) {
            if (requeue) {
                const long rc = ::syscall(SYS_futex, word, FUTEX_CMP_REQUEUE, 0, reinterpret_cast<void*>(INT_MAX),
                                          &mine, __atomic_load_n(word, __ATOMIC_SEQ_CST));
                if (rc > 0) moved += rc;
            } else {
                ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
            }
        }
        if (requeue) ::usleep(200);
    }
    // Sleepers of the event's own user sleep where this process cannot reach them: nothing to move.
    std::printf("moved %ld\n", moved);
    return 0;
}

// Waits for the named event (set by the test as it kills the host) pinned to one processor with the
// least priority, so that it runs late after its wake: 0 when the wait ended, by the set or the
// host's end, 2 when it did not.
int WaitEventLate(const char* name, const char* processor) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (event == nullptr) return Fail();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::atoi(processor), &one);
    const sched_param none{};
    if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::sched_setscheduler(0, SCHED_IDLE, &none) != 0) return 4;
    SayReady();
    const DWORD result = WaitForSingleObject(event, 20000);
    return result == WAIT_OBJECT_0 || (result == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE) ? 0 : 2;
}

// Takes the mutex of another user as a thread that ends holding it, then again (abandoned), twice
// (counted), releases once and ends holding it: 0 when each step gave what Windows gives.
int TakeMutex(const char* name) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex == nullptr) return Fail();
    DWORD first = WAIT_FAILED;
    std::thread([&] { first = WaitForSingleObject(mutex, 20000); }).join();
    if (first != WAIT_OBJECT_0) return 3;
    if (WaitForSingleObject(mutex, 20000) != WAIT_ABANDONED_0) return 4;
    if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return 5;
    if (!ReleaseMutex(mutex)) return Fail();
    return 0;
}

// Waits for an auto-reset event of another user after setting that user's `ready` event: 0 when it
// came, and was taken.
int WaitAuto(const char* name, const char* ready) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (event == nullptr || readyEvent == nullptr || !SetEvent(readyEvent)) return Fail();
    if (WaitForSingleObject(event, 20000) != WAIT_OBJECT_0) return 3;
    return WaitForSingleObject(event, 0) == WAIT_TIMEOUT ? 0 : 4;
}

// A connection to the root's host that the host greeted; an empty one when the host closed it.
platform::UniqueFd GreetedConnection() {
    platform::UniqueFd fd = syshost::ConnectOrStart(platform::RootFolder());
    if (!fd) return fd;
    timeval limit{20, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    syshost::MessageWriter hello(syshost::Request::Hello);
    hello.PutU32(syshost::kProtocolVersion).PutU32(0).PutU32(static_cast<std::uint32_t>(syshost::Role::Control));
    syshost::ReceivedMessage answer;
    if (!syshost::SendMessage(fd.Get(), hello.Bytes()) ||
        syshost::ReceiveMessage(fd.Get(), answer) != syshost::ReceiveResult::Ok)
        return {};
    return fd;
}

// Opens connections until the host closes one, then sets `ready` and holds them; 4 when the host
// never refused.
int HogConnections(const char* ready) {
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (readyEvent == nullptr) return Fail();
    std::vector<platform::UniqueFd> held;
    for (int i = 0; i < 500; ++i) {
        platform::UniqueFd fd = GreetedConnection();
        if (!fd) {
            if (!SetEvent(readyEvent)) return Fail();
            SleepForEver();
        }
        held.push_back(std::move(fd));
    }
    return 4;
}

// Connects `count` times and sends a request before the hello on each connection, each time until
// the host closed it (so that the host has read every one when this ends); 2 when it answered one.
int BeforeHello(int count) {
    for (int i = 0; i < count; ++i) {
        platform::UniqueFd fd = syshost::ConnectOrStart(platform::RootFolder());
        if (!fd) return Fail();
        timeval limit{20, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        syshost::MessageWriter info(syshost::Request::Info);
        syshost::ReceivedMessage answer;
        if (!syshost::SendMessage(fd.Get(), info.Bytes())) return 1;
        if (syshost::ReceiveMessage(fd.Get(), answer) != syshost::ReceiveResult::Closed) return 2;
    }
    return 0;
}

// For `seconds`, connects, says hello, makes an event and closes the connection again and again (each
// connection a process to the host, which closes its handle when it goes); 0 when every round did.
int HelloOpenClose(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) return Fail();
        platform::client::DisconnectHost();
    }
    return 0;
}

// For `seconds`, uses the root as a program does, a few times a second: reads a key of the registry
// on a thread of its own (which opens the store anew), makes and closes an event; failures (the root
// gone) are let pass. 0 at the end.
int UseRoot(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::thread([] {
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
        }).join();
        if (HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr)) CloseHandle(event);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Starts the root's host with at most `count` descriptors (the host inherits the limit).
int StartHostLimited(int count) {
    rlimit files{static_cast<rlim_t>(count), static_cast<rlim_t>(count)};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return errno;
    return syshost::HostRunning(platform::RootFolder()) ? 3 : (HostPid("/dev/null") == 0 ? 0 : Fail());
}

// Hands the host one more channel of this process (a smart-card or a device channel), its end kept
// open for the life of the process; false with the host's refusal as the last error.
bool OpenChannel(bool scard) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    syshost::MessageWriter request(scard ? syshost::Request::OpenScardChannel : syshost::Request::OpenDeviceChannel);
    if (!scard) request.PutU32(static_cast<std::uint32_t>(syshost::DeviceChannelKind::Calls));
    platform::client::HostReply reply;
    bool sent = platform::client::CallHost(request, reply, {pair[1]});
    ::close(pair[1]);
    if (sent && reply.error == ERROR_SUCCESS) return true;
    ::close(pair[0]);
    if (sent) SetLastError(reply.error);
    return false;
}

// Makes objects until the host refuses: the error (as exit code), or 2 when `count` were made. The
// channel kinds, given an event's name, set it once all are made and hold them until killed.
int Fill(const char* kind, int count, const char* name) {
    const bool scard = std::strcmp(kind, "scard-channels") == 0;
    if (scard || std::strcmp(kind, "device-channels") == 0) {
        for (int i = 0; i < count; ++i)
            if (!OpenChannel(scard)) return Fail();
        if (std::strcmp(name, "-") == 0) return 2;
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        if (ready == nullptr || !SetEvent(ready)) return Fail();
        SleepForEver();
    }
    for (int i = 0; i < count; ++i) {
        bool made = false;
        std::string own = std::string(name) + std::to_string(i);
        if (std::strcmp(kind, "events") == 0)
            made = CreateEventA(nullptr, TRUE, FALSE, nullptr) != nullptr;
        else if (std::strcmp(kind, "mappings") == 0)
            made = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr) !=
                   nullptr;
        else
            made = OpenEventA(SYNCHRONIZE, FALSE, name) != nullptr;
        if (!made) return Fail();
    }
    return 2;
}

// Random work on a few shared named objects; every mutex taken is released again, every handle closed.
int Stress(const char* prefix, int iterations, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<HANDLE> open;
    for (int i = 0; i < iterations; ++i) {
        std::string name = std::string(prefix) + std::to_string(random() % 8);
        switch (random() % 4) {
            case 0: {
                HANDLE e = CreateEventA(nullptr, FALSE, FALSE, (name + "_e").c_str());
                if (e == nullptr) return Fail();
                SetEvent(e);
                WaitForSingleObject(e, 0);
                open.push_back(e);
                break;
            }
            case 1: {
                HANDLE m = CreateMutexA(nullptr, FALSE, (name + "_m").c_str());
                if (m == nullptr) return Fail();
                DWORD result = WaitForSingleObject(m, 5000);
                if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED_0) return 4;
                if (!ReleaseMutex(m)) return Fail();
                open.push_back(m);
                break;
            }
            case 2: {
                HANDLE f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536,
                                              (name + "_f").c_str());
                if (f == nullptr) return Fail();
                auto* view = static_cast<std::atomic<int>*>(MapViewOfFile(f, FILE_MAP_WRITE, 0, 0, 4096));
                if (view == nullptr) return Fail();
                view->fetch_add(1);
                UnmapViewOfFile(view);
                open.push_back(f);
                break;
            }
            default:
                if (!open.empty()) {
                    std::size_t index = random() % open.size();
                    if (!CloseHandle(open[index])) return Fail();
                    open.erase(open.begin() + static_cast<long>(index));
                }
        }
    }
    for (HANDLE h : open) CloseHandle(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--as-uid") {
        uid_t uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 90;
        args.erase(args.begin(), args.begin() + 2);
    }
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i].c_str() : ""; };
    std::string command = arg(0);
    if (command == "echo-events") return EchoEvents(arg(1), arg(2), std::atoi(arg(3)));
    if (command == "wait-any") return WaitAny(arg(1));
    if (command == "hold-mutex") return HoldMutex(arg(1), arg(2));
    if (command == "open-event") return OpenEvent(arg(1));
    if (command == "open-mapping") return OpenMapping(arg(1));
    if (command == "hold-objects") return HoldObjects(arg(1), std::atoi(arg(2)), arg(3));
    if (command == "write-mapping") return WriteMapping(arg(1), arg(2));
    if (command == "stress")
        return Stress(arg(1), std::atoi(arg(2)), static_cast<unsigned>(std::atoi(arg(3))));
    if (command == "pipe-read-all") return PipeReadAll(arg(1), std::atoi(arg(2)));
    if (command == "pipe-hold") return PipeHold(arg(1));
    if (command == "host-pid") return HostPid(arg(1));
    if (command == "processes") return Processes(arg(1), std::strcmp(arg(2), "hold") == 0);
    if (command == "stop-host") return StopTheHost();
    if (command == "come-and-go") return ComeAndGo(std::atoi(arg(1)), std::atoi(arg(2)), arg(3));
    if (command == "open-event-modify") return OpenEventToModify(arg(1));
    if (command == "reopen-mapping") return ReopenMapping(arg(1));
    if (command == "fill") return Fill(arg(1), std::atoi(arg(2)), arg(3));
    if (command == "reg-set") return RegSet(arg(1), arg(2), arg(3), arg(4));
    if (command == "reg-get") return RegGet(arg(1), arg(2), arg(3), arg(4));
    if (command == "reg-poll") return RegPoll(arg(1), arg(2));
    if (command == "try-write") return TryWrite(arg(1));
    if (command == "squat") return Squat(false);
    if (command == "squat-socket") return Squat(true);
    if (command == "squat-lock") return Squat(false, true);
    if (command == "try-remove") return TryRemove(arg(1), arg(2));
    if (command == "use-after-host-dies") return UseAfterHostDies(arg(1));
    if (command == "wait-event-host-dies") return WaitEventUntilHostDies(arg(1));
    if (command == "wait-mutex") return WaitMutex(arg(1));
    if (command == "pipe-connect") return PipeConnect(arg(1));
    if (command == "pipe-read-own") return PipeReadOwn(arg(1));
    if (command == "tamper") return Tamper(arg(1), arg(2));
    if (command == "reg-set-big") return RegSetBig(arg(1), std::atoi(arg(2)));
    if (command == "hog-connections") return HogConnections(arg(1));
    if (command == "before-hello") return BeforeHello(std::atoi(arg(1)));
    if (command == "hello-open-close") return HelloOpenClose(std::atoi(arg(1)));
    if (command == "use-root") return UseRoot(std::atoi(arg(1)));
    if (command == "start-host-limited") return StartHostLimited(std::atoi(arg(1)));
    if (command == "take-mutex") return TakeMutex(arg(1));
    if (command == "futex-attack") return FutexAttack(arg(1), arg(2), arg(3));
    if (command == "wait-event-late") return WaitEventLate(arg(1), arg(2));
    if (command == "wait-auto") return WaitAuto(arg(1), arg(2));
    if (command == "exit") return std::atoi(arg(1));
    if (command == "sleep") SleepForEver();
    std::fprintf(stderr, "syshost_test_helper: unknown command %s\n", command.c_str());
    return 99;
}
