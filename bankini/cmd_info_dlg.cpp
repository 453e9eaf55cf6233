/*
 * Builds the help box from a table of option and description pairs. The row count sets the
 * dialog's height and the OK button's place, so the table can grow without touching the layout
 * numbers.
 */
#include "bankini/cmd_info_dlg.h"

#include "bankini/resource_ids.h"

namespace {

DialogTemplate CmdInfoTemplate() {
    static const char* const rows[][2] = {
        {"/KV-KB", "Kavira Keyboard eintragen"},
        {"/KV-LPT", "Kavira LPT eintragen"},
        {"/KV-QX", "Kavira QX eintragen"},
        {"/KV-USB", "Kavira USB eintragen"},
        {"/KV-SER", "Kavira SER eintragen"},
        {"/32", "Neben 16-Bit auch 32-Bit Dlls eintragen"},
        {"/A-KB", "Kavira Keyboard als aktiven CT(16Bit) eintragen"},
        {"/A-LPT", "Kavira LPT als aktiven CT(16Bit) eintragen"},
        {"/A-LPT", "Kavira LPT als aktiven CT(16Bit) eintragen"},
        {"/A-QX", "Kavira QX als aktiven CT(16Bit) eintragen"},
        {"/A-USB", "Kavira USB als aktiven CT(16Bit) eintragen"},
        {"/A-SER", "Kavira SER als aktiven CT(16Bit) eintragen"},
        {"/D", "Kavira austragen (alle Versionen)"},
        {"/D-PCSC", "Alle Kavira PC/SC Leser austragen"},
        {"/H", "Diese Hilfe anzeigen"},
    };
    constexpr int kRowHeight = 10;
    constexpr int kTop = 24;
    const int rowCount = static_cast<int>(std::size(rows));
    // 15 rows make the dialog 24 + 15 * 10 + 30 = 204 high; the 30 hold the button and its
    // margins.
    DialogTemplate t{
        IDD_CMD_INFO, "Hilfe zu Kommandozeilenoptionen", 240, kTop + rowCount * kRowHeight + 30, {}};
    auto& c = t.controls;
    c.push_back({ControlKind::Static, IDC_STATIC,
                 "Verf\xfc"
                 "gbare Kommandozeilenoptionen",
                 7, 7, 226, 10});
    for (int i = 0; i < rowCount; ++i) {
        // Rows are 10 apart and 9 high, so neighbours keep a gap of 1; the last of 15 starts at 24
        // + 14 * 10 = 164.
        const int y = kTop + i * kRowHeight;
        c.push_back({ControlKind::Static, IDC_STATIC, rows[i][0], 14, y, 40, 9});
        c.push_back({ControlKind::Static, IDC_STATIC, rows[i][1], 58, y, 175, 9});
    }
    // 8 below the row area: with 15 rows at 182, ending at 196 and leaving 8 under it.
    c.push_back({ControlKind::DefPushButton, IDOK, "OK", 183, kTop + rowCount * kRowHeight + 8, 50, 14});
    return t;
}

}  // namespace

CCmdInfoDlg::CCmdInfoDlg(CWnd* parent) : CDialog(CmdInfoTemplate(), parent) {}
