#include "common/data/hex_text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

int AfxMessageBox(const std::string& text, UINT type) __attribute__((weak));

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendPair(std::string& text, BYTE value) {
    text.push_back(kHexDigits[value >> 4]);
    text.push_back(kHexDigits[value & 0x0F]);
}

// Tells the user of a fault inside the parser. The box is the user interface's, in the programs that
// have one (their platform UI library defines it); the data classes bring no windows into the
// programs without, where the fault shows only in the parser's result.
void ShowParserFault(int step) {
    char text[64];
    std::snprintf(text, sizeof text, "Interner Fehler in <HexStrToByteArray(2)> Step: %d", step);
    if (&AfxMessageBox != nullptr) AfxMessageBox(text, 0);
}

}  // namespace

void WipeMemory(void* address, std::size_t count) {
    volatile BYTE* p = static_cast<volatile BYTE*>(address);
    for (std::size_t i = 0; i < count; ++i) p[i] = 0;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

BYTE HexPairToByte(char high, char low) {
    return static_cast<BYTE>(16 * HexDigitValue(high) + HexDigitValue(low));
}

DWORD HexStrToDword(std::string_view text) {
    if (text.size() != 8) return 0xFFFFFFFF;
    DWORD value = 0;
    for (size_t i = 0; i < 8; i += 2) value = (value << 8) | HexPairToByte(text[i], text[i + 1]);
    return value;
}

int HexStrToWord(std::string_view text) {
    if (text.size() != 4) return -1;
    return (HexPairToByte(text[0], text[1]) << 8) | HexPairToByte(text[2], text[3]);
}

LONG DecimalTextToInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<LONG>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<LONG>(value);
}

LONG ParseNumberText(std::string_view text) {
    text = Trim(text);
    if (text.size() == 10 && text[0] == '0' && text[1] == 'x')
        return static_cast<LONG>(HexStrToDword(text.substr(2)));
    return DecimalTextToInt(text);
}

LONG ParseByteTriple(std::string_view text) {
    size_t first = text.find(',');
    if (first == std::string_view::npos) return -1;
    size_t second = first + 2 <= text.size() ? text.find(',', first + 2) : std::string_view::npos;
    if (second == std::string_view::npos) return -1;
    LONG a = DecimalTextToInt(text);
    LONG b = DecimalTextToInt(text.substr(first + 1));
    LONG c = DecimalTextToInt(text.substr(second + 1));
    return (c & 0xFF) * 65536 + (b & 0xFF) * 256 + (a & 0xFF);
}

namespace {

// HexByteText as the run expansion splits it: literal text up to the first "[" that has a "]"
// after it, then that run item, and so on; the rest (a "[" without "]" included) is literal.
struct HexPiece {
    std::string_view literal;  // empty for a run
    size_t copies = 0;         // for a run: at least 1
    BYTE value = 0;
};

class HexPieces {
public:
    explicit HexPieces(std::string_view text) : text_(text) {}

