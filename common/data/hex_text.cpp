#include "common/data/hex_text.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

void AppendPair(std::string& text, BYTE value) {
    static const char kDigits[] = "0123456789ABCDEF";
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0x0F]);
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

bool ExpandHexRuns(std::string_view text, std::string& expanded) {
    expanded.clear();
    size_t produced = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find('[', pos);
        size_t close = open == std::string_view::npos ? open : text.find(']', open);
        if (close == std::string_view::npos) break;
        expanded.append(text.substr(pos, open - pos));
        std::string_view inner = text.substr(open + 1, close - open - 1);
        size_t comma = inner.find(',');
        LONG count = comma == std::string_view::npos ? 0 : DecimalTextToInt(inner.substr(0, comma));
        LONG value = DecimalTextToInt(comma == std::string_view::npos ? inner : inner.substr(comma + 1));
        size_t copies = count > 1 ? static_cast<size_t>(count) : 1;
        produced += copies;
        if (produced > kMaxHexRunBytes) {
            expanded.clear();
            return false;
        }
        expanded.reserve(expanded.size() + copies * 3);
        for (size_t i = 0; i < copies; ++i) {
            if (i > 0) expanded.push_back(' ');
            AppendPair(expanded, static_cast<BYTE>(value & 0xFF));
        }
        pos = close + 1;
    }
    if (pos < text.size()) expanded.append(text.substr(pos));
    return true;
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
    } catch (const std::bad_alloc&) {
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
