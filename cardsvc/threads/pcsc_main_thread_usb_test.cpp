#include "cardsvc/threads/pcsc_main_thread_usb.h"

#include <gtest/gtest.h>

#include <string>

#include "cardsvc/threads/pcsc_main_thread_palvio.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/mem_block.h"
#include "common/system/registry_values.h"
#include "testing/temp_root.h"

namespace {

using registry_values::Root;

class MainThreadUsbTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb), "Installed", 1);
        registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb), "MaxCount", 4);
    }
    static void StoreIdText(int n, const std::string& text) {
        const CMemBlock bytes(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
        ASSERT_TRUE(CReaderPortMgr::WriteIdBytes(static_cast<ReaderId>(eReaderTypeUsbFirst + n - 1), bytes));
    }
    static std::string PcscKey(int n) {
        return CReaderPortMgr::GetPcscKey(static_cast<ReaderId>(eReaderTypeUsbFirst + n - 1));
    }
    // The PC/SC device name the way the device open builds it: vendor, model part, number.
    static std::string PcscDeviceName(CPcScMainThreadUsb& thread) {
        std::string model;
        EXPECT_TRUE(thread.GetReaderName(model));
        return thread.Context().m_sVendor + " " + model + " " + std::to_string(thread.GetReaderNumber());
    }
};

// The name under which applications find the reader: the model part by the reader's model class
// (in more detail with CtxReaderNames or for a contactless reader, a TRX reader's display name then
// without its unit numbers), numbered by the reader's place in its line (CtxReaderNames) or by its
// port; a configured name and vendor win.
TEST_F(MainThreadUsbTest, ThePcscNameFollowsTheModelTheNumberingAndTheConfiguredName) {
    struct Case {
        const char* what;
        const char* idText;
        DWORD numbered;
        const char* displayName;
        const char* pcscName;
        const char* pcscVendor;
        const char* expected;
    } cases[] = {
        {"pin pad, port numbers", "KV PP 1.0", 0, "", "", "", "VARNOX Kavira pinpad/vinta USB 54"},
        {"basic, port numbers", "KV CL1", 0, "", "", "", "VARNOX Kavira basic USB 54"},
        {"no identification", "", 0, "", "", "", "VARNOX Kavira pinpad/vinta USB 54"},
        {"pin pad, numbered", "KV PP 1.0", 1, "", "", "", "VARNOX Kavira pinpad USB 3"},
        {"vinta, numbered", "KV ECV 2.0", 1, "", "", "", "VARNOX Kavira vinta USB 3"},
        {"basic, numbered", "KV CL1", 1, "", "", "", "VARNOX Kavira basic USB 3"},
        {"pin pad (a), numbered", "KV TPX 1.0", 1, "", "", "", "VARNOX Kavira pinpad(a) USB 3"},
        {"TRX, numbered: unit numbers out", "KV TRX 3.1", 1, "Kavira vinta 07 USB 99", "", "",
         "VARNOX Kavira vinta USB 3"},
        // A contactless reader's model part is of the numbered kind; its number follows the setting.
        {"contactless, port numbers", "KV TRX 3.1", 0, "Kavira RFID 02 USB", "", "", "VARNOX Kavira RFID USB 54"},
        {"configured name and vendor", "KV TRX 3.1", 1, "Kavira vinta 07", "Desk Reader", "ACME",
         "ACME Desk Reader 3"},
        {"configured name, port numbers", "KV PP 1.0", 0, "", "Desk Reader", "", "VARNOX Desk Reader 54"},
    };
    for (const Case& c : cases) {
        registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "CtxReaderNames", c.numbered);
        if (*c.idText != '\0') {
            StoreIdText(3, c.idText);
        } else {
            CReaderPortMgr::WriteIdBytes(static_cast<ReaderId>(eReaderTypeUsbFirst + 2), CMemBlock());
        }
        registry_values::WriteText(Root::Machine, PcscKey(3), "PcscName", c.pcscName);
        registry_values::WriteText(Root::Machine, PcscKey(3), "PcscVendor", c.pcscVendor);
        CPcScMainThreadUsb thread(3, {});
        ASSERT_TRUE(thread.SetupReader());
        thread.Context().m_sDisplayName = c.displayName;
        EXPECT_EQ(PcscDeviceName(thread), c.expected) << c.what;
    }
}

TEST_F(MainThreadUsbTest, EachLineNamesItsDriverFile) {
    CPcScMainThreadUsb usb(1, {});
    CPcScMainThreadPalvio box(1);
    std::string usbPath, boxPath;
    usb.GetDriverPath(usbPath);
    box.GetDriverPath(boxPath);
    EXPECT_EQ(usbPath, "C:\\Windows\\System32\\drivers\\rdrwire.sys");
    EXPECT_EQ(boxPath, "C:\\Windows\\System32\\drivers\\vrnx_dev.sys");
}

}  // namespace
