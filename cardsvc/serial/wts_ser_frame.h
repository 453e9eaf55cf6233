// WtsSerFrame: the frame of the virtual serial channel (magic 13 43 34 12, 2-byte big-endian body
// length, a TLV body), the request it carries and the answer frame; and the handling of one request
// block as the channel's executor does it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/system/debug_output.h"
#include "platform/base/win_types.h"

inline constexpr std::uint8_t kWtsSerMagic[4] = {0x13, 0x43, 0x34, 0x12};
inline constexpr size_t kWtsSerHeadLength = 6;
inline constexpr std::uint8_t kWtsTagFrame = 0x10;
inline constexpr std::uint8_t kWtsTagName = 0x20;
inline constexpr std::uint8_t kWtsTagText = 0x21;
inline constexpr std::uint8_t kWtsTagResult = 0x22;
// The result an answer gets when its text does not fit a frame.
inline constexpr DWORD kWtsAnswerTooLong = 1064;

enum class WtsFrameStatus {
    kOk,
    kShort,         // fewer than 6 bytes
    kBadMagic,
    kLengthError,   // the bytes after the head are not the body length
    kNoFrameItem,   // "Data error (0)"
    kNoName,        // "Data error (1)"
    kNoText,        // "Data error (2)"
};

struct WtsSerRequest {
    std::string name;
    std::string text;
};

// The body length a head announces (the head has at least 6 bytes).
size_t WtsSerBodyLength(std::span<const std::uint8_t> head);
// Whether the block starts with the magic.
bool HasWtsSerMagic(std::span<const std::uint8_t> block);

// The first item with `tag` in a TLV list (lengths: one byte up to 127, 0x81 + one byte, 0x82 +
// two bytes high byte first); a malformed item ends the list.
std::optional<std::span<const std::uint8_t>> FindTlvItem(std::span<const std::uint8_t> list, std::uint8_t tag);

// Parses a whole request block (head and body).
WtsFrameStatus ParseWtsSerRequest(std::span<const std::uint8_t> block, WtsSerRequest& request);

// The answer frame. A body longer than the 2-byte length can say is not cut: the answer carries
// result 1064 and an empty text instead.
std::vector<std::uint8_t> BuildWtsSerAnswer(DWORD result, const std::string& text);

// What runs a control request (the service's control-request dispatcher).
class IControlRequestDispatcher {
public:
    virtual ~IControlRequestDispatcher() = default;
    virtual DWORD Dispatch(const std::string& name, std::string& text) = 0;
};

// One request block as the channel's executor handles it: logged, parsed, dispatched and answered.
// No answer (nothing) for a block that is refused or whose dispatch threw.
std::optional<std::vector<std::uint8_t>> AnswerWtsSerRequest(std::span<const std::uint8_t> block,
                                                            IControlRequestDispatcher& dispatcher,
                                                            CDebugOutput& debug);
