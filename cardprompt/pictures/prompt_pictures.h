// The prompt program's pictures by their resource numbers: bitmaps (the display font, reader logos,
// key mark, backgrounds, notice picture) and icons, drawn for this program and compiled in as XPM.
// A number without a picture, or one that cannot be loaded, gives null and a log line.
#pragma once

#include "platform/ui/picture.h"

inline constexpr int IDI_PROMPT_PLACEHOLDER = 131;
inline constexpr int IDB_MATRIX_FONT = 132;
inline constexpr int IDI_PROMPT_HEADER = 133;
inline constexpr int IDI_READER_DISPLAY_ON = 135;
inline constexpr int IDI_READER_DISPLAY_OFF = 136;
inline constexpr int IDI_KEY_WARNING = 139;
inline constexpr int IDB_LOGO_PINPAD = 141;
inline constexpr int IDB_DIALOG_BACKGROUND = 142;
inline constexpr int IDB_KEY_MARK = 143;
inline constexpr int IDB_HEADER_BACKGROUND = 144;
inline constexpr int IDB_LOGO_KB = 145;
inline constexpr int IDB_LOGO_TPX_STACK = 146;
inline constexpr int IDB_NOTICE_PICTURE = 154;

HBITMAP LoadPromptBitmap(int id);
HICON LoadPromptIcon(int id);
