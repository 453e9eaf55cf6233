// The screen as the system's code asks about it: the primary screen's work area and size, the icon
// and edge sizes, and a snapshot of what the screen shows. Windows and drawing are elsewhere.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/gdi.h"
#include "platform/ui/ui_types.h"

inline constexpr UINT SPI_GETWORKAREA = 0x0030;
// pvParam is a CRect*: the primary screen less its panels. FALSE without a desktop.
BOOL SystemParametersInfoA(UINT action, UINT uiParam, void* pvParam, UINT winIni);

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_CXEDGE = 45;
inline constexpr int SM_CYEDGE = 46;
int GetSystemMetrics(int index);

namespace platform::ui {

// What the primary screen shows, at its full pixel size; null when the desktop refuses a snapshot
// (or there is none). Top-level windows of this process are included.
std::unique_ptr<OwnedBitmap> CaptureScreen();
// The same snapshot as a picture file (the format from the name, e.g. ".png"); false without one.
bool SaveScreenPicture(const std::string& path);

}  // namespace platform::ui
