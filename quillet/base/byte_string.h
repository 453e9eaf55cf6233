// The byte-string routines every operation shares: numbers packed most significant byte first,
// cutting and taking, TLV encoding, and HexText, the form in which bytes go to the API log. Not the
// BER-TLV reader (ber_tlv_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillet/base/zka_sig_result.h"

// A one-byte string of the number's low byte.
ByteString ByteOf(std::uint32_t number);
// Appends the `count` low-order bytes of the number, most significant first.
void AppendBigEndian(ByteString& bytes, std::uint64_t number, std::size_t count);
// The unsigned number the bytes make, most significant first.
std::uint64_t BigEndianValue(const ByteString& bytes);
// Removes and returns the last n bytes (all of them when there are fewer).
ByteString CutTail(ByteString& bytes, std::size_t n);
// Removes and returns the first n bytes (all of them when there are fewer).
ByteString TakeFront(ByteString& bytes, std::size_t n);
// A copy of the last n bytes (all of them when there are fewer).
ByteString TailBytes(const ByteString& bytes, std::size_t n);

// Tag + length + value, the length in the shortest of the forms 0..7F, 81 xx, 82 xx xx.
ByteString EncodeTlv(std::uint8_t tag, const ByteString& value);
// The same with a tag of one or more bytes and the length given.
ByteString EncodeTlvElement(const ByteString& tag, const ByteString& value, std::size_t length);
// The whole size of the TLV (one-byte tag) the bytes begin with; `lengthFieldSize` receives the size of
// its length field. Throws C_ZkaSigException with code 3 and `errorBytes` when the bytes hold none.
std::size_t TlvTotalLength(const ByteString& bytes, const ByteString& errorBytes, std::size_t& lengthFieldSize);

// A card command: the header, the data's length in one byte up to 255 bytes, else the byte 00 and two
// bytes, then the data; no Le.
ByteString CommandWithLength(const ByteString& header, const ByteString& data);

// 'xx xx ' in lower-case hex between apostrophes; '' for no bytes.
std::string HexText(const ByteString& bytes);
// The count, then " , " and the HexText of each element.
std::string ListText(const std::vector<ByteString>& list);
// The HexText of a card command whose data may be a PIN or password (VERIFY, CHANGE REFERENCE DATA,
// RESET RETRY COUNTER): its data bytes show as "** ", the header stays readable.
std::string ApduText(const ByteString& apdu);
// Just the number of bytes, for data that may not be logged: "<32 bytes>".
std::string LengthText(const ByteString& bytes);
