/*
 * Holds a run of bytes in one heap array with a separate length and capacity, and converts it to
 * and from hex, nibble and base-32 text and files. The length can be written from outside through
 * GetLengthPtr and GetLengthRef, so the methods read it through Used, which caps it at the
 * capacity. Writers that may need room go through EnsureCapacity or Resize to Reallocate, the one
 * place that swaps the array. Pointers taken earlier with GetData or GetBytes are therefore
 * invalid after a call that grows the block.
 */
#include "common/data/mem_block.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/data/file_access.h"
#include "platform/base/error.h"

namespace {

// Limits count source bytes, not characters: each byte becomes three characters, so 4096 bytes
// give 12288.
constexpr DWORD kHexTextBytes = 4096;
constexpr DWORD kHexBstrBytes = 2048;

// The cast to unsigned char is needed because toupper is undefined for the negative values a plain
// char may hold.
std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// "%02X " without the formatted-output machinery: a block of megabytes is written pair by pair.
void AppendHexByte(std::string& text, BYTE value) {
    // The item has no terminating zero, so it is appended by its size, trailing blank included.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const char item[3] = {kDigits[value >> 4], kDigits[value & 0x0F], ' '};
    text.append(item, sizeof item);
}

// Count and value are decimal, unlike the hex pairs: three bytes of 0xFF give "[3,255] ". The
// longest item is 17 characters, which fits the buffer.
void AppendRun(std::string& text, DWORD count, BYTE value) {
    char item[32];
    std::snprintf(item, sizeof item, "[%u,%u] ", count, static_cast<unsigned>(value));
    text += item;
}

}  // namespace

CMemBlock::CMemBlock() : CMemBlock(kDefaultCapacity) {}

// The trailing parentheses zero the array. The length stays 0 whatever the capacity, so a new
// block is empty.
CMemBlock::CMemBlock(DWORD capacity) : m_pData(new BYTE[capacity]()), m_nCapacity(capacity) {}

CMemBlock::CMemBlock(const char* hexText)
    : CMemBlock(hexText != nullptr ? static_cast<DWORD>(std::strlen(hexText) / 2) : 0) {
    if (hexText != nullptr) SetHexString(hexText);
}

// A null pointer leaves an empty block that still has the requested capacity.
CMemBlock::CMemBlock(const BYTE* bytes, DWORD count) : CMemBlock(count) {
    if (bytes != nullptr) {
        std::memcpy(m_pData.get(), bytes, count);
        m_nLength = count;
    }
}

CMemBlock::CMemBlock(const CMemBlock& other) : CMemBlock(other.GetBytes(), other.Used()) {}

CMemBlock::CMemBlock(std::u16string_view hexBstr) : CMemBlock(255) { AssignHexBstr(hexBstr); }

CMemBlock::~CMemBlock() {
    // The whole capacity is wiped, not just the length, because a block that was shortened still
    // holds old bytes behind its end.
    if (m_bWipe) WipeMemory(m_pData.get(), m_nCapacity);
}

DWORD* CMemBlock::GetLengthPtr() { return &m_nLength; }
DWORD* CMemBlock::GetLengthRef() { return &m_nLength; }

// The limit is the capacity, not the length, so callers can write first and set the length
// afterwards. An offset equal to the capacity gives the end pointer, which must not be read.
BYTE* CMemBlock::GetData(DWORD offset) { return offset <= m_nCapacity ? m_pData.get() + offset : nullptr; }

const BYTE* CMemBlock::GetData(DWORD offset) const {
    return offset <= m_nCapacity ? m_pData.get() + offset : nullptr;
}

// Moves to a zeroed array of exactly this capacity, larger or smaller, and keeps the bytes that
// fit. The old array is wiped before the assignment frees it, since it cannot be reached
// afterwards.
void CMemBlock::Reallocate(DWORD capacity) {
    std::unique_ptr<BYTE[]> fresh(new BYTE[capacity]());
    DWORD keep = std::min(Used(), capacity);
    if (keep > 0) std::memcpy(fresh.get(), m_pData.get(), keep);
    if (m_bWipe) WipeMemory(m_pData.get(), m_nCapacity);
    m_pData = std::move(fresh);
    m_nCapacity = capacity;
    m_nLength = keep;
}

