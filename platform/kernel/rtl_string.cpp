// Counted wide strings of the driver API, and the kernel's conversions between them and its own
// texts (names are ISO-8859-1 on the user side: one byte per character).
#include <cstdio>
#include <cstring>

#include "platform/kernel/kernel_internal.h"

namespace kernel {

std::u16string ToWide(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    // Without the unsigned step, a signed char 0xE9 would widen to 0xFFE9 instead of 0x00E9.
    for (char c : text) wide.push_back(static_cast<unsigned char>(c));
    return wide;
}

std::string ToNarrow(const std::u16string& text) {
    std::string narrow;
    narrow.reserve(text.size());
    // Only characters below 256 survive the way back through ToWide; others become '?'.
    for (char16_t c : text) narrow.push_back(c < 256 ? static_cast<char>(c) : '?');
    return narrow;
}

std::u16string FromUnicode(PCUNICODE_STRING text) {
    if (text == nullptr || text->Buffer == nullptr) return {};
    // Length counts bytes and the buffer need not be null-ended, so the length alone decides where
    // the text stops.
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

namespace {
char16_t Fold(char16_t c) {
    // Capitals lie 32 below their small letters in ASCII and in Latin-1, so 0xE9 becomes 0xC9.
    // 0xF7 is the division sign, and 0xDF and 0xFF have no capital within Latin-1, so these stay
    // as they are.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
    return c;
}
}  // namespace

std::u16string FoldCase(std::u16string text) {
    for (auto& c : text) c = Fold(c);
    return text;
}

// Gives the caller a null-ended copy in pool memory, to be released with RtlFreeUnicodeString. On
// failure out is left untouched.
bool MakeUnicode(const std::u16string& text, PUNICODE_STRING out) {
    std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    // The length fields hold 16 bits: 32766 characters and the null take 65534 bytes and fit, one
    // character more does not.
    if (bytes > 0xFFFF) return false;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, 0x6B4E7452));  // "RtNk"
    if (buffer == nullptr) return false;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

}  // namespace kernel

using kernel::Fold;

// Nothing is copied: destination points at source, which must outlive it. A null source gives an
// empty string with no room.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    std::size_t length = 0;
    if (source != nullptr)
        while (source[length] != 0) ++length;
    destination->Buffer = const_cast<PWSTR>(source);
    destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(source != nullptr ? (length + 1) * sizeof(WCHAR) : 0);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr || source->Buffer == nullptr) {
        destination->Length = 0;
        return;
    }
    // A longer source is cut to the room there is, and the caller is not told.
    USHORT bytes = std::min(source->Length, destination->MaximumLength);
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    // The null is added only where it fits: with room for 10 bytes, a text of 8 gets one and a
    // text of 10 does not.
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
    // Appends all or nothing. The sum is computed as int, so two 16-bit lengths cannot wrap around
    // and pass the check.
    if (destination->Length + source->Length > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer, source->Length);
    destination->Length = static_cast<USHORT>(destination->Length + source->Length);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, source);
    // A null source becomes an empty string, which appends nothing and succeeds.
    return RtlAppendUnicodeStringToString(destination, &text);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    std::size_t la = a->Length / sizeof(WCHAR), lb = b->Length / sizeof(WCHAR);
    for (std::size_t i = 0; i < std::min(la, lb); ++i) {
        char16_t ca = a->Buffer[i], cb = b->Buffer[i];
        if (caseInsensitive) ca = Fold(ca), cb = Fold(cb);
        if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
    }
    // When one text begins with the other, the shorter sorts first: "AB" against "ABC" gives 2 - 3
    // = -1.
    return static_cast<LONG>(la) - static_cast<LONG>(lb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING text, BOOLEAN caseInsensitive) {
    if (prefix->Length > text->Length) return FALSE;
    // Borrows the start of text at the prefix's length, so the comparison sees equal lengths; an
    // empty prefix matches every text.
    UNICODE_STRING head{prefix->Length, prefix->Length, text->Buffer};
    return RtlCompareUnicodeString(prefix, &head, caseInsensitive) == 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING destination) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    char digits[40];
    int n = 0;
    // Digits come out lowest first and are reversed when copied: 26 in base 16 yields 'A', then
    // '1', and ends as "1A". The loop runs at least once, so 0 gives "0", and 32 binary digits fit
    // the array.
    do {
        ULONG d = value % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= base;
    } while (value != 0);
    // Room for the null is required too, so "1A" needs 6 bytes; if it is lacking, destination
    // stays unchanged.
    if ((n + 1) * sizeof(WCHAR) > destination->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i) destination->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    destination->Buffer[n] = 0;
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Meant for buffers from the pool, such as those of MakeUnicode; ExFreePool reports others as a
// driver fault. Clearing the fields makes a second call on the same string do nothing.
void RtlFreeUnicodeString(PUNICODE_STRING text) {
    if (text == nullptr || text->Buffer == nullptr) return;
    ExFreePool(text->Buffer);
    text->Buffer = nullptr;
    text->Length = text->MaximumLength = 0;
}

NTSTATUS RtlStringFromGUID(const GUID* guid, PUNICODE_STRING text) {
    // The braces, 32 digits and 4 hyphens make 38 characters, 39 with the null.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid->Data1), guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
                  guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
    return kernel::MakeUnicode(kernel::ToWide(buffer), text) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
