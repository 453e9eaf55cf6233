// Helpers for fuzz targets whose input is several texts at once (a registry value per line, one answer per
// request): the input is cut at lines that hold "%%" alone, so seeds stay readable and the fuzzer learns the
// separator from the comparisons it sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_input {

inline std::vector<std::string> Split(const std::uint8_t* data, std::size_t size, std::size_t maxParts = 64) {
    constexpr std::string_view kSeparator = "\n%%\n";
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    while (parts.size() + 1 < maxParts) {
        const std::size_t at = rest.find(kSeparator);
        if (at == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + kSeparator.size());
    }
    parts.emplace_back(rest);
    return parts;
}

// The part at `index`, or an empty text past the end.
inline const std::string& Part(const std::vector<std::string>& parts, std::size_t index) {
    static const std::string empty;
    return index < parts.size() ? parts[index] : empty;
}

// For targets that play both sides of an exchange (the calls made and the answers a faked peer gives): the
// input read a byte or a word at a time, in the order the two sides ask. Past the end every byte reads as 0.
struct ByteScript {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    std::uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Big-endian.
    std::uint32_t Word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
        return value;
    }
    std::string Text(std::size_t count) {
        std::string text;
        for (; count > 0 && size > 0; --count) text.push_back(static_cast<char>(Byte()));
        return text;
    }
    // A faked peer's answer into a caller's buffer of `*room` bytes: its length (two bytes, low first), its
    // bytes and `tail` zero bytes after them. False when it would not fit; else its length in `*room`.
    bool Answer(void* out, std::uint32_t* room, std::size_t tail = 0) {
        const std::size_t low = Byte();
        const std::size_t length = (low | std::size_t{Byte()} << 8) + tail;
        if (length > *room) return false;
        const std::string bytes = Text(length - tail) + std::string(tail, '\0');
        if (out != nullptr && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        *room = static_cast<std::uint32_t>(bytes.size());
        return true;
    }
};

}  // namespace fuzz_input
