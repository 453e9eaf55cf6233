// The words of the prompt pipe: reader id, stop status, stack-PIN count, log texts and the command
// line of the prompt program.
#include "cardprompt/pipe/prompt_words.h"

#include <cctype>
#include <cstdio>

#include "common/data/hex_text.h"
#include "common/data/tlv_item.h"
#include "common/data/tlv_list.h"
#include "common/system/cmd_line_options.h"

int ReaderIdFromName(const std::string& readerName) {
    // Names this short end here whatever their digits, so "ab52" gives 1; longer ones are sure to
    // have two characters to cut off.
    if (readerName.size() <= 4) return 1;
    const LONG value = DecimalTextToInt(std::string_view(readerName).substr(readerName.size() - 2));
    if (value == 50 || value == 51) return 1;
    // "Reader 52" gives 1 and "Reader 83" gives 32. Values below 50 pass through unchanged, so 0
    // or a negative id can come out.
    if (value > 51) return static_cast<int>(value - 51);
    return static_cast<int>(value);
}

WORD StopStatusWord(const std::vector<BYTE>& extra) {
    if (extra.size() < 2) return 0;
    // Counted from the end, so bytes ahead of the status do not matter: 01 63 C2 gives 0x63C2.
    return static_cast<WORD>(extra[extra.size() - 2] << 8 | extra[extra.size() - 1]);
}

// Zero is also what StopStatusWord returns when no status came. The mask keeps the top digit only,
// so 0x9F10 passes and 0x63C2 does not.
bool IsStopSuccess(WORD status) { return status == 0 || (status & 0xF000) == 0x9000; }

DWORD StartWordPinTimeout(const std::vector<BYTE>& extra) {
    CTlvList list;
    list.SetData(extra.data(), static_cast<DWORD>(extra.size()));
    CTlvItem item;
    if (!list.Find(0x80, item)) return 0;
    return item.GetLength() == 1 ? item.GetAt(0) : 255;
}

LONG StackPinCount(const std::vector<BYTE>& extra) {
    DWORD value = 0;
    // The cast comes before the shift so that a high fourth byte does not overflow a signed int;
    // FF FF FF FF becomes -1.
    for (size_t i = 0; i < 4 && i < extra.size(); ++i) value |= static_cast<DWORD>(extra[i]) << (8 * i);
    return static_cast<LONG>(value);
}

std::string PromptWordLogText(DWORD word, size_t extraCount) {
    char text[96];
    std::snprintf(text, sizeof text, "Class: 0x%02X - Func: 0x%02X - Extra: %zu Bytes", PromptWordClass(word),
                  PromptWordFunction(word), extraCount);
    return text;
}

namespace {

// Hex digits with blanks between pairs, as HexByteText allows; anything else is refused whole.
bool DecodeSecoderData(const std::string& text, std::vector<BYTE>& bytes) {
    bytes.clear();
    if (text.empty() || text.size() > kMaxSecoderDataText) return false;
    // The cast is needed because isxdigit is undefined for negative char values.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ' ') return false;
    std::string canonical = text;
    // Sized for text without blanks; "0102 FF" gets four bytes, and the resize below cuts them to
    // the three decoded.
    std::vector<BYTE> buffer(text.size() / 2 + 1);
    DWORD count = static_cast<DWORD>(buffer.size());
    if (!HexStrToByteArray(canonical, buffer.data(), count)) return false;
    buffer.resize(count);
    bytes = std::move(buffer);
    return true;
}

}  // namespace

PromptArguments ParsePromptArguments(int argc, const char* const* argv) {
    CCmdLineOptions options;
    options.Parse(argc, argv);
    PromptArguments arguments;
    arguments.pipeName = options.GetValue("-p");
    arguments.readerName = options.GetValue("-r");
    // The result can be ignored: refused text leaves the block empty, just as a missing "-d" does.
    DecodeSecoderData(options.GetValue("-d"), arguments.data);
    return arguments;
}
