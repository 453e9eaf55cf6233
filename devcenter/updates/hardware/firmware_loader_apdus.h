// The commands of a reader's firmware loader, as bytes, and the signed image file they carry: a
// table of signature records (a 2-byte key identifier, a 128-byte signature) before the firmware.
// Pure functions: the exchange, its retries and its progress belong to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

using LoaderCommand = std::vector<BYTE>;

// The CT-API destination of the loader after construction, and of the card terminal itself.
inline constexpr BYTE kLoaderAddress = 13;
inline constexpr BYTE kTerminalAddress = 1;
// Firmware goes in pieces of 240 bytes, data images in pieces of 128.
inline constexpr std::size_t kFirmwareChunk = 240;
inline constexpr std::size_t kDataChunk = 128;
inline constexpr std::size_t kSignatureSize = 128;
inline constexpr std::size_t kSignatureRecordSize = 2 + kSignatureSize;

// VERIFY with the loader's 4-byte code; with four zero bytes it resets the loader's mask.
LoaderCommand LoaderVerifyCommand(const std::array<BYTE, 4>& code);
// The two commands that read the reader's key information (a TLV list, the key under tag DC).
LoaderCommand KeyInfoSelectCommand();
LoaderCommand KeyInfoReadCommand();
// The reader's key information in the key-information read's answer (status word included): the
// value of the first item with tag DC; none when the answer has no such item.
std::optional<LoaderCommand> KeyInformationOfAnswer(const BYTE* answer, std::size_t size);
// SELECT of the loader (the 0.4 generation has its own), and its ERASE.
LoaderCommand LoaderSelectCommand(bool v04);
LoaderCommand LoaderEraseCommand();

// Pieces up to the offset 0xFFFF carry it in P1 P2 ("00 D6"); later ones use the ISO form "00 D7"
// with the offset in a data object of three bytes, so an image never wraps onto its own start.
inline constexpr std::size_t kLargestPieceOffset = 0xFFFFFF;
// Whether a firmware image can be written: not empty, and every piece's offset fits three bytes.
bool FirmwareImageFits(std::size_t size);
std::size_t ChunkCount(std::size_t size, std::size_t chunk);
// UPDATE BINARY of piece `index`: "00 D6", the piece's offset high byte first, its length, its
// bytes (past 0xFFFF: "00 D7 00 00", Lc, 54 03 offset, 53 length, the bytes). Empty when the image
// does not fit or the index is not below the piece count.
LoaderCommand FirmwareChunkCommand(const BYTE* image, std::size_t size, std::size_t index);
// INTERNAL AUTHENTICATE of the written image with its 128-byte signature.
LoaderCommand AuthenticateCommand(const BYTE* signature);

// A module to delete: SELECT by its id's characters; none for an empty id or one over 255 bytes.
std::optional<LoaderCommand> ModuleSelectCommand(const std::string& moduleId);
// Reset of the card terminal: type 0 "FF 90", type 1 the CT-BCS reset; none for other types.
std::optional<LoaderCommand> ResetCommand(int type);

// Data images: their SELECT, then writes of 128-byte pieces at offset 0, the first one preceded by
// the image's total length (32-bit, low byte first).
LoaderCommand DataSelectCommand();
// Empty when the index is not below the piece count.
LoaderCommand DataChunkCommand(const BYTE* image, std::size_t size, std::size_t index);

struct CSignatureRecord {
    BYTE m_keyId[2] = {0, 0};
    const BYTE* m_pSignature = nullptr;  // 128 bytes inside the file
};

struct CSignedImage {
    std::vector<CSignatureRecord> m_records;
    const BYTE* m_pImage = nullptr;  // the firmware after the table
    std::size_t m_nImageSize = 0;
};

// Splits an image file; false when it is shorter than its count and table say. The pointers are
// into `file`.
bool SplitSignedImage(const BYTE* file, std::size_t size, CSignedImage& image);
// The record for a key identifier (the reader's key information, or 03 00 for the 0.4 loader);
// none when the key is not two bytes or no record has it.
const CSignatureRecord* FindSignatureRecord(const CSignedImage& image, const BYTE* keyId, std::size_t keyLength);
