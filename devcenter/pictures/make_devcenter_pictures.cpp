// Writes the device manager's pictures as the build makes them: the logos its pages show beside their
// controls, as the installation puts them into its folder: "dm_logo.bmp" (every page: a card reader
// with a chip card in its slot) and "gk_logo.bmp" (the GeldKarte page: a chip card with a coin),
// 24-bit bottom-up bitmaps whose background is pure red, which the pages paint in their own face
// colour; and the program's icon (the reader in 16 and 32 pixels) as XPM pictures in a C++ header
// that the program compiles in, its background transparent, and as the PNG files of the desktop's icon
// theme ("<size>x<size>/apps/kavira-devcenter.png"), which the menu entry names.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Colour {
    std::uint8_t r, g, b;
};

constexpr Colour kBackground{0xFF, 0x00, 0x00};  // becomes the page's face colour
constexpr Colour kBody{0x3C, 0x46, 0x55};
constexpr Colour kBodyEdge{0x24, 0x2B, 0x35};
constexpr Colour kSlot{0x10, 0x14, 0x18};
constexpr Colour kCard{0xF4, 0xF6, 0xF8};
constexpr Colour kCardEdge{0x9A, 0xA4, 0xB0};
constexpr Colour kChip{0xD9, 0xB0, 0x3C};
constexpr Colour kChipLine{0x9C, 0x7A, 0x1E};
constexpr Colour kLed{0x2E, 0xC4, 0x4A};
constexpr Colour kKey{0xC8, 0xCE, 0xD6};
constexpr Colour kBlue{0x1E, 0x4F, 0x9C};
constexpr Colour kBlueDark{0x12, 0x33, 0x6A};
constexpr Colour kCoin{0xE8, 0xC2, 0x3A};
constexpr Colour kCoinEdge{0xA8, 0x84, 0x1C};

class Picture {
public:
    Picture(int width, int height) : m_width(width), m_height(height), m_pixels(std::size_t(width) * height, kBackground) {}

    // A filled rectangle with corners rounded by the radius, optionally with a one-pixel edge.
    void Box(int x, int y, int w, int h, int radius, Colour fill, const Colour* edge = nullptr) {
        for (int row = y; row < y + h; ++row)
            for (int col = x; col < x + w; ++col) {
                if (!Inside(col - x, row - y, w, h, radius)) continue;
                const bool border = !Inside(col - x - 1, row - y, w - 2, h, radius) || !Inside(col - x, row - y - 1, w, h - 2, radius);
                Set(col, row, edge && border ? *edge : fill);
            }
    }
    void Disc(int cx, int cy, int radius, Colour fill, Colour edge) {
        for (int row = cy - radius; row <= cy + radius; ++row)
            for (int col = cx - radius; col <= cx + radius; ++col) {
                const int d = (col - cx) * (col - cx) + (row - cy) * (row - cy);
                if (d <= radius * radius) Set(col, row, d > (radius - 2) * (radius - 2) ? edge : fill);
            }
    }
    // The chip's contact pads: a golden square divided by lines.
    void Chip(int x, int y, int w, int h) {
        Box(x, y, w, h, 2, kChip, &kChipLine);
        for (int col = x + 1; col < x + w - 1; ++col) Set(col, y + h / 2, kChipLine);
        for (int row = y + 1; row < y + h - 1; ++row)
            if (row < y + h / 3 || row > y + 2 * h / 3) Set(x + w / 2, row, kChipLine);
        for (int row = y + 1; row < y + h - 1; ++row) {
            Set(x + w / 3, row, row < y + h / 2 ? kChip : kChipLine);
            Set(x + 2 * w / 3, row, row > y + h / 2 ? kChip : kChipLine);
        }
    }

