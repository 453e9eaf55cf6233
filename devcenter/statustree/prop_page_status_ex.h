// The Status page of the device manager: the PC/SC diagnosis of the computer as a tree (the
// computer, its readers with their properties, the services, the processes that loaded the
// smart-card library and the smart-card reader groups). It asks the PC/SC service through its
// control requests and falls back to the smart-card API when the service does not answer. While
// the page is shown it looks every 2 s at the reader signature (the service's PnP id, or the
// number of smart-card readers) and builds the tree again when it changed; the refresh link builds
// it on request. A tree that shows a reader the service has not opened its PC/SC device for yet (no
// device name, so its lock mode cannot be probed) is built again at the next looks, a few at most,
// although the signature stays. The timer runs on the platform clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devcenter/pages/dib_static.h"
#include "devcenter/statustree/pcsc_tree_items.h"
#include "devcenter/pages/progress_dlg.h"
#include "platform/ui/image_list.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/tree_ctrl.h"

class CPcScReaderObj;

inline constexpr int IDD_PP_STATUSEX = 143;
inline constexpr int IDC_STATUSEX_TREE = 1075;
inline constexpr int IDC_STATUSEX_LOGO = 1085;
inline constexpr int IDC_STATUSEX_REFRESH = 1206;
inline constexpr int IDC_STATUSEX_EXTENDED = 1262;
// The refresh link's message to the page.
inline constexpr UINT WM_STATUSEX_REFRESH = 0x0400 + 10;

// The picture strip of the tree (24 images of 16 x 16, white transparent).
HBITMAP StatusTreePictures();

// The tree as text: one line per node, two blanks of indentation per level, then "[image] caption".
std::string StatusTreeText(const CTreeCtrl& tree);

// The page's tree: hands a right-click to the item under it and the chosen entry to that item,
// as long as the item is still registered (a rebuild may have run while the menu was open).
class CStatusExTreeCtrl {
public:
    void Attach(CTreeCtrl* tree) { m_pTree = tree; }
    CTreeCtrl* Get() const { return m_pTree; }
    // The context menu at a screen point ((-1, -1): the message position) for the node under it.
    void OnContextMenu(CPoint point);
    // An item's entry runs: its waits dispatch window messages, and the item must outlive them.
    bool IsRunningCommand() const { return m_nRunningCommands > 0; }

private:
    CTreeCtrl* m_pTree = nullptr;
    CPcScTreeItem* m_pContextItem = nullptr;
    int m_nRunningCommands = 0;  // an entry chosen while another one's command waits runs inside it
};

class CPropPageStatusEx : public CPropertyPage, public StatusPageTimer {
public:
    static constexpr UINT_PTR kRefreshTimer = 1;
    static constexpr UINT kFirstLookMs = 100;
    static constexpr UINT kLookMs = 2000;
    static constexpr int kProgressSteps = 25;
    // Looks that build the tree again while it shows a reader without its PC/SC device name.
    static constexpr int kNamelessReaderLooks = 5;

    CPropPageStatusEx();
    ~CPropPageStatusEx() override;

    // 1 after a complete build; 0 when refused (a build of the same thread runs), failed, or put off
    // while a tree entry's command runs (the build follows when the command has ended: the items it
    // would delete are in use).
    int BuildTree();
    CTreeCtrl* GetTree() const { return m_tree.Get(); }
    const std::string& GetSignature() const { return m_strSignature; }
    int BuildsDone() const { return m_nBuildsDone; }

    void StopRefreshTimer() override { KillTimer(kRefreshTimer); }
    void StartRefreshTimer(UINT ms) override { SetTimer(kRefreshTimer, ms); }

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnCommand(int id) override;
    BOOL OnNotify(int id, UINT code) override;
    void OnTimer(UINT_PTR id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // Steps 3 to 10 of a build; throws what a step throws.
    void FillTree();
    void InsertReader(const CPcScReaderObj& reader);
    template <typename Item>
    Item* Add(Item* item, HTREEITEM parent);
    std::string CurrentSignature();
    void StepProgress();

    CImageList m_images;
    CProgressDlg m_progress;
    CDIBStatic m_logo;
    CStatusExTreeCtrl m_tree;
    std::recursive_mutex m_buildLock;
    int m_nBuildDepth = 0;
    std::thread::id m_builder;
    bool m_bBuildAfterCommand = false;
    std::string m_strSignature;
    int m_nBuildsDone = 0;
    // The last build showed a reader without its PC/SC device name; the looks that may still build
    // again for it (renewed when the signature changes).
    bool m_bNamelessReader = false;
    int m_nNamelessLooksLeft = 0;
    HTREEITEM m_hComputer = nullptr;
    HTREEITEM m_hReaders = nullptr;
    HTREEITEM m_hServices = nullptr;
    HTREEITEM m_hScardDll = nullptr;
    HTREEITEM m_hGroups = nullptr;
    LONG m_nNoProcessList = 0;
};
