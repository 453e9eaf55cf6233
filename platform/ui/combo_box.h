// CComboBox: the drop-down list of a dialog (a list to choose from, nothing typed): texts added in
// order, a number carried by each entry, the selection. No sorting, no edit field, no owner drawing.
#pragma once

#include <string>

#include "platform/ui/wnd.h"

inline constexpr int CB_ERR = -1;

class CComboBox : public CWnd {
public:
    using CWnd::CWnd;

    // The new entry's index (entries stay in the order they were added).
    int AddString(const std::string& text);
    int GetCount() const;
    // CB_ERR for an index that does not exist.
    int SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
    // -1 clears the selection; CB_ERR for any other index that does not exist.
    int SetCurSel(int index);
    // CB_ERR when nothing is selected.
    int GetCurSel() const;
    std::string GetLBText(int index) const;
    // Empties the list (and so the selection).
    void ResetContent();
};
