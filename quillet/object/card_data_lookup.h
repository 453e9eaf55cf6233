// Lookups in the card data of the signature application (BER-TLV): the file references of the
// certificates, the signature and authentication templates, top-level tags, and the data objects of
// a certificate. Each searches one level at a time and finds nothing behind data it cannot read.
#pragma once

#include <cstdint>

#include "quillet/base/zka_sig_result.h"

// The 2-byte file reference of certificate `selector` (0-5; A4, A1, AA by selector / 2; tag 85 for
// even, 86 for odd ones) or, with `useTag87`, of their certificate reference; empty when missing.
ByteString FindCardFileReference(const ByteString& cardData, int selector, bool useTag87);
// The two 80 commands of the first A4 template whose 81 equals `identifier`; a missing one leaves its
// output unchanged. False when no template matches.
bool FindSignatureTemplate(const ByteString& cardData, const ByteString& identifier, ByteString& firstCommand,
                           ByteString& secondCommand);
// The first 80 command of the first A1 template whose 81 equals `identifier`.
bool FindAuthenticationTemplate(const ByteString& cardData, const ByteString& identifier, ByteString& command);
// The value of the first top-level element with that tag, or empty.
ByteString FindCardDataTag(const ByteString& cardData, std::uint8_t tag);
// The whole element (tag, length, value) with `tag` inside the first 7F 21 of `data`, or empty.
ByteString FindCertificateElement(const ByteString& data, const ByteString& tag);