// Never shrinks the array. newCapacity must be at least needed; callers that append pass some
// slack so that the next small appends need no new allocation.
void CMemBlock::EnsureCapacity(DWORD needed, DWORD newCapacity) {
    if (m_nLength > m_nCapacity) m_nLength = m_nCapacity;
    if (needed > m_nCapacity) Reallocate(newCapacity);
}

BYTE CMemBlock::GetAt(DWORD index) const { return index < Used() ? m_pData[index] : 0; }

// Only bytes inside the length can be changed; writing at the end does not grow the block.
BOOL CMemBlock::SetAt(DWORD index, BYTE value) {
    if (index >= Used()) return FALSE;
    m_pData[index] = value;
    return TRUE;
}

BOOL CMemBlock::XorAt(DWORD index, BYTE value) {
    if (index >= Used()) return FALSE;
    m_pData[index] ^= value;
    return TRUE;
}

// Replaces the contents. A null source is refused even for a count of 0, and the block then stays
// as it was.
BOOL CMemBlock::SetData(const BYTE* bytes, DWORD count) {
    if (bytes == nullptr) return FALSE;
    if (bytes >= m_pData.get() && bytes < m_pData.get() + m_nCapacity) {
        // A slice of the block itself: keep the source alive across a reallocation.
        CMemBlock copy(bytes,
                       std::min<DWORD>(count, static_cast<DWORD>(m_pData.get() + m_nCapacity - bytes)));
        return SetData(copy.GetBytes(), copy.GetLength());
    }
    EnsureCapacity(count, count);
    std::memcpy(m_pData.get(), bytes, count);
    m_nLength = count;
    return TRUE;
}

// Bytes gained inside the existing capacity are not cleared and may be left over from longer
// contents. Callers that need zeros, such as SetBit and SaveToFile, clear them themselves.
BOOL CMemBlock::SetLength(DWORD length) {
    EnsureCapacity(length, length);
    m_nLength = length;
    return TRUE;
}

void CMemBlock::Resize(DWORD capacity) {
    if (m_nLength > m_nCapacity) m_nLength = m_nCapacity;
    Reallocate(capacity);
}

void CMemBlock::Fill(BYTE value) { std::memset(m_pData.get(), value, Used()); }

BOOL CMemBlock::AppendBytes(const BYTE* bytes, DWORD count) {
    if (count == 0) return TRUE;
    if (bytes == nullptr) return FALSE;
    // Growing would free the array the source points into, so a source inside this block is copied
    // first. The second call then sees an outside pointer and cannot recurse again.
    if (bytes >= m_pData.get() && bytes < m_pData.get() + m_nCapacity) {
        CMemBlock copy(bytes, count);
        return AppendBytes(copy.GetBytes(), copy.GetLength());
    }
    DWORD length = Used();
    EnsureCapacity(length + count, length + count + kGrowthSlack);
    std::memcpy(m_pData.get() + length, bytes, count);
    m_nLength = length + count;
    return TRUE;
}

BOOL CMemBlock::Append(const CMemBlock& other) { return AppendBytes(other.GetBytes(), other.Used()); }

CMemBlock& CMemBlock::operator+=(const CMemBlock& other) {
    Append(other);
    return *this;
}

BOOL CMemBlock::AppendByte(BYTE value) {
    DWORD length = Used();
    EnsureCapacity(length + 1, length + kGrowthSlack);
    m_pData[length] = value;
    m_nLength = length + 1;
    return TRUE;
}

// Low byte first: 0x1234 is stored as 34 12. GetFirstWord reads the other way round and would
// return 0x3412 for these bytes.
DWORD CMemBlock::AppendWord(WORD value) {
    BYTE bytes[2] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8)};
    AppendBytes(bytes, 2);
    return GetLength();
}

DWORD CMemBlock::AppendDword(DWORD value) {
    BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 24)};
    AppendBytes(bytes, 4);
    return GetLength();
}

DWORD CMemBlock::AppendText(const char* text) {
    if (text != nullptr)
        AppendBytes(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text)));
    return GetLength();
}

BOOL CMemBlock::AppendHex(const char* hexText) {
    CMemBlock parsed;
    parsed.SetHexString(hexText != nullptr ? hexText : "");
    Append(parsed);
    return TRUE;
}

