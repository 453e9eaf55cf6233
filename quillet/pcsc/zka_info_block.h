// The per-reader info block as the signature API uses it: the cached answer of KT command 1 (the card
// data block), the signature counters, the cache-valid flag, the minimum PIN length and the reader's
// activation id when the answer was cached, at fixed little-endian offsets of a shared view. Every
// process of the user may write the block, so what is read is checked before use: a value out of range
// makes the cache count as invalid. Not the mapping itself (the transport holds it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quillet/base/zka_sig_result.h"

class C_ZkaInfoBlock {
public:
    static constexpr std::size_t kCachedAnswer = 0;
    static constexpr std::size_t kCachedAnswerSize = 4145;
    static constexpr std::size_t kPinLengthClass = 46;
    static constexpr std::size_t kSignaturesAllowed = 4145;
    static constexpr std::size_t kSignaturesLeft = 4149;
    static constexpr std::size_t kCacheValid = 4153;
    static constexpr std::size_t kMinPinLength = 4157;
    static constexpr std::size_t kCachedLength = 4165;
    static constexpr std::size_t kActivationId = 4167;
    // What the API maps of the keeper's block.
    static constexpr std::size_t kUsedSize = 4171;
    // The bounds a cached card data block keeps: the shortest INIT answer the API takes, and the room.
    static constexpr std::size_t kMinCachedLength = 49;
    static constexpr std::uint32_t kMaxSignaturesPerEntry = 255;
    static constexpr std::uint32_t kMaxPinLength = 12;

    // A view of at least kUsedSize bytes (or none: every read is empty, every write is dropped).
    explicit C_ZkaInfoBlock(std::uint8_t* view = nullptr) : m_view(view) {}
    bool Mapped() const { return m_view != nullptr; }

    void Clear();

    // Valid only when the flag is 1 and the length and counters lie in range.
    bool CacheValid() const;
    void SetCacheValid(bool valid);
    // The cached answer when the cache is valid.
    std::optional<ByteString> CachedAnswer() const;
    // Caches the answer with its counters and sets the flag; an answer too long for the room is not
    // cached (the flag is cleared, the card is read again each time). False then.
    bool StoreAnswer(const ByteString& answer, std::uint32_t signaturesAllowed, std::uint32_t minPinLength);

    std::uint32_t SignaturesAllowed() const;
    // Never more than the card allows per entry.
    std::uint32_t SignaturesLeft() const;
    void SetSignaturesLeft(std::uint32_t left);
    std::uint32_t MinPinLength() const;
    std::uint8_t PinLengthClass() const;
    // The running card-handle number at the block's start (also when the cache is not valid).
    std::uint32_t CardHandleNumber() const { return Word(kCachedAnswer); }
    void SetCardHandleNumber(std::uint32_t number) { SetWord(kCachedAnswer, number); }
    std::uint32_t ActivationId() const;
    void SetActivationId(std::uint32_t id);

private:
    std::uint32_t Word(std::size_t offset) const;
    void SetWord(std::size_t offset, std::uint32_t value);
    std::uint16_t CachedLength() const;

    std::uint8_t* m_view;
};
