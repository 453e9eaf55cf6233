/*
 * Builds the loader's commands as byte vectors and takes apart the two inputs they depend on, the
 * reader's key answer and the signed image file. A caller splits the file, uses the key
 * information to find the matching signature record, sends the firmware piece by piece and then
 * authenticates with that record's signature. No state is kept between calls, and the split image
 * holds pointers into the caller's buffer, which must outlive it.
 */
#include "devcenter/updates/hardware/firmware_loader_apdus.h"

#include <algorithm>

#include "common/data/mem_block.h"
#include "common/data/tlv_item.h"
#include "common/data/tlv_list.h"

namespace {

// The offset must be below the size; otherwise the unsigned subtraction wraps and a whole chunk is
// copied from beyond the image.
void AppendPiece(LoaderCommand& command, const BYTE* data, std::size_t size, std::size_t offset, std::size_t chunk) {
    std::size_t length = std::min(chunk, size - offset);
    command.insert(command.end(), data + offset, data + offset + length);
}

}  // namespace

LoaderCommand LoaderVerifyCommand(const std::array<BYTE, 4>& code) {
    LoaderCommand command{0x00, 0x20, 0x00, 0x00, 0x04};
    command.insert(command.end(), code.begin(), code.end());
    return command;
}

LoaderCommand KeyInfoSelectCommand() { return {0x00, 0xA4, 0x00, 0xD0}; }
LoaderCommand KeyInfoReadCommand() { return {0x20, 0x13, 0x00, 0x00}; }

std::optional<LoaderCommand> KeyInformationOfAnswer(const BYTE* answer, std::size_t size) {
    // The last two bytes are the status word and are left out of the list, so DC 02 01 02 90 00
    // gives 01 02.
    if (answer == nullptr || size < 2 || size - 2 > 0xFFFFFFu) return std::nullopt;
    CTlvList list;
    list.SetData(answer, static_cast<DWORD>(size - 2));
    CTlvItem item;
    if (!list.Find(0xDC, item)) return std::nullopt;
    const BYTE* value = item.GetValue().GetData();
    return LoaderCommand(value, value + item.GetLength());
}

LoaderCommand LoaderSelectCommand(bool v04) { return {0x00, 0xA4, static_cast<BYTE>(v04 ? 0xFF : 0x06), 0x00, 0x00}; }
LoaderCommand LoaderEraseCommand() { return {0x00, 0x0E, 0x01, 0x00}; }

// Rounds up: 1000 bytes in chunks of 240 give 1239 / 240 = 5, and size 0 gives 0.
std::size_t ChunkCount(std::size_t size, std::size_t chunk) { return (size + chunk - 1) / chunk; }

bool FirmwareImageFits(std::size_t size) {
    // The size test comes first because a count of 0 minus 1 would wrap. The last allowed piece
    // starts at 69905 * 240 = 16777200, so the largest image is 16777440 bytes.
    return size > 0 && (ChunkCount(size, kFirmwareChunk) - 1) * kFirmwareChunk <= kLargestPieceOffset;
}

LoaderCommand FirmwareChunkCommand(const BYTE* image, std::size_t size, std::size_t index) {
    std::size_t offset = index * kFirmwareChunk;
    if (!FirmwareImageFits(size) || index >= ChunkCount(size, kFirmwareChunk)) return {};
    std::size_t length = std::min(kFirmwareChunk, size - offset);
    // Piece 273 starts at 65520 (0xFFF0) and still uses the short form; piece 274 starts at 65760
    // and goes out with offset bytes 01 00 E0.
    if (offset <= 0xFFFF) {
        LoaderCommand command{0x00, 0xD6, static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset), static_cast<BYTE>(length)};
        AppendPiece(command, image, size, offset, kFirmwareChunk);
        return command;
    }
    // Past 16 bits: the ISO form with an odd instruction, the offset object 54 (three bytes, high
    // first) and the piece in the discretionary-data object 53 (length 81 xx above 127).
    LoaderCommand command{0x00, 0xD7, 0x00, 0x00, 0x00, 0x54, 0x03, static_cast<BYTE>(offset >> 16),
                          static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset), 0x53};
    if (length > 0x7F) command.push_back(0x81);
    command.push_back(static_cast<BYTE>(length));
    // Filled in last, once the header length is known. A full piece gives 8 + 240 = 248, which
    // fits one byte; a chunk above 247 would not.
    command[4] = static_cast<BYTE>(command.size() - 5 + length);
    AppendPiece(command, image, size, offset, kFirmwareChunk);
    return command;
}

