// Pictures a program carries, as bitmap and icon handles: made from XPM pictures compiled into the
// program (the XPM text is C++ source, as a resource script's bitmap is a resource). A handle lives
// as long as the process; the same picture always gives the same handle. Drawing is not here.
#pragma once

#include <initializer_list>

struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HICON__;
using HICON = HICON__*;

namespace platform::ui {

// Null when the text is no valid XPM picture.
HBITMAP LoadXpmBitmap(const char* const* xpm);
// One icon in several sizes (16 and 32 pixels, say); the window picks the size it shows.
HICON LoadXpmIcon(std::initializer_list<const char* const*> sizes);

}  // namespace platform::ui
