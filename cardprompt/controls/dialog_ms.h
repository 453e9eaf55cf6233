// CDialogMs: the base of the prompt program's dialogs with a header strip (CDialogHeader) and a
// background picture drawn stretched over the dialog. Its controls draw over that background.
#pragma once

#include <string>

#include "cardprompt/controls/dialog_header.h"
#include "platform/ui/bitmap_image.h"
#include "platform/ui/dialog.h"

class CDialogMs : public CDialog {
public:
    using CDialog::CDialog;

    void SetHeaderTitle(const std::string& text);
    void SetHeaderDescription(const std::string& text);
    void SetHeaderIcon(HICON icon);
    // The program's bitmap of that number becomes the background; an unknown one leaves it plain.
    void SetBackgroundBitmap(int resourceId);

    CDialogHeader& GetHeader() { return m_header; }

    BOOL OnEraseBkgnd(CDC& dc) override;

protected:
    // Inserts the header and moves the template's controls below it.
    void PreInitDialog() override;

    CDialogHeader m_header;
    CBitmapImage m_background;
};
