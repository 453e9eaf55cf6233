// One of the processes of the registry race test: writes its own values under keys that every
// process writes to, reads them back, overwrites one shared value that must never be seen torn,
// and deletes and re-creates a scratch tree now and then. Ends with 0, or prints what went wrong
// and ends with 1. Arguments: the process's number and the number of rounds; or "--user-check
// <uid>": drops to that user and checks what a user may do in a store the machine's service made;
// or "--threads <number> <rounds>": one thread keeps reading while each round a new thread writes
// and reads back (each new thread opens its own connection beside the first one's); or "--once":
// opens the store, reads a value and ends, as a short-lived tool does; or "--reader <uid> <folder>":
// as that user reads a machine value, writes <folder>/read, and once <folder>/go exists reads it
// again through the same connection (the store's owner has attached and written meanwhile); or
// "--set-shm <value>": sets the value the reader reads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/registry/registry.h"
#include "platform/registry/scoped_key.h"

namespace {

int g_index = 0;

int Fail(const char* what, LONG rc, int round) {
    std::fprintf(stderr, "worker %d round %d: %s: error %ld\n", g_index, round, what, static_cast<long>(rc));
    return 1;
}

using platform::ScopedKey;

LONG Create(const std::string& path, ScopedKey& key) {
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
}

}  // namespace

// As an ordinary user: the user's own tree is writable, the machine's readable and not writable.
int UserCheck(const char* uidText) {
    const auto uid = static_cast<uid_t>(std::atoi(uidText));
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return Fail("drop to user", 0, 0);
    ScopedKey own;
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Mine", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, own.Out(), nullptr);
    const DWORD one = 1;
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExA(own.Get(), "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    if (rc != ERROR_SUCCESS) return Fail("write own tree", rc, 0);
    ScopedKey machine;
    rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\VARNOX", 0, KEY_READ, machine.Out());
    DWORD value = 0, size = sizeof value;
    if (rc == ERROR_SUCCESS)
        rc = RegQueryValueExA(machine.Get(), "Service", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                              &size);
    if (rc != ERROR_SUCCESS || value != 7) return Fail("read machine value", rc, 0);
    ScopedKey denied;
    rc = Create("Software\\VARNOX", denied);
    if (rc != ERROR_ACCESS_DENIED) return Fail("machine write not refused", rc, 0);
    return 0;
}

// Writes this process's value of the round under Software\Threads and reads it back; an error.
LONG WriteAndReadBack(int round) {
    ScopedKey key;
    LONG rc = Create("Software\\Threads", key);
    const std::string name = "t" + std::to_string(g_index) + "_" + std::to_string(round);
    const DWORD written = static_cast<DWORD>(round);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExA(key.Get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), 4);
    DWORD read = 0, size = 4;
    if (rc == ERROR_SUCCESS)
        rc = RegQueryValueExA(key.Get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size);
    if (rc == ERROR_SUCCESS && read != written) rc = ERROR_INVALID_DATA;
    return rc;
}

int Threads(int rounds) {
    if (LONG rc = WriteAndReadBack(-1); rc != ERROR_SUCCESS) return Fail("first write", rc, -1);
    std::atomic<bool> stop{false};
    std::atomic<LONG> readerError{ERROR_SUCCESS};
    std::thread reader([&] {
        while (!stop.load()) {
            ScopedKey key;
            LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Threads", 0, KEY_READ, key.Out());
            DWORD value = 0, size = 4;
            const std::string name = "t" + std::to_string(g_index) + "_-1";
            if (rc == ERROR_SUCCESS)
                rc = RegQueryValueExA(key.Get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                      &size);
            if (rc != ERROR_SUCCESS) {
                readerError = rc;
                return;
            }
        }
    });
    int failed = -1;
    LONG error = ERROR_SUCCESS;
    for (int round = 0; round < rounds && failed < 0 && readerError == ERROR_SUCCESS; ++round) {
        std::thread([&] {
            if (LONG rc = WriteAndReadBack(round); rc != ERROR_SUCCESS) {
                failed = round;
                error = rc;
            }
        }).join();
    }
    stop = true;
    reader.join();
    if (failed >= 0) return Fail("new thread's write", error, failed);
    if (readerError != ERROR_SUCCESS) return Fail("steady reader", readerError, 0);
    return 0;
}

int Once() {
    ScopedKey key;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Threads", 0, KEY_READ, key.Out());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail("open", rc, 0);
    return 0;
}

