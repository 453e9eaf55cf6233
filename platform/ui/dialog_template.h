// A dialog template built in code: title, size and the controls with their ids, kinds, texts,
// positions and styles, in dialog units as a resource script gives them. Data only; CDialog
// makes the windows.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

// The id of controls that are never addressed (labels, frames).
inline constexpr int IDC_STATIC = -1;

enum class ControlKind {
    PushButton,
    DefPushButton,  // the button that Enter presses
    CheckBox,       // toggles itself when clicked
    RadioButton,    // exclusive within its group
    GroupBox,
    Static,   // a text label
    Label,    // a text label that can be bold or a link (a CLabel)
    Picture,  // a frame for a picture
    Edit,
    ReportList,  // a CReportCtrl
    Painted,     // a control that a class of the system's code paints (CWnd::SubclassDlgItem)
    DropDownList,  // a CComboBox: a list to choose from, nothing typed
    ProgressBar,   // a CProgressCtrl
    Slider,        // a CSliderCtrl (track bar); kStyleVertical stands it upright
    TreeView,      // a CTreeCtrl; kStyleCheckBoxes gives each item a check box
};

// Control styles.
inline constexpr DWORD kStyleGroup = 0x1;     // starts a new group of radio buttons
inline constexpr DWORD kStyleDisabled = 0x2;  // disabled at first
inline constexpr DWORD kStyleHidden = 0x4;    // not shown at first
inline constexpr DWORD kStyleReadOnly = 0x8;
inline constexpr DWORD kStyleMultiLine = 0x10;
inline constexpr DWORD kStylePassword = 0x20;  // an edit that shows its characters masked
inline constexpr DWORD kStyleSunken = 0x40;    // a text label in a sunken frame
inline constexpr DWORD kStyleVertical = 0x80;  // a progress bar or slider standing upright
inline constexpr DWORD kStyleCheckBoxes = 0x100;  // a tree with a check box at each item
inline constexpr DWORD kStyleWordWrap = 0x200;    // a multi-line edit that wraps its lines at the edge

struct DialogControl {
    ControlKind kind;
    int id;
    std::string text;
    int x, y, cx, cy;  // dialog units
    DWORD style = 0;
};

// Dialog frame styles.
inline constexpr DWORD kDlgNoSystemMenu = 0x1;   // no window menu and no close button
inline constexpr DWORD kDlgToolWindow = 0x2;     // a small tool frame, not in the task bar
inline constexpr DWORD kDlgTopMost = 0x4;        // above all windows that are not top-most
inline constexpr DWORD kDlgSetForeground = 0x8;  // asks for the foreground when shown
inline constexpr DWORD kDlgNoCaption = 0x10;     // no title bar at all
inline constexpr DWORD kDlgVisible = 0x20;       // a modeless dialog is shown when created

struct DialogTemplate {
    int id = 0;
    std::string title;
    int cx = 0, cy = 0;  // dialog units
    std::vector<DialogControl> controls;
    DWORD style = 0;
};
