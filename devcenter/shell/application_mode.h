// How this run of the device manager was started, for the main window, its Components page and the
// update wizard: 0 normal start, 1 a command run (transfer file, firmware update), 11 after
// self-replacement, 20 on the About page, 30 with the update check, 31 with the update check after a
// reader was found. The update wizard sets it back to 0.
#pragma once

inline constexpr int kModeNormal = 0;
inline constexpr int kModeCommand = 1;
inline constexpr int kModeAfterSelfReplacement = 11;
inline constexpr int kModeAbout = 20;
inline constexpr int kModeUpdateCheck = 30;
inline constexpr int kModeUpdateCheckAfterReader = 31;

extern int ApplicationMode;
