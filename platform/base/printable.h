// Text from others (names on disk, a child's output, a record's fields) made safe to show on a
// terminal. Not a quoting for shells or files.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Escapes control characters for a terminal over a stream of pieces: C0 controls (but the line's end
// and tab), DEL, the C1 controls in UTF-8 (0xC2 0x80-0x9F, shown by their code) and every byte that is
// no part of a well-formed UTF-8 sequence (a lone 0x9B, the 8-bit CSI, among them) become "\xHH". A
// UTF-8 sequence a piece ends inside is kept for the next piece, so that no cut lets one through.
class ControlEscaper {
public:
    // The piece as it may be shown; the start of a sequence it ends inside is kept back.
    std::string Feed(std::string_view bytes);
    // The end of the stream: what was kept back, each byte on its own.
    std::string Finish();

private:
    std::string pending_;
};

// `text` as it may be shown on a terminal, escaped as ControlEscaper does it, so that another user's
// bytes in a name set no terminal's title, colour or keys.
std::string Printable(std::string_view text);

}  // namespace platform