// Only lengthens: a block already at or above the length is left alone.
BOOL CMemBlock::PadTo(DWORD length, BYTE fill) {
    DWORD used = Used();
    if (used >= length) return TRUE;
    EnsureCapacity(length, length + kGrowthSlack);
    std::memset(m_pData.get() + used, fill, length - used);
    m_nLength = length;
    return TRUE;
}

// A length of 20 with blocks of 16 leaves a rest of 4 and adds 12 bytes. A length that is already
// a multiple, 0 included, gets no padding, and a block size of 0 is ignored.
DWORD CMemBlock::PadToMultiple(DWORD blockSize, BYTE fill) {
    if (blockSize == 0) return 0;
    DWORD rest = Used() % blockSize;
    if (rest == 0) return 0;
    DWORD added = blockSize - rest;
    PadTo(Used() + added, fill);
    return added;
}

// With kAll the buffer must have room for the full length, as nothing else limits the copy.
DWORD CMemBlock::CopyTo(BYTE* buffer, DWORD size) const {
    if (buffer == nullptr) return 0;
    DWORD count = size == kAll ? Used() : std::min(size, Used());
    if (count > 0) std::memcpy(buffer, m_pData.get(), count);
    return count;
}

CMemBlock CMemBlock::Left(DWORD count) const { return CMemBlock(m_pData.get(), std::min(count, Used())); }

CMemBlock CMemBlock::Right(DWORD count) const {
    DWORD n = std::min(count, Used());
    return CMemBlock(m_pData.get() + (Used() - n), n);
}

CMemBlock CMemBlock::Mid(DWORD start, DWORD count) const {
    // The typed zero picks the capacity constructor; a plain 0 would be ambiguous with the const
    // char* one.
    if (start >= Used()) return CMemBlock(DWORD{0});
    DWORD available = Used() - start;
    DWORD n = count == kAll ? available : std::min(count, available);
    return CMemBlock(m_pData.get() + start, n);
}

BOOL CMemBlock::IsEqual(const CMemBlock& other) const {
    // The lengths are compared first, so memcmp never reads past the shorter block.
    return Used() == other.Used() && std::memcmp(m_pData.get(), other.m_pData.get(), Used()) == 0;
}

BOOL CMemBlock::EqualsHex(const char* hexText) const {
    CMemBlock parsed;
    parsed.SetHexString(hexText != nullptr ? hexText : "");
    return IsEqual(parsed);
}

CMemBlock& CMemBlock::operator=(const CMemBlock& other) {
    if (this != &other) SetData(other.GetBytes(), other.Used());
    return *this;
}

CMemBlock& CMemBlock::AssignHex(const char* hexText) {
    SetHexString(hexText != nullptr ? hexText : "");
    return *this;
}

CMemBlock& CMemBlock::AssignHexBstr(std::u16string_view hexBstr) {
    SetHexString(WideToAnsi(hexBstr));
    return *this;
}

BYTE CMemBlock::GetXorChecksum() const {
    BYTE sum = 0;
    for (DWORD i = 0; i < Used(); ++i) sum ^= m_pData[i];
    return sum;
}

WORD CMemBlock::GetFirstWord() const {
    if (Used() < 2) return 0;
    return static_cast<WORD>((m_pData[0] << 8) | m_pData[1]);
}

// Removes the leading run only if at least two bytes remain; otherwise nothing changes and the
// result is 0. Stripping 00 turns 00 05 06 into 05 06 and returns 1, but leaves 00 00 05 as it is.
DWORD CMemBlock::StripLeading(BYTE value) {
    DWORD used = Used();
    DWORD n = 0;
    while (n < used && m_pData[n] == value) ++n;
    if (n == 0 || used - n < 2) return 0;
    // Source and target overlap, which memmove allows and memcpy does not.
    std::memmove(m_pData.get(), m_pData.get() + n, used - n);
    m_nLength = used - n;
    return n;
}

