// Fuzz target for the smart-card resource manager's channel requests: the input is a script of
// messages, cut at "%%" lines (testing/fuzz/fuzz_input.h), each served as if it came on a channel
// of one of two processes (the first byte of a part picks it, the rest is the message). Handle
// values are those of a fixed seed, so the fuzzer can learn them from the comparisons it sees.
// Whatever comes, every message gets an answer that starts with its result, and once both processes
// are gone the manager holds nothing of theirs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/client/host/syshost_protocol.h"
#include "platform/kernel/io_manager.h"
#include "platform/registry/registry.h"
#include "platform/scard/reader_database.h"
#include "platform/scard/scard_protocol.h"
#include "syshost/scard_requests.h"
#include "syshost/scard_resource_manager.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

namespace {

struct World {
    std::unique_ptr<kernel::IoManager> io;
    World() {
        kernel::IoManager::Options options;
        options.log = [](const std::string&) {};
        io = std::make_unique<kernel::IoManager>(options);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The root is removed at exit; the world with its threads is left running until then.
    static testing_support::ScopedRoot root;
    static World* world = new World();
    // Each input starts from an empty reader database.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, scard::kCalaisReadersKey);
    syshost::ResourceManager manager(*world->io, [](const std::string&) {}, 1);
    // The first process's user administers the root; the second's does not.
    const syshost::ScardCaller callers[2] = {{1, 100, ::geteuid(), false}, {2, 200, ::geteuid() + 1, false}};
    manager.ProcessCame(1);
    manager.ProcessCame(2);
    for (const auto& part : fuzz_input::Split(data, size, 32)) {
        if (part.empty()) continue;
        const syshost::ScardCaller& caller = callers[static_cast<std::uint8_t>(part[0]) & 1];
        std::string message = part.substr(1);
        // A status wait runs as long as it is told: the script's waits are cut to a few milliseconds.
        if (message.size() >= 16 && message[0] == static_cast<char>(scard::ScardOp::GetStatusChange) &&
            message.compare(1, 3, std::string(3, '\0')) == 0)
            message.replace(12, 4, std::string("\x05\0\0\0", 4));
        syshost::MessageReader in(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
        syshost::MessageWriter reply = syshost::ServeScardRequest(manager, caller, in);
        FUZZ_CHECK(reply.Bytes().size() >= 8);
    }
    manager.ProcessGone(1);
    manager.ProcessGone(2);
    FUZZ_CHECK(manager.HeldBy(1) == 0 && manager.HeldBy(2) == 0);
    manager.Stop();
    return 0;
}
