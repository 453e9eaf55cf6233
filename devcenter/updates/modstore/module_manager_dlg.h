// The module manager of a TRX-platform reader: the reader's modules beside the local module store's,
// chosen by group, template or single check, with the memory they take and each item's HTML
// description; Update replaces the reader's modules (CVintaAModulStore). Also the reader choice that
// opens it from the Components page, the copy of a store file into the data folder, and the
// parameter dialog of "/MS".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/reader_ids.h"
#include "common/data/su_version.h"
#include "devcenter/updates/modstore/module_mgr_choice.h"
#include "devcenter/updates/modstore/vinta_a_modul_store.h"
#include "platform/ui/dialog.h"
#include "platform/ui/html_view.h"
#include "platform/ui/tree_ctrl.h"

inline constexpr int IDD_MODULE_MANAGER = 225;
inline constexpr int IDC_MODMGR_TREE = 1214;
inline constexpr int IDC_MODMGR_TEMPLATES = 1215;
inline constexpr int IDC_MODMGR_TEMPLATES_LAB = 1232;
inline constexpr int IDC_MODMGR_GRP_MODULE = 1224;
inline constexpr int IDC_MODMGR_GRP_INFO = 1225;
inline constexpr int IDC_MODMGR_GRP_DESC = 1226;
inline constexpr int IDC_MODMGR_DESC = 1221;
inline constexpr int IDC_MODMGR_LAB_READER = 1227;
inline constexpr int IDC_MODMGR_READER = 1222;
inline constexpr int IDC_MODMGR_LAB_PC = 1228;
inline constexpr int IDC_MODMGR_PC = 1223;
inline constexpr int IDC_MODMGR_LAB_MAX = 1229;
inline constexpr int IDC_MODMGR_MAX = 1218;
inline constexpr int IDC_MODMGR_LAB_FREE = 1230;
inline constexpr int IDC_MODMGR_FREE = 1219;
inline constexpr int IDC_MODMGR_LAB_COUNT = 1231;
inline constexpr int IDC_MODMGR_COUNT = 1220;
inline constexpr int IDC_MODMGR_BAR = 1216;
inline constexpr int IDC_MODMGR_REFRESH = 1208;

inline constexpr int IDD_MOD_STORE_SEL_READER = 232;
inline constexpr int IDC_MSSR_READERS = 1170;
inline constexpr int IDC_MSSR_GROUP = 1258;

inline constexpr int IDD_CREATE_MOD_STORE_INFO = 228;
inline constexpr int IDC_CMSI_OUTPUT = 1235;
inline constexpr int IDC_CMSI_MAJOR = 1236;
inline constexpr int IDC_CMSI_MINOR = 1237;
inline constexpr int IDC_CMSI_BUILD = 1238;
inline constexpr int IDC_CMSI_STRUCT = 1239;

class CModulManagerDlg : public CDialog {
public:
    explicit CModulManagerDlg(ReaderId readerId, CWnd* parent = nullptr);
    ~CModulManagerDlg() override;

    CVintaAModulStore& Store() { return *m_store; }
    const CModuleMgrChoice& Choice() const { return m_choice; }
    // The tree item of the choice's item `index`.
    HTREEITEM TreeItem(std::size_t index) const { return index < m_treeItems.size() ? m_treeItems[index] : nullptr; }
    CHtmlView& Description() { return m_html; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    BOOL OnNotify(int id, UINT code) override;
    void OnSelChange(int id) override;
    void OnOK() override;
    // Seams: the store object (tests give one that answers its questions), and whether the update
    // must first restart the program elevated.
    virtual std::unique_ptr<CVintaAModulStore> MakeStore();
    virtual BOOL NeedsElevation();

private:
    BOOL Load();
    void FillTree();
    void ShowChoice();  // the tree's check boxes from the choice
    void UpdateInfo();
    void OnTreeCheck();
    // The access check before the update: TRUE to go on.
    BOOL CheckAccess();

    ReaderId m_nReaderId;
    std::unique_ptr<CVintaAModulStore> m_store;
    CModuleMgrChoice m_choice;
    std::vector<HTREEITEM> m_treeItems;
    CHtmlView m_html;
    BOOL m_bReady = FALSE;
};

// What the update button asks of the program when this process must first run elevated, installed by
// the program: its notice that says so (IDOK goes on) and its restart with administrator rights
// (TRUE: the elevated program started and this run ends). Without it: a message box, and no restart.
struct ModuleManagerElevation {
    std::function<int()> notice;
    std::function<BOOL()> restart;
};
// Installs it for the process; gives the one installed before.
ModuleManagerElevation SetModuleManagerElevation(ModuleManagerElevation elevation);
const ModuleManagerElevation& GetModuleManagerElevation();

// Runs the module manager for the reader; TRUE when it ended with OK.
BOOL ShowModuleManagerDlg(ReaderId readerId);

// The reader choice of the Components page: the module-store readers; with exactly one, the module
// manager opens at once.
class CModStoreSelectReaderDlg : public CDialog {
public:
    CModStoreSelectReaderDlg();
    int CountReaders() const { return static_cast<int>(m_readers.size()); }

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    std::vector<ReaderId> m_readers;
};

// Copies a single store file onto the local store of its hardware when it is newer (asking unless
// silent); TRUE when it was copied.
BOOL CopyModuleStoreToDataFolder(const std::string& storePath, BOOL silent);

// The "/MS" parameters: output file, the first three version numbers and the struct id (0 to 249).
class CCreateModStroreInfoDlg : public CDialog {
public:
    CCreateModStroreInfoDlg(CSuVersion* version, std::string* outputPath, DWORD* structId);

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    CSuVersion* m_pVersion;
    std::string* m_pOutputPath;
    DWORD* m_pStructId;
};
