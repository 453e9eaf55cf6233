// The size of the main window's pages, in dialog units: every page of the sheet is laid out for it.
#pragma once

inline constexpr int kPageCx = 330;
inline constexpr int kPageCy = 230;
