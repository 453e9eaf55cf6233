/*
 * Reads and writes single values of the shared block, putting numbers together byte by byte so
 * that neither alignment nor the machine's byte order matters. Readers go through CopyFromShared
 * and judge the copy, and a value out of range reads as 0 or makes the cache invalid. StoreAnswer
 * brackets its writes with the cache-valid flag, and CachedAnswer checks that flag and the ranges
 * on both sides of its copy.
 */
#include "quillet/pcsc/zka_info_block.h"

#include <atomic>
#include <cstring>

namespace {

// Another process may write while this one reads: each value is copied once, then judged.
void CopyFromShared(void* to, const std::uint8_t* from, std::size_t n) {
    std::memcpy(to, from, n);
    std::atomic_thread_fence(std::memory_order_acquire);
}

}  // namespace

std::uint32_t C_ZkaInfoBlock::Word(std::size_t offset) const {
    if (!m_view) return 0;
    std::uint8_t bytes[4];
    CopyFromShared(bytes, m_view + offset, 4);
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void C_ZkaInfoBlock::SetWord(std::size_t offset, std::uint32_t value) {
    if (!m_view) return;
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    std::memcpy(m_view + offset, bytes, 4);
}

std::uint16_t C_ZkaInfoBlock::CachedLength() const {
    if (!m_view) return 0;
    std::uint8_t bytes[2];
    CopyFromShared(bytes, m_view + kCachedLength, 2);
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Wipes the activation id and the card handle number as well as the cache; bytes past kUsedSize
// stay as they are.
void C_ZkaInfoBlock::Clear() {
    if (m_view) std::memset(m_view, 0, kUsedSize);
}

// Without a view Word gives 0, so the flag test already fails; that is why CachedAnswer may use
// m_view after this check alone.
bool C_ZkaInfoBlock::CacheValid() const {
    if (Word(kCacheValid) != 1) return false;
    const std::size_t length = CachedLength();
    const std::uint32_t allowed = Word(kSignaturesAllowed);
    return length >= kMinCachedLength && length <= kCachedAnswerSize && allowed <= kMaxSignaturesPerEntry &&
           Word(kSignaturesLeft) <= allowed && Word(kMinPinLength) <= kMaxPinLength;
}

void C_ZkaInfoBlock::SetCacheValid(bool valid) { SetWord(kCacheValid, valid ? 1 : 0); }

std::optional<ByteString> C_ZkaInfoBlock::CachedAnswer() const {
    if (!CacheValid()) return std::nullopt;
    const std::size_t length = CachedLength();
    ByteString answer(length, '\0');
    CopyFromShared(answer.data(), m_view + kCachedAnswer, length);
    // The length may have changed under the copy: judged again with the bytes in hand.
    if (CachedLength() != length || !CacheValid()) return std::nullopt;
    return answer;
}

bool C_ZkaInfoBlock::StoreAnswer(const ByteString& answer, std::uint32_t signaturesAllowed, std::uint32_t minPinLength) {
    if (!m_view) return false;
    // The flag goes down before anything else, so a refused answer also ends the validity of the
    // older one, whose bytes and counters stay in place.
    SetCacheValid(false);
    if (answer.size() < kMinCachedLength || answer.size() > kCachedAnswerSize ||
        signaturesAllowed > kMaxSignaturesPerEntry || minPinLength > kMaxPinLength)
        return false;
    std::memcpy(m_view + kCachedAnswer, answer.data(), answer.size());
    // Low byte first: 4145 is 0x1031 and is stored as 0x31, 0x10.
    m_view[kCachedLength] = static_cast<std::uint8_t>(answer.size());
    m_view[kCachedLength + 1] = static_cast<std::uint8_t>(answer.size() >> 8);
    SetWord(kSignaturesAllowed, signaturesAllowed);
    // The count starts at 0; a caller that has signatures left sets it afterwards with
    // SetSignaturesLeft, which checks no range itself.
    SetWord(kSignaturesLeft, 0);
    SetWord(kMinPinLength, minPinLength);
    SetCacheValid(true);
    return true;
}

// An excessive value is not cut down to the limit: 256 reads as 0, and SignaturesLeft then gives 0
// too.
std::uint32_t C_ZkaInfoBlock::SignaturesAllowed() const {
    const std::uint32_t allowed = Word(kSignaturesAllowed);
    return allowed <= kMaxSignaturesPerEntry ? allowed : 0;
}

std::uint32_t C_ZkaInfoBlock::SignaturesLeft() const {
    const std::uint32_t left = Word(kSignaturesLeft);
    return left <= SignaturesAllowed() ? left : 0;
}

void C_ZkaInfoBlock::SetSignaturesLeft(std::uint32_t left) { SetWord(kSignaturesLeft, left); }

std::uint32_t C_ZkaInfoBlock::MinPinLength() const {
    const std::uint32_t length = Word(kMinPinLength);
    return length <= kMaxPinLength ? length : 0;
}

// Offset 46 lies inside the cached answer, so this is a byte of the stored answer; the cache flag
// is not looked at here.
std::uint8_t C_ZkaInfoBlock::PinLengthClass() const {
    if (!m_view) return 0;
    std::uint8_t value;
    CopyFromShared(&value, m_view + kPinLengthClass, 1);
    return value;
}

std::uint32_t C_ZkaInfoBlock::ActivationId() const { return Word(kActivationId); }

void C_ZkaInfoBlock::SetActivationId(std::uint32_t id) { SetWord(kActivationId, id); }