LoaderCommand AuthenticateCommand(const BYTE* signature) {
    // The length byte 0x84 is 132: four bytes of object header and the 128 signature bytes.
    LoaderCommand command{0x00, 0x88, 0x01, 0x02, 0x84, 0x5F, 0x37, 0x81, 0x80};
    command.insert(command.end(), signature, signature + kSignatureSize);
    return command;
}

std::optional<LoaderCommand> ModuleSelectCommand(const std::string& moduleId) {
    if (moduleId.empty() || moduleId.size() > 255) return std::nullopt;
    LoaderCommand command{0x00, 0xA4, 0x04, 0x00, static_cast<BYTE>(moduleId.size())};
    command.insert(command.end(), moduleId.begin(), moduleId.end());
    return command;
}

std::optional<LoaderCommand> ResetCommand(int type) {
    if (type == 0) return LoaderCommand{0xFF, 0x90};
    if (type == 1) return LoaderCommand{0x20, 0x11, 0x00, 0x00};
    return std::nullopt;
}

LoaderCommand DataSelectCommand() { return {0x00, 0xA4, 0x00, 0xD1}; }

LoaderCommand DataChunkCommand(const BYTE* image, std::size_t size, std::size_t index) {
    std::size_t offset = index * kDataChunk;
    if (index >= ChunkCount(size, kDataChunk)) return {};
    std::size_t length = std::min(kDataChunk, size - offset);
    // The offset bytes stay zero for every piece, so only the sending order places them. The first
    // length covers the four size bytes too: 128 + 4 = 132.
    LoaderCommand command{0x00, 0xD6, 0x00, 0x00, static_cast<BYTE>(index == 0 ? length + 4 : length)};
    if (index == 0)
        for (int shift = 0; shift < 32; shift += 8) command.push_back(static_cast<BYTE>(size >> shift));
    AppendPiece(command, image, size, offset, kDataChunk);
    return command;
}

bool SplitSignedImage(const BYTE* file, std::size_t size, CSignedImage& image) {
    // Cleared first, so a failed split leaves no records of an earlier file.
    image = {};
    if (size < 4) return false;
    std::uint32_t count = file[0] | (file[1] << 8) | (file[2] << 16) | (static_cast<std::uint32_t>(file[3]) << 24);
    // Dividing the remaining bytes avoids a product that could wrap where size_t has 32 bits:
    // 0x01F81F82 * 130 would come out as 4.
    if (count > (size - 4) / kSignatureRecordSize) return false;
    const BYTE* at = file + 4;
    for (std::uint32_t i = 0; i < count; ++i, at += kSignatureRecordSize) {
        CSignatureRecord record;
        record.m_keyId[0] = at[0];
        record.m_keyId[1] = at[1];
        record.m_pSignature = at + 2;
        image.m_records.push_back(record);
    }
    image.m_pImage = at;
    image.m_nImageSize = size - 4 - count * kSignatureRecordSize;
    return true;
}

const CSignatureRecord* FindSignatureRecord(const CSignedImage& image, const BYTE* keyId, std::size_t keyLength) {
    if (keyId == nullptr || keyLength != 2) return nullptr;
    // With duplicate key identifiers the first record in the table wins.
    for (const auto& record : image.m_records)
        if (record.m_keyId[0] == keyId[0] && record.m_keyId[1] == keyId[1]) return &record;
    return nullptr;
}
