#include "cardprompt/controls/dim_dlg.h"

#include "cardprompt/controls/prompt_log.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry.h"
#include "platform/ui/screen.h"

namespace {

DWORD ReadDimDesktop() {
    DWORD value = 1;
    CRegistry(HKEY_LOCAL_MACHINE).ReadDword(CReaderPortMgr::kProductKey, "DimDesktop", value);
    return value;
}

DialogTemplate DimTemplate() {
    return {IDD_DIM_DLG,
            "",
            244,
            135,
            {{ControlKind::DefPushButton, IDOK, "X", 7, 7, 14, 14}},
            kDlgNoCaption};
}

}  // namespace

CDimDlg::CDimDlg() : CDialog(DimTemplate()) {}

BOOL CDimDlg::Show() {
    if (ReadDimDesktop() == 0) return FALSE;
    // The snapshot is taken in the window's initialisation, before it is shown: taken again once the
    // cover is on the screen, it would hold the cover itself and darken twice.
    return Create(nullptr);
}

void CDimDlg::CaptureDesktop() {
    m_image.TakeBitmap(platform::ui::CaptureScreen());
    if (m_image.IsEmpty()) PromptLogLine("## Desktop snapshot refused: plain dark cover");
    m_image.SetDivisor(static_cast<int>(100 + ReadDimDesktop()));
    // Grey now, once: every repaint draws the same picture.
    if (!m_image.IsEmpty()) m_image.Grey();
}

BOOL CDimDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    CaptureDesktop();
    ShowWindow(SW_SHOWMAXIMIZED);
    SetTimer(1, 100);
    return TRUE;
}

BOOL CDimDlg::OnEraseBkgnd(CDC& dc) {
    const CSize size = dc.GetSize();
    if (m_image.IsEmpty())
        dc.FillSolidRect({0, 0, size.cx, size.cy}, kPlainCover);
    else
        m_image.DrawGrey(dc, {0, 0, size.cx, size.cy});
    return TRUE;
}

void CDimDlg::OnPaint(CDC& /*dc*/) {}