// Scans left to right into a second block, so matches do not overlap and inserted bytes are not
// searched again. Replacing 01 01 by 02 in 01 01 01 gives 02 01 and returns 1.
DWORD CMemBlock::ReplaceBytes(const CMemBlock& from, const CMemBlock& to) {
    DWORD fromLength = from.GetLength();
    if (fromLength == 0 || Used() < fromLength) return 0;
    CMemBlock result(Used());
    // The working copy holds the same bytes, so it takes over the wipe setting.
    if (m_bWipe) result.SetWipeOnFree();
    DWORD replaced = 0;
    DWORD i = 0;
    while (i < Used()) {
        if (Used() - i >= fromLength && std::memcmp(m_pData.get() + i, from.GetBytes(), fromLength) == 0) {
            result.Append(to);
            i += fromLength;
            ++replaced;
        } else {
            result.AppendByte(m_pData[i++]);
        }
    }
    if (replaced > 0) SetData(result.GetBytes(), result.GetLength());
    return replaced;
}

// Bit 0 is the lowest bit of byte 0. Bits past the end read as 0 through GetAt, which
// GetBase32Text relies on for its last character.
BOOL CMemBlock::GetBit(DWORD bit) const { return (GetAt(bit / 8) >> (bit % 8)) & 1; }

// Bit 17 is mask 0x02 in byte 2. A bit past the end lengthens the block with zeros, even when the
// bit is being cleared.
BOOL CMemBlock::SetBit(DWORD bit, BOOL on) {
    DWORD index = bit / 8;
    if (index >= Used()) {
        DWORD used = Used();
        SetLength(index + 1);
        std::memset(m_pData.get() + used, 0, index + 1 - used);
    }
    if (on)
        m_pData[index] |= static_cast<BYTE>(1u << (bit % 8));
    else
        m_pData[index] &= static_cast<BYTE>(~(1u << (bit % 8)));
    return TRUE;
}

void CMemBlock::ToHexString(std::string& text, DWORD maxBytes, BOOL runs) const {
    text.clear();
    DWORD n = std::min(Used(), maxBytes);
    text.reserve(n * 3);
    if (!runs) {
        for (DWORD i = 0; i < n; ++i) AppendHexByte(text, m_pData[i]);
        return;
    }
    // A byte that ends a run is written at once as a plain pair and does not start a run itself. A
    // byte still pending at the end is written in run form even when single: AA AA BB CC gives
    // "[2,170] BB [1,204] ".
    bool pending = false;
    BYTE runValue = 0;
    DWORD runCount = 0;
    for (DWORD i = 0; i < n; ++i) {
        BYTE b = m_pData[i];
        if (!pending) {
            pending = true;
            runValue = b;
            runCount = 1;
        } else if (b == runValue) {
            ++runCount;
        } else {
            if (runCount > 1)
                AppendRun(text, runCount, runValue);
            else
                AppendHexByte(text, runValue);
            AppendHexByte(text, b);
            pending = false;
        }
    }
    if (pending) AppendRun(text, runCount, runValue);
}

std::string CMemBlock::GetHexText() const {
    std::string text;
    ToHexString(text, kHexTextBytes, FALSE);
    return text;
}

std::u16string CMemBlock::GetHexBstr() const {
    std::string text;
    ToHexString(text, kHexBstrBytes, FALSE);
    return AnsiToWide(text);
}

// The array is sized from the expanded length of the text, since a short run item can stand for
// many bytes, and capped by maxBytes. The count passed to the reader starts as the room available,
// and the new length is taken from it afterwards.
BOOL CMemBlock::SetHexString(std::string_view hexText, DWORD maxBytes) {
    const size_t fits = std::min<size_t>(ExpandedHexRunsLength(hexText) / 2, maxBytes);
    if (m_nLength > m_nCapacity) m_nLength = m_nCapacity;
    Reallocate(static_cast<DWORD>(fits + kGrowthSlack));
    DWORD count = std::min(m_nCapacity, maxBytes);
    BOOL result = ReadHexRunText(hexText, m_pData.get(), count);
    m_nLength = count;
    return result;
}

// Reads plain digit pairs without run items. Other characters are skipped between pairs only, as
// the character after a first digit is always taken as its partner. Five digits give three bytes,
// which the slack in the capacity covers.
BOOL CMemBlock::SetHexDigits(std::string_view hexText) {
    std::string text = Upper(hexText);
    if (m_nLength > m_nCapacity) m_nLength = m_nCapacity;
    Reallocate(static_cast<DWORD>(text.size() / 2 + kGrowthSlack));
    m_nLength = 0;
    auto isDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0; i < text.size();) {
        if (!isDigit(text[i])) {
            ++i;
            continue;
        }
        char low = i + 1 < text.size() ? text[i + 1] : '\0';
        m_pData[m_nLength++] = HexPairToByte(text[i], low);
        i += 2;
    }
    return TRUE;
}

