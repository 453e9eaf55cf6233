// The nodes of the status page's tree: every node is an item of one CPcScTreeItem class that
// computes its caption and images from live data (a reader of the PC/SC service's answer, the
// registry, the service control manager, the smart-card API), adds its entries to the right-click
// menu and carries out the chosen one. Items are registered in the process-wide CPcScTreeItemList,
// whose index is the node's item data; the list owns them from their insertion on.
//
// Entries that change the machine (services, drivers, machine settings, firmware) are offered to
// privileged users only; others see them disabled with the reason after the text.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_obj.h"
#include "common/cardaccess/pcsc_sys_config.h"
#include "common/cardaccess/reader_ids.h"
#include "common/data/su_version.h"
#include "devcenter/statustree/pcsc_service.h"
#include "platform/ui/tree_ctrl.h"

class CMenu;
class CPcScSubSystem;

// Images of the tree's picture strip.
enum TreeImage : int {
    kImgComputer = 0,
    kImgServiceRunning = 1,
    kImgServiceStopped = 2,
    kImgServiceMissing = 3,
    kImgFolder = 5,
    kImgWarning = 7,
    kImgServicePending = 8,
    kImgServices = 12,
    kImgCtAccess = 13,
    kImgReader = 15,
    kImgReaderWarning = 16,
    kImgProperty = 17,
    kImgDocument = 18,
    kImgKey = 19,
    kImgChevron = 20,
};
inline constexpr int kTreeImageCount = 24;

// Context-menu command identifiers.
enum TreeCommand : unsigned {
    kCmdUpdateFirmware = 4096,
    kCmdModuleManager = 4097,
    kCmdSilentUpdateOn = 4098,
    kCmdSilentUpdateOff = 4099,
    kCmdShowAuth = 4100,
    kCmdContrast0 = 4101,  // + level 0..6
    kCmdBacklight0 = 4102,  // + level 0..5
    kCmdSerPortOn = 4112,
    kCmdSerPortOff = 4113,
    kCmdInstallUsb = 4128,
    kCmdSupportPcScOn = 4131,
    kCmdSupportPcScOff = 4132,
    kCmdLockModeNone = 4144,
    kCmdLockModeDirect = 4145,
    kCmdLockModeSmart = 4146,
    kCmdLockModeCtApi = 4147,
    kCmdLockModeInvalid = 4160,
    kCmdFriendlyNamesOff = 4161,
    kCmdFriendlyNamesOn = 4162,
    kCmdBuzzerOff = 4192,
    kCmdBuzzerOn = 4193,
    kCmdScPnpOff = 4208,
    kCmdScPnpOn = 4209,
    kCmdDeviceManager = 4210,
    kCmdInfoExtensionOn = 4211,
    kCmdInfoExtensionOff = 4212,
    kCmdRestartService = 4224,
    kCmdDisplayTimeout0 = 8192,  // + minutes
};

class CPcScTreeItem {
public:
    CPcScTreeItem() = default;
    virtual ~CPcScTreeItem() = default;
    CPcScTreeItem(const CPcScTreeItem&) = delete;
    CPcScTreeItem& operator=(const CPcScTreeItem&) = delete;

    void SetTreeCtrl(CTreeCtrl* tree) { m_pTree = tree; }
    // Inserts the node as the last child of `parent` (null: top level) with the item's caption and
    // images, registers the item and lets waiting window messages run. Returns the node.
    HTREEITEM Insert(HTREEITEM parent);

    virtual BOOL UpdateImage();
    virtual BOOL UpdateText();
    virtual int GetImage() { return kImgComputer; }
    virtual int GetSelectedImage() { return GetImage(); }
    virtual std::string GetText() = 0;
    virtual void AddContextMenuItems(CMenu& /*menu*/) {}
    virtual void OnContextCommand(UINT /*id*/) {}

    HTREEITEM GetNode() const { return m_hNode; }
    HTREEITEM GetParentNode() const { return m_hParent; }

protected:
    CTreeCtrl* m_pTree = nullptr;
    HTREEITEM m_hParent = nullptr;
    HTREEITEM m_hNode = nullptr;
    int m_nImage = kImgWarning;
    int m_nSelectedImage = kImgWarning;
    std::string m_strText;
};

