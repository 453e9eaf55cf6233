/*
 * Builds a minimal ELF image in memory and writes it out in one go. The encoded stamp becomes the
 * payload of a note, and a section table at the end lets a reader find that note by type or name.
 * Parts are appended in file order, and each offset is taken from the current size just before its
 * part is added.
 */
#include "testing/stamped_file.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/base/version_stamp_note.h"

namespace testing_support {
namespace {

// Stores the low `bytes` bytes of `value`, lowest first, over existing ones: the vector must
// already reach `at + bytes`, as it is never grown here.
void Put(std::vector<std::uint8_t>& out, size_t at, std::uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Pads relative to the vector's own start, which matches file alignment only because the note
// begins at offset 64.
void Align4(std::vector<std::uint8_t>& out) {
    while (out.size() % 4) out.push_back(0);
}

}  // namespace

// ELF64 little-endian: header, the note, the section names, then three section headers (none,
// the note, the names).
void WriteStampedFile(const std::filesystem::path& path, const platform::VersionStamp& stamp) {
    std::vector<std::uint8_t> file(64, 0);
    std::memcpy(file.data(),
                "\x7F"
                "ELF\x02\x01\x01",
                7);
    Put(file, 0x10, 1, 2);     // relocatable
    Put(file, 0x12, 0x3E, 2);  // x86-64
    Put(file, 0x14, 1, 4);

    const size_t noteAt = file.size();
    const std::vector<std::uint8_t> data = platform::EncodeVersionStamp(stamp);
    std::vector<std::uint8_t> note(12, 0);
    Put(note, 0, sizeof platform::kVersionNoteOwner, 4);
    // The size goes in without padding, so a reader must round it up to 4 itself.
    Put(note, 4, data.size(), 4);
    Put(note, 8, platform::kVersionNoteType, 4);
    note.insert(note.end(), platform::kVersionNoteOwner,
                platform::kVersionNoteOwner + sizeof platform::kVersionNoteOwner);
    Align4(note);
    note.insert(note.end(), data.begin(), data.end());
    Align4(note);
    file.insert(file.end(), note.begin(), note.end());

    const size_t namesAt = file.size();
    // The explicit length keeps the leading NUL, which a plain literal would drop; offset 0 is
    // thus the empty name.
    const std::string names =
        std::string("\0", 1) + platform::kVersionNoteSection + '\0' + ".shstrtab" + '\0';
    file.insert(file.end(), names.begin(), names.end());
    while (file.size() % 8) file.push_back(0);

    const size_t tableAt = file.size();
    file.resize(tableAt + 3 * 64, 0);
    const size_t noteHeader = tableAt + 64, namesHeader = tableAt + 128;
    Put(file, noteHeader + 0, 1, 4);  // name offset
    Put(file, noteHeader + 4, 7, 4);  // SHT_NOTE
    Put(file, noteHeader + 0x18, noteAt, 8);
    Put(file, noteHeader + 0x20, note.size(), 8);
    Put(file, noteHeader + 0x30, 4, 8);
    // Skips the leading NUL, the note section's name and its NUL: a 10-character name gives offset
    // 12.
    Put(file, namesHeader + 0, 2 + std::strlen(platform::kVersionNoteSection), 4);
    Put(file, namesHeader + 4, 3, 4);  // SHT_STRTAB
    Put(file, namesHeader + 0x18, namesAt, 8);
    Put(file, namesHeader + 0x20, names.size(), 8);
    Put(file, namesHeader + 0x30, 1, 8);

    Put(file, 0x28, tableAt, 8);  // section table
    Put(file, 0x34, 64, 2);       // header size
    Put(file, 0x3A, 64, 2);       // section entry size
    Put(file, 0x3C, 3, 2);        // sections
    Put(file, 0x3E, 2, 2);        // names section

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testing_support
