// Stand-in for the PIN-pad platform library: each handle is one reader link (serial port or the USB
// driver's raw channel) to the reader; its card and key events reach the caller's callbacks on the
// link's thread. The firmware update transfers a firmware file to the reader's firmware store over
// a link of its own, so it needs the reader free. Handles are checked against the live ones: a
// stale or made-up handle gets an error, never a stray pointer.
#include "standins/padcore32/padcore32.h"

#include <algorithm>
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
// The firmware file goes to the reader's firmware store in pieces, in order, over a link of its own
// (so the reader must be free); the reader checks the file's signature when it is whole and, taking
// it, restarts once the link is closed. The progress callback is called `steps` times in all, spread
// over the pieces.
extern "C" __attribute__((visibility("default"))) signed char kVppFirmwareUpdate(const char* deviceName,
                                                                                 std::intptr_t length,
                                                                                 std::intptr_t file,
                                                                                 std::intptr_t context,
                                                                                 std::intptr_t progress,
                                                                                 std::intptr_t steps) {
    constexpr std::size_t kPiece = 240;
    constexpr std::intptr_t kMostSteps = 100000;
    if (deviceName == nullptr || file == 0 || length <= 0 || length > 0x7FFFFFFF) return kPadcoreUpdateBadArguments;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file);
    const auto size = static_cast<std::size_t>(length);
    auto* callback = reinterpret_cast<PadcoreProgressCallback>(progress);
    const std::intptr_t totalSteps = callback == nullptr || steps < 0 ? 0 : std::min(steps, kMostSteps);

    standin::ReaderLink link;
    const auto opened = link.Open(deviceName);
    if (opened == standin::ReaderLink::OpenResult::kBusy) return kPadcoreUpdateBusy;
    if (opened != standin::ReaderLink::OpenResult::kOk) return kPadcoreUpdateNoReader;
    // One command to the terminal: its status word, or 0 when the link failed.
    auto send = [&link](const standin::Bytes& command) -> std::uint16_t {
        std::uint8_t source = 0;
        standin::Bytes answer;
        if (link.Exchange(1, source, command, answer) != 0 || answer.size() < 2) return 0;
        return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
    };
    auto failure = [](std::uint16_t sw) {
        return sw == 0 ? kPadcoreUpdateNoReader : sw == 0x6982 ? kPadcoreUpdateNotAuthentic : kPadcoreUpdateRefused;
    };

    standin::Bytes open = {0xFF, 0xB6, 0x00, 0x00, 0x04};
    PutLe32(open, static_cast<std::uint32_t>(size));
    if (const std::uint16_t sw = send(open); sw != 0x9000) return failure(sw);
    const std::size_t pieces = (size + kPiece - 1) / kPiece;
    std::intptr_t stepped = 0;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        const std::size_t offset = piece * kPiece;
        const std::size_t count = std::min(kPiece, size - offset);
        standin::Bytes command = {0xFF, 0xB7, 0x00, 0x00, static_cast<std::uint8_t>(count + 4)};
        PutLe32(command, static_cast<std::uint32_t>(offset));
        command.insert(command.end(), bytes + offset, bytes + offset + count);
        if (const std::uint16_t sw = send(command); sw != 0x9000) return failure(sw);
        // At most 100000 steps times some 9 million pieces: well inside 64 bits.
        const auto due = static_cast<std::intptr_t>(static_cast<std::int64_t>(totalSteps) *
                                                    static_cast<std::int64_t>(piece + 1) /
                                                    static_cast<std::int64_t>(pieces));
        for (; stepped < due; ++stepped) callback(reinterpret_cast<void*>(context));
    }
    const std::uint16_t sw = send({0xFF, 0xB8, 0x00, 0x00});
    return sw == 0x9000 ? kPadcoreUpdateOk : failure(sw);
}
#endif
