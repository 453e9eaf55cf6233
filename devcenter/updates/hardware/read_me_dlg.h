// CReadMeDlg: the read-me window the hardware update shows before it starts: a local page in the
// HTML view, Continue (IDOK) and Cancel, and printing of the page (a button and a link). Without a
// printer on the machine the page is printed into a PDF file the user names.
#pragma once

#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/html_view.h"

inline constexpr int IDD_README = 200;
inline constexpr int IDC_README_BROWSER = 1174;
inline constexpr int IDC_README_PRINT = 1083;
inline constexpr int IDC_README_PRINT_LINK = 1205;

class CReadMeDlg : public CDialog {
public:
    // The private message of the print link.
    static constexpr UINT WM_PRINT_PAGE = 1034;

    CReadMeDlg();

    // The page to show (a local file); set before the dialog runs.
    std::string m_strUrl;

    CHtmlView& GetView() { return m_view; }
    // Prints the page shown; FALSE when nothing was printed.
    BOOL PrintPage();

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CHtmlView m_view;
};
