/*
 * Builds transfer files as byte strings: BuildTransferImage lays out descriptor, entry table and
 * scrambled data, and CompressTransferImage wraps such an image as gzip. PutDword and PutWord
 * overwrite in place, so the image must already reach past the field.
 */
#include "testing/devcenter/transfer_file_builder.h"

#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>

#include "devcenter/updates/transfer/transfer_file_container.h"
#include "devcenter/updates/transfer/transfer_file_header.h"

void PutDword(std::string& image, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
}

void PutWord(std::string& image, std::size_t offset, std::uint16_t value) {
    image[offset] = static_cast<char>(value);
    image[offset + 1] = static_cast<char>(value >> 8);
}

std::string BuildTransferImage(const std::vector<TestTransferEntry>& entries,
                               const TestTransferOptions& options) {
    // Descriptor and table are reserved as zeros first, so entry data can simply be appended and
    // unset fields stay zero.
    std::string image(kTransferFileHeaderSize + entries.size() * kTransferFileEntrySize, '\0');
    image[0] = '\x98';
    image[1] = '\xA0';
    image[2] = '\x09';
    image[3] = '\x25';
    PutWord(image, 4, kTransferFileHeaderSize);
    image[6] = static_cast<char>(options.versionMajor);
    image[7] = static_cast<char>(options.versionMinor);
    PutDword(image, 12, options.fileClass);
    PutDword(image, 16, options.fileType);
    PutWord(image, 20, static_cast<std::uint16_t>(entries.size()));
    PutDword(image, 22, kTransferFileHeaderSize);
    PutDword(image, 26, 1700000000);
    // Replacing equal lengths keeps all offsets fixed; the author has 32 bytes before the title at
    // 62, the title 64 before 126.
    image.replace(30, options.author.size(), options.author);
    image.replace(62, options.title.size(), options.title);
    image.replace(126, options.description.size(), options.description);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        std::size_t at = kTransferFileHeaderSize + i * kTransferFileEntrySize;
        image[at] = '\x01';
        image.replace(at + 8, entry.name.size(), entry.name);
        // Read before the data is appended, the size is this entry's data offset: after a first
        // entry of 5 bytes, the second starts 5 later.
        PutDword(image, at + 264, static_cast<std::uint32_t>(image.size()));
        PutDword(image, at + 268, static_cast<std::uint32_t>(entry.data.size()));
        // The check value covers the plain bytes, not the scrambled ones.
        auto check =
            TransferFileCheckValue(reinterpret_cast<const BYTE*>(entry.data.data()), entry.data.size());
        image.replace(at + 272, 4, reinterpret_cast<const char*>(check.data()), 4);
        for (char c : entry.data) image += static_cast<char>(c ^ CTransferFileContainer::kScrambleByte);
    }
    return image;
}

std::string CompressTransferImage(const std::string& image) {
    std::string file = "\x98\xA0\x09\xD5";
    // The sink appends behind the four marker bytes; pumping everything at once completes the gzip
    // member before the return.
    CryptoPP::StringSource(image, true, new CryptoPP::Gzip(new CryptoPP::StringSink(file)));
    return file;
}