// As the store's owner: sets the machine value the reader reads.
int SetShm(DWORD value) {
    ScopedKey key;
    LONG rc = Create("Software\\Shm", key);
    if (rc == ERROR_SUCCESS) rc = RegSetValueExA(key.Get(), "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    return rc == ERROR_SUCCESS ? 0 : Fail("set", rc, 0);
}

int Reader(const char* uidText, const std::filesystem::path& folder) {
    const auto uid = static_cast<uid_t>(std::atoi(uidText));
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return Fail("drop to user", 0, 0);
    auto read = [](int round, DWORD expected) {
        ScopedKey key;
        LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shm", 0, KEY_READ, key.Out());
        DWORD value = 0, size = sizeof value;
        if (rc == ERROR_SUCCESS)
            rc = RegQueryValueExA(key.Get(), "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        if (rc != ERROR_SUCCESS) return Fail("read", rc, round);
        if (value != expected) return Fail("stale value", static_cast<LONG>(value), round);
        return 0;
    };
    if (int failed = read(0, 1)) return failed;
    std::ofstream(folder / "read") << "1\n";
    for (int waited = 0; !std::filesystem::exists(folder / "go"); ++waited) {
        if (waited > 60000) return Fail("no go", 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return read(1, 2);
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--reader") return Reader(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--set-shm") return SetShm(static_cast<DWORD>(std::atoi(argv[2])));
    if (argc == 3 && std::string(argv[1]) == "--user-check") return UserCheck(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "--once") return Once();
    if (argc == 4 && std::string(argv[1]) == "--threads") {
        g_index = std::atoi(argv[2]);
        return Threads(std::atoi(argv[3]));
    }
    if (argc != 3) return 2;
    g_index = std::atoi(argv[1]);
    const int rounds = std::atoi(argv[2]);
    for (int round = 0; round < rounds; ++round) {
        ScopedKey key;
        LONG rc = Create("Software\\Race\\K" + std::to_string(round % 4), key);
        if (rc != ERROR_SUCCESS) return Fail("create", rc, round);
        const std::string name = "p" + std::to_string(g_index) + "_" + std::to_string(round);
        const DWORD written = static_cast<DWORD>(round);
        rc =
            RegSetValueExA(key.Get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), 4);
        if (rc != ERROR_SUCCESS) return Fail("set", rc, round);
        DWORD read = 0, size = 4, type = 0;
        rc = RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
        if (rc != ERROR_SUCCESS || read != written || type != REG_DWORD) return Fail("read back", rc, round);

        // Everybody's shared value: four words that belong together.
        ScopedKey shared;
        rc = Create("Software\\Race", shared);
        if (rc != ERROR_SUCCESS) return Fail("create shared", rc, round);
        const DWORD mine[4] = {static_cast<DWORD>(g_index), written, ~static_cast<DWORD>(g_index), ~written};
        rc = RegSetValueExA(shared.Get(), "Shared", 0, REG_BINARY, reinterpret_cast<const BYTE*>(mine),
                            sizeof mine);
        if (rc != ERROR_SUCCESS) return Fail("set shared", rc, round);
        DWORD seen[4] = {};
        size = 0;
        rc = RegQueryValueExA(shared.Get(), "Shared", nullptr, &type, nullptr, &size);
        if (rc == ERROR_SUCCESS) {
            size = sizeof seen;
            rc = RegQueryValueExA(shared.Get(), "Shared", nullptr, &type, reinterpret_cast<BYTE*>(seen),
                                  &size);
        }
        if (rc != ERROR_SUCCESS || size != sizeof seen || seen[2] != ~seen[0] || seen[3] != ~seen[1])
            return Fail("shared value torn", rc, round);

        // A scratch tree that two processes each delete and re-create: handles may die under
        // each other's feet, but nothing else may go wrong.
        if (round % 5 == 0) {
            const std::string scratch = "Software\\Race\\Scratch" + std::to_string(g_index % 2);
            rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, scratch.c_str());
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_KEY_DELETED)
                return Fail("delete scratch", rc, round);
            ScopedKey tmp;
            rc = Create(scratch + "\\Deep", tmp);
            if (rc == ERROR_SUCCESS)
                rc = RegSetValueExA(tmp.Get(), "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), 4);
            if (rc != ERROR_SUCCESS && rc != ERROR_KEY_DELETED) return Fail("scratch", rc, round);
        }
    }
    return 0;
}