// The registered items: 500 slots, the index is the node's item data.
class CPcScTreeItemList {
public:
    static constexpr int kSlots = 500;
    virtual ~CPcScTreeItemList() = default;
    // Takes the item; the first free slot's index, kSlots when all are used (the item is then
    // kept apart and reached by no index).
    int Add(CPcScTreeItem* item);
    // Null outside 0..499 or for a free slot.
    CPcScTreeItem* GetItem(DWORD_PTR index) const;
    void DeleteAll();

private:
    std::array<std::unique_ptr<CPcScTreeItem>, kSlots> m_items;
    std::vector<std::unique_ptr<CPcScTreeItem>> m_overflow;
};

// The process's list.
CPcScTreeItemList& GetPcScTreeItemList();

// The status page's refresh timer, which the module manager's entry pauses while its dialog runs.
class StatusPageTimer {
public:
    virtual ~StatusPageTimer() = default;
    virtual void StopRefreshTimer() = 0;
    virtual void StartRefreshTimer(UINT ms) = 0;
};
// The page that shows the tree (set by the page; null when none).
void SetStatusPageTimer(StatusPageTimer* timer);

// The readers the smart-card API lists (of a group's, a multi-string, when given) on a new context
// of `subsystem`; TRUE when the context could be made (the subsystem keeps the last result).
BOOL ListPcScReaders(CPcScSubSystem& subsystem, std::vector<std::string>& readers, const char* groups = nullptr);

// A box for a failed command: the text of "ERR_MSG_1" filled with the error's code and text.
void ShowTreeCommandError(DWORD code, const std::string& text);

class CTreeItemComputerRoot : public CPcScTreeItem {
public:
    std::string GetText() override;
    void AddContextMenuItems(CMenu& menu) override;
    void OnContextCommand(UINT id) override;

private:
    CPcScSysConfig m_config;
};

class CTreeItemReaderRoot : public CPcScTreeItem {
public:
    std::string GetText() override;
    int GetImage() override { return kImgReader; }
    void AddContextMenuItems(CMenu& menu) override;
    void OnContextCommand(UINT id) override;
};

class CTreeItemReader : public CPcScTreeItem {
public:
    // Platform class 8: a reader that is known but not connected yet.
    static constexpr int kClassPreConnected = 8;
    CTreeItemReader(ReaderId id, int platformClass, std::string text)
        : m_nReaderId(id), m_nClass(platformClass), m_strCaption(std::move(text)) {}
    std::string GetText() override { return m_strCaption; }
    int GetImage() override;
    void AddContextMenuItems(CMenu& menu) override;
    void OnContextCommand(UINT id) override;

private:
    ReaderId m_nReaderId;
    int m_nClass;
    std::string m_strCaption;
};

// A fixed caption with the property image.
class CTreeItemPropertyText : public CPcScTreeItem {
public:
    explicit CTreeItemPropertyText(std::string text, int image = kImgProperty)
        : m_strCaption(std::move(text)), m_nFixedImage(image) {}
    std::string GetText() override { return m_strCaption; }
    int GetImage() override { return m_nFixedImage; }

protected:
    std::string m_strCaption;
    int m_nFixedImage;
};

class CTreeItemCtID : public CPcScTreeItem {
public:
    explicit CTreeItemCtID(std::string id) : m_strId(std::move(id)) {}
    std::string GetText() override { return "ID: <" + m_strId + ">"; }
    int GetImage() override { return kImgProperty; }

private:
    std::string m_strId;
};

class CTreeItemVersion : public CPcScTreeItem {
public:
    CTreeItemVersion(const CSuVersion& firmware, const CSuVersion& driver) : m_firmware(firmware), m_driver(driver) {}
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }

private:
    CSuVersion m_firmware;
    CSuVersion m_driver;
};

class CTreeItemReaderPort : public CPcScTreeItem {
public:
    explicit CTreeItemReaderPort(ReaderId id) : m_nReaderId(id) {}
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }

private:
    ReaderId m_nReaderId;
};

class CTreeItemSerNum : public CPcScTreeItem {
public:
    explicit CTreeItemSerNum(std::string number) : m_strNumber(std::move(number)) {}
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }

private:
    std::string m_strNumber;
};

class CTreeItemReaderBuzzer : public CPcScTreeItem {
public:
    CTreeItemReaderBuzzer(ReaderId id, LONG buzzer) : m_nReaderId(id), m_nBuzzer(buzzer) {}
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }
    void AddContextMenuItems(CMenu& menu) override;
    void OnContextCommand(UINT id) override;

private:
    ReaderId m_nReaderId;
    LONG m_nBuzzer;
};

