// Text from others (names on disk, a child's output, a record's fields) made safe to show on a
// terminal. Not a quoting for shells or files.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` as it may be shown on a terminal: control characters (but the line's end and tab) become
// "\xHH", so that another user's bytes in a name set no terminal's title, colour or keys.
std::string Printable(std::string_view text);

}  // namespace platform