    bool Save(const std::filesystem::path& path) const {
        const int stride = (m_width * 3 + 3) / 4 * 4;
        const std::uint32_t bitsSize = static_cast<std::uint32_t>(stride * m_height);
        std::string out;
        auto word16 = [&](std::uint32_t v) { out += char(v & 0xFF), out += char(v >> 8 & 0xFF); };
        auto word32 = [&](std::uint32_t v) { word16(v & 0xFFFF), word16(v >> 16); };
        out += "BM";
        word32(14 + 40 + bitsSize);
        word32(0);
        word32(14 + 40);
        word32(40);
        word32(static_cast<std::uint32_t>(m_width));
        word32(static_cast<std::uint32_t>(m_height));  // positive: the bottom row first
        word16(1);
        word16(24);
        word32(0);  // no compression
        word32(bitsSize);
        word32(2835);  // 72 dpi
        word32(2835);
        word32(0);
        word32(0);
        for (int row = m_height - 1; row >= 0; --row) {
            for (int col = 0; col < m_width; ++col) {
                const Colour& c = m_pixels[std::size_t(row) * m_width + col];
                out += char(c.b), out += char(c.g), out += char(c.r);
            }
            out.append(std::size_t(stride - m_width * 3), '\0');
        }
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        return static_cast<bool>(file);
    }

    // The picture as a PNG file (8-bit RGBA, the background transparent), its image data in stored
    // deflate blocks: small pictures need no compression.
    bool Png(const std::filesystem::path& path) const {
        std::string raw;
        for (int row = 0; row < m_height; ++row) {
            raw += '\0';  // no filter
            for (int col = 0; col < m_width; ++col) {
                const Colour& c = m_pixels[std::size_t(row) * m_width + col];
                const bool clear = c.r == kBackground.r && c.g == kBackground.g && c.b == kBackground.b;
                raw += clear ? std::string(4, '\0') : std::string{char(c.r), char(c.g), char(c.b), char(0xFF)};
            }
        }
        auto big32 = [](std::string& out, std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) out += char(v >> shift & 0xFF);
        };
        std::string zlib = "\x78\x01";
        for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
            const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
            zlib += char(at + length >= raw.size() ? 1 : 0);  // the last block, stored
            zlib += char(length & 0xFF), zlib += char(length >> 8);
            zlib += char(~length & 0xFF), zlib += char(~length >> 8 & 0xFF);
            zlib.append(raw, at, length);
        }
        std::uint32_t a = 1, b = 0;
        for (unsigned char byte : raw) a = (a + byte) % 65521, b = (b + a) % 65521;
        big32(zlib, b << 16 | a);
        std::string out = "\x89PNG\r\n\x1a\n";
        auto chunk = [&](const char* type, const std::string& data) {
            big32(out, static_cast<std::uint32_t>(data.size()));
            const std::string typed = type + data;
            std::uint32_t crc = 0xFFFFFFFFu;
            for (unsigned char byte : typed) {
                crc ^= byte;
                for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
            }
            out += typed;
            big32(out, ~crc);
        };
        std::string header;
        big32(header, static_cast<std::uint32_t>(m_width));
        big32(header, static_cast<std::uint32_t>(m_height));
        header += std::string{8, 6, 0, 0, 0};  // 8 bits a sample, RGBA, deflate, no filter, no interlace
        chunk("IHDR", header);
        chunk("IDAT", zlib);
        chunk("IEND", "");
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        return static_cast<bool>(file);
    }

    // The picture as a C++ array of XPM lines named `name`; the background is transparent.
    std::string Xpm(const std::string& name) const {
        const std::string symbols = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::map<std::uint32_t, char> symbolOf;
        std::string colours;
        auto key = [](Colour c) { return std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b; };
        symbolOf[key(kBackground)] = '.';
        colours += "\". c None\",\n";
        for (const Colour& c : m_pixels) {
            if (symbolOf.count(key(c)) != 0) continue;
            const char symbol = symbols.at(symbolOf.size() - 1);
            symbolOf[key(c)] = symbol;
            char line[32];
            std::snprintf(line, sizeof line, "\"%c c #%02X%02X%02X\",\n", symbol, c.r, c.g, c.b);
            colours += line;
        }
        std::string out = "static const char* const " + name + "[] = {\n";
        out += "\"" + std::to_string(m_width) + " " + std::to_string(m_height) + " " + std::to_string(symbolOf.size()) +
               " 1\",\n" + colours;
        for (int row = 0; row < m_height; ++row) {
            out += '"';
            for (int col = 0; col < m_width; ++col) out += symbolOf[key(m_pixels[std::size_t(row) * m_width + col])];
            out += "\",\n";
        }
        return out + "};\n";
    }