class CTreeItemReaderDisplayTimeout : public CPcScTreeItem {
public:
    CTreeItemReaderDisplayTimeout(ReaderId id, LONG seconds) : m_nReaderId(id), m_nSeconds(seconds) {}
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }
    void AddContextMenuItems(CMenu& menu) override;
    void OnContextCommand(UINT id) override;

private:
    ReaderId m_nReaderId;
    LONG m_nSeconds;
};

// A display level of a reader's hardware: one entry per level, the level the service reports checked;
// a command sets the level through the service, and a refusal shows the error box.
class CTreeItemDisplayLevel : public CPcScTreeItem {
public:
    int GetImage() override { return kImgProperty; }
    void AddContextMenuItems(CMenu& menu) override;
    void OnContextCommand(UINT id) override;

protected:
    struct Kind {
        int highestLevel;
        UINT firstCommand;
        int (*reported)(const std::string& hardwareId);
        BOOL (*set)(const std::string& hardwareId, int level);
        std::string (*text)(int level);
        const char* request;
    };
    CTreeItemDisplayLevel(std::string hardwareId, const Kind& kind) : m_strHwId(std::move(hardwareId)), m_kind(kind) {}

    std::string m_strHwId;

private:
    Kind m_kind;
};

class CTreeItemReaderContrastData : public CTreeItemDisplayLevel {
public:
    explicit CTreeItemReaderContrastData(std::string hardwareId);
    std::string GetText() override;
};

class CTreeItemDisplayBacklight : public CTreeItemDisplayLevel {
public:
    explicit CTreeItemDisplayBacklight(std::string hardwareId);
    std::string GetText() override;
};

class CTreeItemCcidActiveModule : public CPcScTreeItem {
public:
    explicit CTreeItemCcidActiveModule(ReaderId id) : m_nReaderId(id) {}
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }

private:
    ReaderId m_nReaderId;
};

class CTreeItemATR : public CPcScTreeItem {
public:
    explicit CTreeItemATR(std::string atr) : m_strAtr(std::move(atr)) {}
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }

private:
    std::string m_strAtr;
};

// The items bound to a reader of the service's answer (a copy kept for the item's lifetime).
class CTreeItemReaderObj : public CPcScTreeItem {
public:
    explicit CTreeItemReaderObj(const CPcScReaderObj* reader) {
        if (reader != nullptr) m_pReader = std::make_unique<CPcScReaderObj>(*reader);
    }
    std::string GetText() override { return "?"; }

protected:
    std::unique_ptr<CPcScReaderObj> m_pReader;
};

class CTreeItemMaxLockMode : public CTreeItemReaderObj {
public:
    using CTreeItemReaderObj::CTreeItemReaderObj;
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }
};

class CTreeItemCtapiPid : public CTreeItemReaderObj {
public:
    using CTreeItemReaderObj::CTreeItemReaderObj;
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }
};

class CTreeItemCtapiTid : public CTreeItemReaderObj {
public:
    using CTreeItemReaderObj::CTreeItemReaderObj;
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }
};

class CTreeItemCtapiApp : public CTreeItemReaderObj {
public:
    using CTreeItemReaderObj::CTreeItemReaderObj;
    std::string GetText() override;
    int GetImage() override { return kImgProperty; }
};

// The time stamps of the service's three reader workers ("TS1" to "TS3").
class CTreeItemTimeStamp : public CTreeItemReaderObj {
public:
    CTreeItemTimeStamp(const CPcScReaderObj* reader, int worker) : CTreeItemReaderObj(reader), m_nWorker(worker) {}
    std::string GetText() override;
    int GetImage() override { return kImgDocument; }

private:
    int m_nWorker;
};

class CTreeItemTimeStampCtapiMgr : public CTreeItemTimeStamp {
public:
    explicit CTreeItemTimeStampCtapiMgr(const CPcScReaderObj* reader) : CTreeItemTimeStamp(reader, 0) {}
};
class CTreeItemTimeStampCardMgr : public CTreeItemTimeStamp {
public:
    explicit CTreeItemTimeStampCardMgr(const CPcScReaderObj* reader) : CTreeItemTimeStamp(reader, 1) {}
};
class CTreeItemTimeStampRequestMgr : public CTreeItemTimeStamp {
public:
    explicit CTreeItemTimeStampRequestMgr(const CPcScReaderObj* reader) : CTreeItemTimeStamp(reader, 2) {}
};

class CTreeItemReaderAccessRoot : public CPcScTreeItem {
public:
    std::string GetText() override;
    int GetImage() override { return kImgCtAccess; }
};

