// Reads the version stamp note from an ELF file: its note sections or, without section headers,
// its note segments. Only little-endian files are read (every target this suite builds for).
#include "platform/base/version_stamp.h"

#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/base/version_stamp_note.h"

namespace platform {
namespace {

constexpr std::uint32_t kSectionNote = 7;  // SHT_NOTE
constexpr std::uint32_t kSegmentNote = 4;  // PT_NOTE
// No stamp is this large; a bigger note region is not read whole.
constexpr std::uint64_t kMaxNoteRegion = 64u << 10;

// Counts down from the last byte, so p[0] ends up lowest whatever the machine's own byte order:
// the bytes 34 12 give 0x1234. The caller vouches for `bytes` readable bytes, at most 8.
std::uint64_t Little(const std::uint8_t* p, size_t bytes) {
    std::uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;) value = value << 8 | p[i];
    return value;
}

class ElfFile {
public:
    explicit ElfFile(const std::filesystem::path& path) : in_(path, std::ios::binary) {}

    bool Read(std::uint64_t offset, size_t size, std::vector<std::uint8_t>& out) {
        out.assign(size, 0);
        // A failed read leaves the stream in a failed state, in which the next seek would do
        // nothing. The search goes on after a note region that cannot be read, so the state is
        // cleared first.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
        return in_.good() || (in_.eof() && static_cast<size_t>(in_.gcount()) == size);
    }
    explicit operator bool() const { return in_.is_open(); }

private:
    std::ifstream in_;
};

// Walks the notes of one region; the stamp when one of them is it.
std::optional<VersionStamp> FindInNotes(const std::vector<std::uint8_t>& notes) {
    size_t at = 0;
    // `at` stays within notes.size(), because of the check on `end` below, so the subtraction
    // cannot wrap. Twelve bytes are the three 4-byte words in front of a note's name.
    while (notes.size() - at >= 12) {
        const std::uint64_t nameSize = Little(&notes[at], 4);
        const std::uint64_t dataSize = Little(&notes[at + 4], 4);
        const std::uint64_t type = Little(&notes[at + 8], 4);
        const std::uint64_t nameStart = at + 12;
        // Name and data are each padded to four bytes. The owner text takes 7 bytes with its
        // terminator, so its data starts at 12 + 8 = 20. The sums are 64-bit, so two sizes near 4
        // GiB cannot wrap them.
        const std::uint64_t dataStart = nameStart + ((nameSize + 3) & ~3ull);
        const std::uint64_t end = dataStart + ((dataSize + 3) & ~3ull);
        // Leaves out the padding, so a last note whose padding is cut off still counts; the check
        // on `end` only stops the walk.
        if (dataStart + dataSize > notes.size()) return std::nullopt;
        if (type == kVersionNoteType && nameSize == sizeof kVersionNoteOwner &&
            std::memcmp(&notes[nameStart], kVersionNoteOwner, sizeof kVersionNoteOwner) == 0)
            return DecodeVersionStamp(&notes[dataStart], dataSize);
        if (end > notes.size()) return std::nullopt;
        at = end;
    }
    return std::nullopt;
}

}  // namespace

// Sixteen bytes of numbers come first, then the name and value pairs in the map's order, then one
// zero byte. A stamp without strings takes 17 bytes, the least that DecodeVersionStamp accepts.
std::vector<std::uint8_t> EncodeVersionStamp(const VersionStamp& stamp) {
    std::vector<std::uint8_t> data;
    for (const auto* version : {&stamp.fileVersion, &stamp.productVersion})
        for (std::uint16_t number : *version) {
            data.push_back(static_cast<std::uint8_t>(number & 0xFF));
            data.push_back(static_cast<std::uint8_t>(number >> 8));
        }
    for (const auto& [name, value] : stamp.strings) {
        if (name.empty()) continue;  // would end the list
        data.insert(data.end(), name.begin(), name.end());
        data.push_back(0);
        data.insert(data.end(), value.begin(), value.end());
        data.push_back(0);
    }
    data.push_back(0);
    return data;
}

