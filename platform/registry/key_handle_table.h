// The process's open registry keys behind their HKEY values. A value is a slot number with a
// reuse count, so a closed handle is refused instead of reaching whatever key took its slot.
// Handles belong to the process: any thread may use or close them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/store_connection.h"

namespace platform::registry {

struct OpenKey {
    std::shared_ptr<const std::string> file;  // the store the key lives in
    KeyRef key;
    REGSAM granted = 0;
    bool machine = false;  // under HKEY_LOCAL_MACHINE
};

class KeyHandleTable {
public:
    static KeyHandleTable& Instance();

    // nullptr when the table is full.
    HKEY Add(std::shared_ptr<const OpenKey> key);
    std::shared_ptr<const OpenKey> Get(HKEY handle);
    bool Remove(HKEY handle);

private:
    struct Slot {
        std::shared_ptr<const OpenKey> key;
        std::uint8_t reuse = 0;
    };
    bool Decode(HKEY handle, std::uint32_t& slot);

    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace platform::registry
