// Test helper: writes transfer-file images byte by byte in the delivered layout (descriptor, entry
// table, scrambled entry data), plain or as a compressed file. Only tests make transfer files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TestTransferEntry {
    std::string name;
    std::string data;
};

struct TestTransferOptions {
    std::uint8_t versionMajor = 1;
    std::uint8_t versionMinor = 0;
    std::uint32_t fileClass = 1;
    std::uint32_t fileType = 0;
    std::string author = "author";
    std::string title = "title";
    std::string description = "description";
};

// The plain image: descriptor at 0, entry table at 1058, data behind it.
std::string BuildTransferImage(const std::vector<TestTransferEntry>& entries,
                               const TestTransferOptions& options = {});
// A compressed file: 98 A0 09 D5, then one gzip member of the image.
std::string CompressTransferImage(const std::string& image);

// Little-endian field access into an image, for tests that damage one field.
void PutDword(std::string& image, std::size_t offset, std::uint32_t value);
void PutWord(std::string& image, std::size_t offset, std::uint16_t value);