std::optional<VersionStamp> DecodeVersionStamp(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return std::nullopt;
    VersionStamp stamp;
    for (size_t i = 0; i < 4; ++i) {
        stamp.fileVersion[i] = static_cast<std::uint16_t>(Little(data + 2 * i, 2));
        stamp.productVersion[i] = static_cast<std::uint16_t>(Little(data + 8 + 2 * i, 2));
    }
    std::string_view rest(reinterpret_cast<const char*>(data + 16), size - 16);
    // Takes the text up to the next zero byte off the front of `rest`. With no zero byte left it
    // returns false, and the whole stamp is refused rather than returned in part.
    auto next = [&rest](std::string& text) {
        size_t zero = rest.find('\0');
        if (zero == std::string_view::npos) return false;
        text.assign(rest.substr(0, zero));
        rest.remove_prefix(zero + 1);
        return true;
    };
    std::string name, value;
    while (true) {
        if (!next(name)) return std::nullopt;
        // Only an empty name ends the list, so a pair with an empty value is kept, and bytes
        // behind the end are ignored. A name that comes twice keeps its later value.
        if (name.empty()) return stamp;
        if (!next(value)) return std::nullopt;
        stamp.strings[name] = value;
    }
}

std::optional<VersionStamp> ReadVersionStamp(const std::filesystem::path& path) {
    ElfFile file(path);
    if (!file) return std::nullopt;
    // The 32-bit header is 52 bytes, the 64-bit one 64: a file too short for its own kind has no stamp.
    std::vector<std::uint8_t> header;
    if (!file.Read(0, 52, header)) return std::nullopt;
    // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
    // the E of ELF is one.
    if (std::memcmp(header.data(),
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        header[5] != 1 /*little-endian*/)
        return std::nullopt;
    const bool wide = header[4] == 2;
    if (!wide && header[4] != 1) return std::nullopt;
    // The 64-bit fields used below reach up to byte 62, past the 52 bytes read so far, so the
    // longer header is read from the start again.
    if (wide && !file.Read(0, 64, header)) return std::nullopt;
    const size_t word = wide ? 8 : 4;

    // Section headers: type at 4; offset and size after flags and address.
    const std::uint64_t sectionTable = Little(&header[wide ? 0x28 : 0x20], word);
    const std::uint64_t sectionEntry = Little(&header[wide ? 0x3A : 0x2E], 2);
    const std::uint64_t sectionCount = Little(&header[wide ? 0x3C : 0x30], 2);
    // Program headers: type at 0; offset at 8 (64-bit) or 4; file size at 32 or 16.
    const std::uint64_t segmentTable = Little(&header[wide ? 0x20 : 0x1C], word);
    const std::uint64_t segmentEntry = Little(&header[wide ? 0x36 : 0x2A], 2);
    const std::uint64_t segmentCount = Little(&header[wide ? 0x38 : 0x2C], 2);

    std::vector<std::uint8_t> entry, notes;
    auto searchRegion = [&](std::uint64_t offset, std::uint64_t size) -> std::optional<VersionStamp> {
        // The size comes from the file, so it is limited before Read allocates that many bytes. A
        // region that is refused or unreadable does not end the search.
        if (size == 0 || size > kMaxNoteRegion || !file.Read(offset, size, notes)) return std::nullopt;
        return FindInNotes(notes);
    };
    // The entry size is checked because the fields are picked out of an entry by fixed offsets. A
    // file with usable section headers is settled by them alone; its segments are then not looked
    // at.
    if (sectionCount > 0 && sectionEntry >= (wide ? 64u : 40u)) {
        for (std::uint64_t i = 0; i < sectionCount; ++i) {
            if (!file.Read(sectionTable + i * sectionEntry, sectionEntry, entry)) return std::nullopt;
            if (Little(&entry[4], 4) != kSectionNote) continue;
            const std::uint64_t offset = Little(&entry[wide ? 0x18 : 0x10], word);
            const std::uint64_t size = Little(&entry[wide ? 0x20 : 0x14], word);
            if (auto stamp = searchRegion(offset, size)) return stamp;
        }
        return std::nullopt;
    }
    if (segmentEntry < (wide ? 56u : 32u)) return std::nullopt;
    for (std::uint64_t i = 0; i < segmentCount; ++i) {
        if (!file.Read(segmentTable + i * segmentEntry, segmentEntry, entry)) return std::nullopt;
        if (Little(&entry[0], 4) != kSegmentNote) continue;
        const std::uint64_t offset = Little(&entry[wide ? 8 : 4], word);
        const std::uint64_t size = Little(&entry[wide ? 32 : 16], word);
        if (auto stamp = searchRegion(offset, size)) return stamp;
    }
    return std::nullopt;
}

}  // namespace platform
