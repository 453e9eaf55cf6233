// Stand-in for the PIN-pad platform library: each handle is one reader link (serial port) to the
// reader; its card and key events reach the caller's callbacks on the link's thread. The firmware
// update writes the reader's module-store record (version, structure id, update time: the first
// three values) over a link of its own, so it needs the reader free. Handles are checked against
// the live ones: a stale or made-up handle gets an error, never a stray pointer.
#include "standins/padcore32/padcore32.h"

#include <memory>
#include <mutex>
#include <set>

#include "standins/platformlink/reader_link.h"

namespace {

struct Session {
    standin::ReaderLink link;
};

std::mutex g_mutex;
std::set<Session*> g_sessions;

bool Live(Session* session) {
    std::lock_guard guard(g_mutex);
    return g_sessions.count(session) != 0;
}

[[maybe_unused]] void PutLe32(standin::Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uintptr_t ctapiInit(const char* deviceName, void* context,
                                                                           PadcoreEventCallback onCardChange,
                                                                           PadcoreEventCallback onKey) {
    if (deviceName == nullptr) return 0;
    auto session = std::make_unique<Session>();
    auto card = [context, onCardChange](bool present) {
        if (onCardChange != nullptr) onCardChange(context, present ? 1 : 0);
    };
    auto key = [context, onKey](std::uint8_t code) {
        if (onKey != nullptr) onKey(context, code);
    };
    if (session->link.Open(deviceName, card, key) != standin::ReaderLink::OpenResult::kOk) return 0;
    std::lock_guard guard(g_mutex);
    g_sessions.insert(session.get());
    return reinterpret_cast<std::uintptr_t>(session.release());
}

extern "C" __attribute__((visibility("default"))) signed char ctapiData(std::uintptr_t handle, unsigned char* dad,
                                                                        unsigned char* sad, unsigned short lenc,
                                                                        const unsigned char* command,
                                                                        unsigned short* lenr, unsigned char* response) {
    auto* session = reinterpret_cast<Session*>(handle);
    if (!Live(session) || dad == nullptr || sad == nullptr || lenr == nullptr || command == nullptr || lenc == 0 ||
        (response == nullptr && *lenr > 0))
        return -1;
    std::uint8_t source = 0;
    standin::Bytes answer;
    const int result = session->link.Exchange(*dad, source, standin::Bytes(command, command + lenc), answer);
    if (result != 0) {
        *lenr = 0;
        return static_cast<signed char>(result);
    }
    if (answer.size() > *lenr) {
        *lenr = 0;
        return -11;  // the caller's buffer is too small
    }
    std::copy(answer.begin(), answer.end(), response);
    *lenr = static_cast<unsigned short>(answer.size());
    *dad = 2;
    *sad = source;
    return 0;
}

extern "C" __attribute__((visibility("default"))) void ctapiClose(std::uintptr_t handle) {
    auto* session = reinterpret_cast<Session*>(handle);
    {
        std::lock_guard guard(g_mutex);
        if (g_sessions.erase(session) == 0) return;
    }
    delete session;
}

#ifndef PADCORE_WITHOUT_UPDATE
extern "C" __attribute__((visibility("default"))) signed char kVppFirmwareUpdate(const char* deviceName,
                                                                                 std::uint32_t v1, std::uint32_t v2,
                                                                                 std::uint32_t v3, std::uint32_t,
                                                                                 std::uint32_t) {
    if (deviceName == nullptr) return 1;
    standin::ReaderLink link;
    const auto opened = link.Open(deviceName);
    if (opened == standin::ReaderLink::OpenResult::kBusy) return 2;
    if (opened != standin::ReaderLink::OpenResult::kOk) return 1;
    standin::Bytes command = {0xFF, 0xB1, 0x01, 0x00, 0x0C};
    PutLe32(command, v1);
    PutLe32(command, v2);
    PutLe32(command, v3);
    std::uint8_t source = 0;
    standin::Bytes answer;
    if (link.Exchange(1, source, command, answer) != 0) return 3;
    return answer == standin::Bytes{0x90, 0x00} ? 0 : 4;
}
#endif
