// The virtual serial channel's frames: parsing a request, building an answer, and the executor's
// handling of one request block.
#include "cardsvc/serial/wts_ser_frame.h"

#include <cstring>
#include <exception>

namespace {

// The largest length that two bytes can hold, both in the frame's head and in an item with the
// 0x82 form.
constexpr size_t kMaxBody = 0xFFFF;

// Appends one item with the shortest length form: 5 bytes get 05, 200 get 81 C8, 300 get 82 01 2C.
// The value must not exceed kMaxBody, as higher length bits would be lost; BuildWtsSerAnswer
// checks that before it calls.
void PutTlv(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
    out.push_back(tag);
    const size_t n = value.size();
    if (n <= 127) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 255) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
}

// A value as text: up to its first zero byte or its end.
std::string AsText(std::span<const std::uint8_t> value) {
    const auto* begin = reinterpret_cast<const char*>(value.data());
    // The value is a slice of the block with no zero byte of its own at the end, so the search is
    // bounded by its size.
    return std::string(begin, strnlen(begin, value.size()));
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace

// Reads bytes 4 and 5 without a size check: 01 2C gives 300. The reader calls it after a full head
// has come, the parser and the executor after blocks under 6 bytes are ruled out.
size_t WtsSerBodyLength(std::span<const std::uint8_t> head) { return size_t{head[4]} * 256 + head[5]; }

bool HasWtsSerMagic(std::span<const std::uint8_t> block) {
    return block.size() >= 4 && std::memcmp(block.data(), kWtsSerMagic, 4) == 0;
}

// Searches one level only; items inside an item need another call on the returned value. The
// result is a view into the list, valid only as long as those bytes are.
std::optional<std::span<const std::uint8_t>> FindTlvItem(std::span<const std::uint8_t> list, std::uint8_t tag) {
    size_t pos = 0;
    // pos never passes the end of the list, so the subtraction cannot wrap. A single byte left
    // over ends the search.
    while (list.size() - pos >= 2) {
        const std::uint8_t itemTag = list[pos];
        size_t length = list[pos + 1];
        size_t head = 2;
        if (length == 0x81 || length == 0x82) {
            const size_t bytes = length - 0x80;
            // The length bytes must be there before they are read below.
            if (list.size() - pos < 2 + bytes) return std::nullopt;
            length = bytes == 1 ? list[pos + 2] : size_t{list[pos + 2]} * 256 + list[pos + 3];
            head += bytes;
        } else if (length > 127) {
            // 0x80 and everything from 0x83 up has no meaning here, and without a length the next
            // item cannot be found.
            return std::nullopt;
        }
        // Compared by subtracting, with pos + head already known to lie within the list. For 20 09
        // and three more bytes, 3 < 9 ends the search.
        if (list.size() - pos - head < length) return std::nullopt;
        // Comes after the bounds check, so an item that runs past the list is not returned even
        // when its tag matches.
        if (itemTag == tag) return list.subspan(pos + head, length);
        // Moves on by at least the 2 head bytes, so empty items cannot stall the loop.
        pos += head + length;
    }
    return std::nullopt;
}

WtsFrameStatus ParseWtsSerRequest(std::span<const std::uint8_t> block, WtsSerRequest& request) {
    if (block.size() < kWtsSerHeadLength) return WtsFrameStatus::kShort;
    if (!HasWtsSerMagic(block)) return WtsFrameStatus::kBadMagic;
    const std::span<const std::uint8_t> body = block.subspan(kWtsSerHeadLength);
    // Must match exactly: extra bytes after the body are refused as well as missing ones.
    if (body.size() != WtsSerBodyLength(block)) return WtsFrameStatus::kLengthError;
    const auto frame = FindTlvItem(body, kWtsTagFrame);
    if (!frame) return WtsFrameStatus::kNoFrameItem;
    // Name and text are looked up inside the frame item, in whichever order they stand there;
    // items with other tags are passed over.
    const auto name = FindTlvItem(*frame, kWtsTagName);
    if (!name) return WtsFrameStatus::kNoName;
    const auto text = FindTlvItem(*frame, kWtsTagText);
    if (!text) return WtsFrameStatus::kNoText;
    // Filled only once both items are found, so request is unchanged for every status but kOk.
    request.name = AsText(*name);
    request.text = AsText(*text);
    return WtsFrameStatus::kOk;
}

std::vector<std::uint8_t> BuildWtsSerAnswer(DWORD result, const std::string& text) {
    // Returns an empty vector when the answer cannot fit. A real body is never empty, as it holds
    // at least the result item.
    auto build = [](DWORD code, std::span<const std::uint8_t> answer) {
        if (answer.size() > kMaxBody) return std::vector<std::uint8_t>();
        // The result goes low byte first, unlike the lengths: 1064 (0x0428) becomes 28 04 00 00.
        const std::uint8_t resultBytes[4] = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                                             static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24)};
        std::vector<std::uint8_t> inner;
        PutTlv(inner, kWtsTagResult, resultBytes);
        PutTlv(inner, kWtsTagText, answer);
        std::vector<std::uint8_t> body;
        if (inner.size() > kMaxBody) return body;  // told apart by the caller: never cut
        PutTlv(body, kWtsTagFrame, inner);
        return body;
    };
    std::span<const std::uint8_t> answer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::vector<std::uint8_t> body = build(result, answer);
    // An inner part of up to 65535 bytes passes inside build, but the frame item's own head adds
    // up to 4, so the body is measured again. The replacement takes 10 bytes.
    if (body.empty() || body.size() > kMaxBody) body = build(kWtsAnswerTooLong, {});
    std::vector<std::uint8_t> frame(std::begin(kWtsSerMagic), std::end(kWtsSerMagic));
    frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::optional<std::vector<std::uint8_t>> AnswerWtsSerRequest(std::span<const std::uint8_t> block,
                                                            IControlRequestDispatcher& dispatcher,
                                                            CDebugOutput& debug) {
    // This runs on the channel's reader thread, where an exception that got out would end the
    // process. One thrown by the dispatcher is logged instead and the request stays unanswered.
    try {
        debug.WriteText("WTSSER: OnChannelRequest - Start (").FormatDec(static_cast<int>(block.size()))
            .WriteText(" bytes)\n");
        debug.WriteText("WTSSER:  - Raw: <").WriteText(Hex(block)).WriteText(">\n");
        WtsSerRequest request;
        const WtsFrameStatus status = ParseWtsSerRequest(block, request);
        // The status is handled in two steps: the announced length can be read and logged only
        // once the head is known to be whole and to carry the magic.
        switch (status) {
            case WtsFrameStatus::kShort:
                debug.WriteText("WTSSER: ## Error Len < 6 ##\n");
                return std::nullopt;
            case WtsFrameStatus::kBadMagic:
                debug.WriteText("WTSSER: ## Invalid Magic ##\n");
                return std::nullopt;
            default:
                break;
        }
        const size_t n = WtsSerBodyLength(block);
        debug.WriteText("WTSSER: Following Data Len: ").FormatDec(static_cast<int>(n)).WriteText(" bytes\n");
        switch (status) {
            case WtsFrameStatus::kLengthError:
                debug.WriteText("WTSSER: ## Data error (ist: ")
                    .FormatDec(static_cast<int>(block.size() - kWtsSerHeadLength))
                    .WriteText(" bytes / soll: ").FormatDec(static_cast<int>(n)).WriteText("bytes) ##\n");
                return std::nullopt;
            case WtsFrameStatus::kNoFrameItem:
                debug.WriteText("WTSSER: ## Data error (0) ##\n");
                return std::nullopt;
            case WtsFrameStatus::kNoName:
                debug.WriteText("WTSSER: ## Data error (1) ##\n");
                return std::nullopt;
            case WtsFrameStatus::kNoText:
                debug.WriteText("WTSSER: ## Data error (2) ##\n");
                return std::nullopt;
            default:
                break;
        }
        debug.WriteText("WTSSER: Cmd=<").WriteText(request.name).WriteText(">\n");
        // Dispatch takes the request's text and leaves the answer in the same string, so it gets a
        // copy; text it does not touch goes back as the answer.
        std::string text = request.text;
        const DWORD result = dispatcher.Dispatch(request.name, text);
        debug.WriteText("WTSSER: ret=").FormatDec(static_cast<int>(result)).WriteText(", ")
            .FormatDec(static_cast<int>(text.size())).WriteText(" bytes\n");
        return BuildWtsSerAnswer(result, text);
    } catch (const std::exception&) {
        debug.WriteText("WTSSER: Internal error (...)\n");
    } catch (...) {
        debug.WriteText("WTSSER: Internal error (...)\n");
    }
    return std::nullopt;
}
