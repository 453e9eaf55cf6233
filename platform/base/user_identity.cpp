#include "platform/base/user_identity.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <string>

#include "platform/base/root.h"

namespace platform {
namespace {

// -1 when no uid is stood in.
std::atomic<std::int64_t> g_simulatedUid{-1};

}  // namespace

std::uint32_t CurrentUserId() {
    std::int64_t simulated = g_simulatedUid.load(std::memory_order_relaxed);
    if (simulated >= 0) return static_cast<std::uint32_t>(simulated);
    return static_cast<std::uint32_t>(::geteuid());
}

void SetSimulatedUserId(std::optional<std::uint32_t> uid) {
    g_simulatedUid.store(uid ? static_cast<std::int64_t>(*uid) : -1, std::memory_order_relaxed);
}

bool IsPrivilegedUser(std::uint32_t uid) {
    if (uid == 0) return true;
    std::ifstream file(RootFolder() / "privileged_uids");
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
            size_t end = pos;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            // A word that is not a whole number names nobody.
            if (end > pos && (end == line.size() || std::isspace(static_cast<unsigned char>(line[end])))) {
                if (line.compare(pos, end - pos, std::to_string(uid)) == 0) return true;
            }
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            pos = end;
        }
    }
    return false;
}

}  // namespace platform