    bool Next(HexPiece& piece) {
        if (pos_ >= text_.size()) return false;
        if (open_ == std::string_view::npos || open_ < pos_) {
            open_ = text_.find('[', pos_);
            close_ = open_ == std::string_view::npos ? open_ : text_.find(']', open_);
        }
        if (close_ == std::string_view::npos) {
            piece = {text_.substr(pos_)};
            pos_ = text_.size();
            return true;
        }
        if (open_ > pos_) {
            piece = {text_.substr(pos_, open_ - pos_)};
            pos_ = open_;
            return true;
        }
        std::string_view inner = text_.substr(open_ + 1, close_ - open_ - 1);
        size_t comma = inner.find(',');
        LONG count = comma == std::string_view::npos ? 0 : DecimalTextToInt(inner.substr(0, comma));
        LONG value = DecimalTextToInt(comma == std::string_view::npos ? inner : inner.substr(comma + 1));
        piece = {{}, count > 1 ? static_cast<size_t>(count) : 1, static_cast<BYTE>(value & 0xFF)};
        pos_ = close_ + 1;
        return true;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t open_ = std::string_view::npos;
    size_t close_ = std::string_view::npos;
};

}  // namespace

bool ExpandHexRuns(std::string_view text, std::string& expanded) {
    expanded.clear();
    if (ExpandedHexRunsLength(text) > 3 * kMaxHexRunBytes) return false;
    HexPieces pieces(text);
    for (HexPiece piece; pieces.Next(piece);) {
        if (piece.copies == 0) {
            expanded.append(piece.literal);
            continue;
        }
        for (size_t i = 0; i < piece.copies; ++i) {
            if (i > 0) expanded.push_back(' ');
            AppendPair(expanded, piece.value);
        }
    }
    return true;
}

size_t ExpandedHexRunsLength(std::string_view text) {
    size_t length = 0;
    HexPieces pieces(text);
    for (HexPiece piece; pieces.Next(piece);)
        length += piece.copies == 0 ? piece.literal.size() : 3 * piece.copies - 1;
    return length;
}

BOOL ReadHexRunText(std::string_view text, BYTE* buffer, DWORD& count) {
    const DWORD maximum = buffer != nullptr ? count : 0;
    count = 0;
    // Blanks are dropped everywhere and other white space trimmed at the end, as the reader does
    // with the expanded text; a run item never ends in white space, so trimming first is the same.
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    bool hasPending = false;  // the first character of a pair has been read
    char pending = 0;
    HexPieces pieces(text);
    for (HexPiece piece; pieces.Next(piece);) {
        if (piece.copies > 0) {
            const char high = kHexDigits[piece.value >> 4], low = kHexDigits[piece.value & 0x0F];
            BYTE fill = piece.value;
            size_t copies = piece.copies;
            if (hasPending) {
                // Out of step: the pending character pairs with the first digit, every low digit
                // with the next high one, and the last low digit is left pending.
                buffer[count++] = HexPairToByte(pending, high);
                fill = HexPairToByte(low, high);
                copies -= 1;
                pending = low;
            }
            const size_t n = std::min<size_t>(copies, maximum - count);
            std::memset(buffer + count, fill, n);
            count += static_cast<DWORD>(n);
            if (n < copies || (hasPending && count == maximum)) return FALSE;  // text left over
            continue;
        }
        for (char c : piece.literal) {
            if (c == ' ') continue;
            if (hasPending) {
                buffer[count++] = HexPairToByte(pending, c);
                hasPending = false;
                continue;
            }
            if (count == maximum) return FALSE;  // text left over
            if (IsSpace(c)) continue;
            if (c == '[') return FALSE;  // an item without "]": the reader stops here
            pending = c;
            hasPending = true;
        }
    }
    if (!hasPending) return TRUE;
    // A dangling digit stands for a whole byte 0xFF and marks the text as broken.
    buffer[count++] = 0xFF;
    return FALSE;
}

BOOL HexStrToByteArray(std::string& text, BYTE* buffer, DWORD& count) {
    const DWORD maximum = buffer != nullptr ? count : 0;
    count = 0;
    try {
        std::string cleaned;
        cleaned.reserve(text.size());
        for (char c : text)
            if (c != ' ') cleaned.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        while (!cleaned.empty() && IsSpace(cleaned.back())) cleaned.pop_back();
        text = cleaned;

        BOOL result = TRUE;
        std::string_view rest(cleaned);
        while (!rest.empty() && count < maximum) {
            while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
            if (rest.empty()) break;
            if (rest.front() == '[') {
                size_t close = rest.find(']');
                size_t comma = rest.find(',');
                if (close == std::string_view::npos || comma == std::string_view::npos) return FALSE;
                LONG n = DecimalTextToInt(rest.substr(1));
                LONG v = DecimalTextToInt(rest.substr(comma + 1));
                rest.remove_prefix(close + 1);
                for (LONG i = 0; i < n && count < maximum; ++i) buffer[count++] = static_cast<BYTE>(v);
            } else if (rest.size() == 1) {
                // A dangling digit stands for a whole byte 0xFF and marks the text as broken.
                result = FALSE;
                buffer[count++] = 0xFF;
                rest = {};
            } else {
                buffer[count++] = HexPairToByte(rest[0], rest[1]);
                rest.remove_prefix(2);
            }
        }

        std::string canonical;
        canonical.reserve(count * 3);
        for (DWORD i = 0; i < count; ++i) {
            if (i > 0) canonical.push_back(' ');
            AppendPair(canonical, buffer[i]);
        }
        text = std::move(canonical);
        return rest.empty() ? result : FALSE;
    } catch (...) {
        // Step 1 before the first byte was made, 3 after.
        ShowParserFault(count == 0 ? 1 : 3);
        return FALSE;
    }
}

int AnsiToWide(char16_t* buffer, int size, const char* text) {
    if (buffer == nullptr || size <= 0) return 0;
    int n = 0;
    if (text != nullptr)
        for (; text[n] != '\0' && n < size - 1; ++n) buffer[n] = static_cast<unsigned char>(text[n]);
    buffer[n] = 0;
    return n;
}

std::unique_ptr<char16_t[]> AnsiToWideAlloc(const char* text) {
    if (text == nullptr) return nullptr;
    size_t length = std::strlen(text);
    auto block = std::make_unique<char16_t[]>(length + 1);
    for (size_t i = 0; i < length; ++i) block[i] = static_cast<unsigned char>(text[i]);
    return block;
}

std::u16string AnsiToWide(std::string_view text) {
    std::u16string wide(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
    return wide;
}

std::string WideToAnsi(std::u16string_view text) {
    std::string narrow(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) narrow[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    return narrow;
}
