// The banking ini tool's resource ids (dialog templates, controls, strings) and its string table.
// The dialogs' layouts are in their own files.
#pragma once

#include <string>

#include "platform/base/win_types.h"

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_SETUPFUNDARO_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDD_INSTALL_OPTION = 129;
inline constexpr int IDD_CMD_INFO = 130;

// Strings.
inline constexpr UINT IDS_ABOUTBOX = 101;
inline constexpr UINT IDS_NO_READER_CHOSEN = 102;
inline constexpr UINT IDS_ONLY_ONE_ACTIVE = 103;

// The window-menu command of the about item.
inline constexpr UINT IDM_ABOUTBOX = 0x0010;

// Main dialog.
inline constexpr int IDC_INI_TEXT = 1000;
inline constexpr int IDC_ADD = 1001;
inline constexpr int IDC_REMOVE = 1002;
inline constexpr int IDC_TEST = 1008;
inline constexpr int IDC_REMOVE_PCSC = 1009;

// Option dialog: the model check boxes and their "Aktivieren" boxes, keyboard to serial.
inline constexpr int IDC_MODEL_KB = 1002;
inline constexpr int IDC_MODEL_LPT = 1003;
inline constexpr int IDC_MODEL_USB = 1009;
inline constexpr int IDC_MODEL_SER = 1010;
inline constexpr int IDC_ACTIVE_KB = 1006;
inline constexpr int IDC_ACTIVE_LPT = 1007;
inline constexpr int IDC_ACTIVE_USB = 1012;
inline constexpr int IDC_ACTIVE_SER = 1013;
inline constexpr int IDC_CTAPI_16 = 1004;
inline constexpr int IDC_CTAPI_16_32 = 1005;

// About dialog.
inline constexpr int IDC_BUILD_DATE = 1007;

// The text of a string id; empty for an unknown id.
std::string LoadResourceString(UINT id);