// Without a zero byte the whole length is returned.
std::string CMemBlock::ToString() const {
    const char* begin = reinterpret_cast<const char*>(m_pData.get());
    const void* zero = std::memchr(begin, 0, Used());
    return std::string(begin, zero != nullptr ? static_cast<const char*>(zero) - begin : Used());
}

// Each half byte is added to 0x30, so values above 9 become the characters after '9' and not
// letters: 0x4B gives "4;".
std::string CMemBlock::GetNibbleText() const {
    std::string text;
    text.reserve(Used() * 2);
    for (DWORD i = 0; i < Used(); ++i) {
        text.push_back(static_cast<char>(0x30 + (m_pData[i] >> 4)));
        text.push_back(static_cast<char>(0x30 + (m_pData[i] & 0x0F)));
    }
    return text;
}

// Each character carries five bits, lowest first, in the digits 0-9 and A-V. W to Z wrap round to
// 0 to 3, and other characters count as 0. The length is rounded down, so the spare bits of the
// last character are dropped.
void CMemBlock::SetBase32Text(std::string_view text) {
    DWORD length = static_cast<DWORD>(text.size() * 5 / 8);
    SetLength(length);
    // The loop only sets bits, so old contents must be cleared first.
    Fill(0);
    for (size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        unsigned value = 0;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'Z')
            value = c - 'A' + 10;
        value &= 0x1F;
        for (unsigned j = 0; j < 5; ++j) {
            size_t bit = 5 * k + j;
            if (bit / 8 >= length) break;
            if (value & (1u << j)) m_pData[bit / 8] |= static_cast<BYTE>(1u << (bit % 8));
        }
    }
}

// Rounds the character count up, so SetBase32Text gets the same length back. The byte FF gives
// "V7": five bits make 31, the other three make 7.
std::string CMemBlock::GetBase32Text() const {
    size_t bits = static_cast<size_t>(Used()) * 8;
    size_t characters = (bits + 4) / 5;
    std::string text;
    text.reserve(characters);
    for (size_t k = 0; k < characters; ++k) {
        unsigned value = 0;
        for (unsigned j = 0; j < 5; ++j)
            if (GetBit(static_cast<DWORD>(5 * k + j))) value |= 1u << j;
        text.push_back(static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10)));
    }
    return text;
}

// A fixed size changes the block itself and not just the file, and the new length stays even if
// the write fails.
BOOL CMemBlock::SaveToFile(const std::string& path, CFileException* error, DWORD offset, DWORD fixedSize) {
    if (fixedSize > 0) {
        DWORD used = Used();
        SetLength(fixedSize);
        if (fixedSize > used) std::memset(m_pData.get() + used, 0, fixedSize - used);
    }
    DWORD osError = 0;
    if (!data_files::Write(path, offset, m_pData.get(), Used(), offset == 0, osError)) {
        if (error != nullptr) error->SetFromOsError(static_cast<LONG>(osError), path);
        return FALSE;
    }
    return TRUE;
}

// Reads into a temporary string first, so a failed read leaves the block untouched.
BOOL CMemBlock::LoadFromFile(const std::string& path, CFileException* error, DWORD offset, DWORD size) {
    std::string bytes;
    DWORD osError = 0;
    if (!data_files::Read(path, offset, size == kAll ? data_files::kRest : size, bytes, osError)) {
        if (error != nullptr) error->SetFromOsError(static_cast<LONG>(osError), path);
        return FALSE;
    }
    // The length is a DWORD, and its highest value is reserved for kAll.
    if (bytes.size() > 0xFFFFFFFEu) {
        if (error != nullptr) error->SetFromOsError(static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY), path);
        return FALSE;
    }
    SetData(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    // The temporary string holds the same bytes, so a block marked for wiping has it wiped too.
    if (m_bWipe) WipeMemory(bytes.data(), bytes.size());
    return TRUE;
}

// Takes two bytes at most, high byte first: "12 34" gives 0x1234. A text with a single byte gives
// 0.
WORD HexStrToWordValue(std::string_view text) {
    CMemBlock block;
    block.SetHexString(text, 2);
    return block.GetFirstWord();
}
