// The small window a file copy shows while it runs, under its progress title, as the system's file
// copy shows one: a title and a bar that is full when the copy is done. Where no window can be
// shown the copy runs the same without it.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

class CCopyProgressWindow : public CDialog {
public:
    static constexpr int kBar = 1001;
    explicit CCopyProgressWindow(const std::string& title);
    ~CCopyProgressWindow() override;

    // Shows the window before the copy starts.
    void Show();
    // The bar full, then the window gone; nothing when it was not shown.
    void Done();

private:
    BOOL m_shown = FALSE;
};