private:
    static bool Inside(int x, int y, int w, int h, int radius) {
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        const int cx = x < radius ? radius : x >= w - radius ? w - radius - 1 : x;
        const int cy = y < radius ? radius : y >= h - radius ? h - radius - 1 : y;
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
    }
    void Set(int x, int y, Colour c) {
        if (x >= 0 && y >= 0 && x < m_width && y < m_height) m_pixels[std::size_t(y) * m_width + x] = c;
    }

    int m_width, m_height;
    std::vector<Colour> m_pixels;
};

// A desk reader with a keypad and its status light, a chip card half in its slot.
Picture ReaderLogo() {
    Picture p(96, 192);
    p.Box(20, 8, 56, 84, 5, kCard, &kCardEdge);
    p.Chip(34, 22, 18, 14);
    p.Box(10, 70, 76, 112, 10, kBody, &kBodyEdge);
    p.Box(16, 76, 64, 6, 2, kSlot);
    p.Box(19, 68, 58, 8, 0, kCard, &kCardEdge);  // the card's lower part going into the slot
    p.Box(16, 76, 64, 3, 1, kSlot);
    p.Box(18, 92, 60, 22, 3, kBlueDark);  // the display
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 3; ++col) p.Box(22 + col * 18, 122 + row * 13, 14, 9, 2, kKey);
    p.Disc(70, 174, 3, kLed, kLed);
    return p;
}

// A chip card with a coin before it.
Picture GeldKarteLogo() {
    Picture p(96, 112);
    p.Box(4, 14, 86, 56, 6, kBlue, &kBlueDark);
    p.Chip(14, 30, 20, 16);
    p.Box(4, 58, 86, 4, 0, kBlueDark);
    p.Disc(66, 78, 22, kCoin, kCoinEdge);
    p.Disc(66, 78, 13, kCoin, kCoinEdge);
    return p;
}

// The program's icon: the desk reader with its card, drawn for 32 and for 16 pixels.
Picture ProgramIcon32() {
    Picture p(32, 32);
    p.Box(9, 1, 14, 15, 2, kCard, &kCardEdge);
    p.Chip(12, 4, 7, 6);
    p.Box(3, 12, 26, 19, 3, kBody, &kBodyEdge);
    p.Box(6, 13, 20, 2, 0, kSlot);
    p.Box(7, 17, 18, 4, 1, kBlueDark);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) p.Box(8 + col * 6, 23 + row * 4, 4, 2, 0, kKey);
    p.Box(25, 27, 2, 2, 0, kLed);
    return p;
}

Picture ProgramIcon16() {
    Picture p(16, 16);
    p.Box(5, 0, 7, 7, 1, kCard, &kCardEdge);
    p.Box(6, 2, 3, 2, 0, kChip);
    p.Box(1, 6, 14, 10, 2, kBody, &kBodyEdge);
    p.Box(3, 6, 10, 1, 0, kSlot);
    p.Box(4, 8, 8, 2, 0, kBlueDark);
    p.Box(4, 12, 2, 1, 0, kKey);
    p.Box(7, 12, 2, 1, 0, kKey);
    p.Box(12, 13, 1, 1, 0, kLed);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_devcenter_pictures <logo folder> <icon header> <icon theme folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const auto& [name, picture] : {std::pair{"dm_logo.bmp", ReaderLogo()}, std::pair{"gk_logo.bmp", GeldKarteLogo()}}) {
        if (!picture.Save(folder / name)) {
            std::fprintf(stderr, "make_devcenter_pictures: cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    const std::filesystem::path header = argv[2];
    std::filesystem::create_directories(header.parent_path(), error);
    std::ofstream out(header, std::ios::trunc);
    out << "// The device manager's program icon, made by make_devcenter_pictures.\n#pragma once\n\n"
        << ProgramIcon16().Xpm("kProgramIcon16") << "\n" << ProgramIcon32().Xpm("kProgramIcon32");
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_devcenter_pictures: cannot write %s\n", header.c_str());
        return 1;
    }
    const std::filesystem::path theme = argv[3];
    for (const auto& [size, picture] : {std::pair{16, ProgramIcon16()}, std::pair{32, ProgramIcon32()}}) {
        const auto path = theme / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / "kavira-devcenter.png";
        if (!picture.Png(path)) {
            std::fprintf(stderr, "make_devcenter_pictures: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
