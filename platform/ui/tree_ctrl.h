// CTreeCtrl: the tree of a dialog: items with a text, a number, an image (another when selected)
// from the tree's image list and, with kStyleCheckBoxes, a check box. Item handles stay valid until
// their item is deleted. What the user does reaches the dialog as OnNotify: TVN_SELCHANGED (the
// selection moved), NM_DBLCLK, NM_RCLICK (after the item under the pointer was selected) and
// TVN_CHECKCHANGED (a check box was clicked). Programmatic changes notify nobody. A right click
// records its screen point as the message position (GetMessagePos).
#pragma once

#include <functional>
#include <string>

#include "platform/ui/gdi.h"
#include "platform/ui/wnd.h"

class CImageList;

struct TREEITEM__;
using HTREEITEM = TREEITEM__*;

inline HTREEITEM const TVI_ROOT = reinterpret_cast<HTREEITEM>(static_cast<std::intptr_t>(-0x10000));
inline HTREEITEM const TVI_FIRST = reinterpret_cast<HTREEITEM>(static_cast<std::intptr_t>(-0x0FFFF));
inline HTREEITEM const TVI_LAST = reinterpret_cast<HTREEITEM>(static_cast<std::intptr_t>(-0x0FFFE));

// HitTest's flags: on an item, or on none.
inline constexpr UINT TVHT_NOWHERE = 0x1;
inline constexpr UINT TVHT_ONITEM = 0x46;

inline constexpr UINT TVE_COLLAPSE = 0x1;
inline constexpr UINT TVE_EXPAND = 0x2;
inline constexpr UINT TVE_TOGGLE = 0x3;

inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
inline constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
inline constexpr UINT TVN_SELCHANGED = static_cast<UINT>(-402);
// The facade's own: a user clicked an item's check box.
inline constexpr UINT TVN_CHECKCHANGED = static_cast<UINT>(-499);

class CTreeCtrl : public CWnd {
public:
    using CWnd::CWnd;

    // `after` is TVI_FIRST, TVI_LAST or a child of `parent`; null on failure.
    HTREEITEM InsertItem(const std::string& text, int image = -1, int selectedImage = -1,
                         HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
    BOOL DeleteItem(HTREEITEM item);
    BOOL DeleteAllItems();
    UINT GetCount() const;

    HTREEITEM GetRootItem() const;
    HTREEITEM GetChildItem(HTREEITEM item) const;
    HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
    HTREEITEM GetParentItem(HTREEITEM item) const;
    BOOL ItemHasChildren(HTREEITEM item) const;
    HTREEITEM GetSelectedItem() const;
    BOOL SelectItem(HTREEITEM item);
    BOOL Expand(HTREEITEM item, UINT code);
    BOOL IsExpanded(HTREEITEM item) const;
    BOOL EnsureVisible(HTREEITEM item);
    // The item at a point of the tree's client area (null: none), and where an item lies in it.
    HTREEITEM HitTest(CPoint point, UINT* flags = nullptr) const;
    BOOL GetItemRect(HTREEITEM item, CRect* rect, BOOL textOnly) const;

    std::string GetItemText(HTREEITEM item) const;
    BOOL SetItemText(HTREEITEM item, const std::string& text);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    BOOL SetItemImage(HTREEITEM item, int image, int selectedImage);
    BOOL GetItemImage(HTREEITEM item, int& image, int& selectedImage) const;
    BOOL SetCheck(HTREEITEM item, BOOL checked = TRUE);
    BOOL GetCheck(HTREEITEM item) const;

    // The list is the caller's and must outlive the tree's use of it.
    CImageList* SetImageList(CImageList* images);

    // The facade's own: makes the window a dialog shows for a tree; `notify` gets the user's actions.
    static QWidget* CreateWidget(QWidget* parent, bool checkBoxes, std::function<void(UINT)> notify);
};