class CTreeItemReaderApplicationFolder : public CPcScTreeItem {
public:
    std::string GetText() override;
    int GetImage() override { return kImgKey; }
};

class CTreeItemReaderApplication : public CTreeItemPropertyText {
public:
    explicit CTreeItemReaderApplication(std::string name) : CTreeItemPropertyText(std::move(name), kImgDocument) {}
};

class CTreeItemReaderApplicationData : public CTreeItemPropertyText {
public:
    CTreeItemReaderApplicationData(const std::string& label, const std::string& text)
        : CTreeItemPropertyText(label + ": " + text, kImgChevron) {}
    CTreeItemReaderApplicationData(const std::string& label, DWORD number, bool hex);
};

class CTreeItemPcScReaderInGroup : public CPcScTreeItem {
public:
    std::string GetText() override { return m_strName; }
    int GetImage() override { return kImgReader; }
    HTREEITEM InsertWithName(HTREEITEM parent, const std::string& name);

private:
    std::string m_strName;
};

class CTreeItemPcScReaderGroup : public CPcScTreeItem {
public:
    std::string GetText() override { return m_strName; }
    int GetImage() override { return kImgReader; }
    HTREEITEM InsertWithReaders(HTREEITEM parent, const std::string& group);

private:
    std::string m_strName;
};

class CTreeItemPcScReaderGroups : public CPcScTreeItem {
public:
    std::string GetText() override { return "PC/SC Reader Groups"; }
    int GetImage() override { return kImgReader; }
    HTREEITEM InsertWithGroups(HTREEITEM parent);
};

class CTreeItemPcScSubsystemError : public CPcScTreeItem {
public:
    // "Error: 0x%08X - %s"; a resource manager that does not run is told in the window's language,
    // with who starts it and how.
    std::string GetText() override;
    int GetImage() override { return kImgWarning; }
    HTREEITEM InsertWithError(HTREEITEM parent, const CPcScSubSystem& subsystem);

private:
    LONG m_nError = 0;
    std::string m_strCaption;
};

class CTreeItemUniversal : public CTreeItemPropertyText {
public:
    CTreeItemUniversal(std::string text, int image) : CTreeItemPropertyText(std::move(text), image) {}
};

class CPcScTreeItemRootPcSc : public CPcScTreeItem {
public:
    std::string GetText() override;
    int GetImage() override { return kImgServices; }
};

// A service of the service control manager; its image follows the service's state.
class CPcScTreeItemNtService1 : public CPcScTreeItem {
public:
    int GetImage() override;
    virtual CPcScService& GetService() = 0;
    // The image of a service state (CPcScService::GetState).
    static int ImageOfState(int state);
};

class CPcScTreeItemNtServiceEx : public CPcScTreeItemNtService1 {
public:
    CPcScTreeItemNtServiceEx(std::string serviceName, std::string caption)
        : m_strServiceName(std::move(serviceName)), m_strCaption(std::move(caption)), m_service(m_strServiceName) {}
    std::string GetText() override { return m_strCaption; }
    CPcScService& GetService() override { return m_service; }
    void AddContextMenuItems(CMenu& menu) override;
    void OnContextCommand(UINT id) override;

protected:
    std::string m_strServiceName;
    std::string m_strCaption;

private:
    CKaviraPcScServiceEx m_service;
};

class CPcScTreeItemMsScRmNT : public CPcScTreeItemNtServiceEx {
public:
    CPcScTreeItemMsScRmNT();
    CPcScService& GetService() override { return m_msService; }

private:
    CMsPcScService m_msService;
};

class CPcScTreeItemKvServiceRoot : public CPcScTreeItemNtServiceEx {
public:
    CPcScTreeItemKvServiceRoot();
    CPcScService& GetService() override { return m_kvService; }

private:
    CKaviraPcScService m_kvService;
};

class CPcScTreeItemScardDllLoadRoot : public CPcScTreeItem {
public:
    std::string GetText() override;
    int GetImage() override { return kImgFolder; }
};

class CPcScTreeItemScardDllLoadItem : public CPcScTreeItem {
public:
    CPcScTreeItemScardDllLoadItem(DWORD pid, std::string exe) : m_nPid(pid), m_strExe(std::move(exe)) {}
    std::string GetText() override { return "PID: " + std::to_string(m_nPid) + " - <" + m_strExe + ">"; }
    int GetImage() override { return kImgFolder; }

private:
    DWORD m_nPid;
    std::string m_strExe;
};
