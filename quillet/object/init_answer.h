// The answer of KT command 1 (the signature application opened on the card): KT card handle, EF.ID,
// EF.GDO, the three key lengths, the CSA password's length class and the card data, with the decryption
// key the card data names. Parsed without trusting a single length in it.
#pragma once

#include <cstdint>

#include "quillet/base/zka_sig_result.h"

struct C_InitAnswer {
    ByteString ktCardHandle;  // 4 bytes
    ByteString efId;          // 24 bytes
    ByteString efGdo;         // 12 bytes
    std::uint16_t signatureKeyLength = 0;
    std::uint16_t authenticationKeyLength = 0;
    std::uint16_t decryptionKeyLength = 0;
    std::uint8_t csaPasswordLengthClass = 0;
    ByteString cardData;
    std::uint8_t keyFlag = 0;
};

// Fills the fixed fields (they stand even when a later step fails, as the object keeps them), then the
// card data: a length of 0 keeps `cardData` as it was. Returns 1, 03 for an answer shorter than its
// fixed fields or card data of another length than it says, 3, 01 01 for a missing or unknown decryption
// key reference, else 0.
C_ZkaSigResult ParseInitAnswer(const ByteString& answer, C_InitAnswer& parsed);
