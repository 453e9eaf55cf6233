// The group mask and friendly name of a USB reader from its identification: every reader kind of the
// table with the identification its simulated model reports, the pin-pad firmware rule, the "EC"
// platform's probes of its applications, the TRX family's modules, and friendly names switched off.
// The registration of the device name: its tries end on an unplug or a stop, a listed name is entered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cardsvc/reader/pcsc_reader_registration.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/client/objects/synch.h"
#include "simulator/core/reader_model.h"
#include "testing/cardsvc/request_mgr_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_winscard.h"

namespace {

using registry_values::Root;

class ReaderGroupMaskTest : public testing_support::RequestMgrFixture {
protected:
    void SetUp() override {
        RequestMgrFixture::SetUp();
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb), "Installed", 1));
        context_.m_sPcScDeviceName = "VARNOX Kavira pinpad/vinta USB 52";
    }
    void Identify(const std::string& text) {
        CMemBlock bytes;
        bytes.AppendText(text.c_str());
        ASSERT_TRUE(CReaderPortMgr::WriteIdBytes(2, bytes));
    }
    void IdentifyAs(const char* model) {
        const sim::ReaderModel* m = sim::FindModel(model);
        ASSERT_NE(m, nullptr) << model;
        const sim::Bytes id = m->Identification();
        ASSERT_TRUE(CReaderPortMgr::WriteIdBytes(2, CMemBlock(id.data(), static_cast<DWORD>(id.size()))));
    }
    DWORD Mask() { return CPcScReaderRegistration::GetReaderGroupAutomatic(context_); }
};

TEST_F(ReaderGroupMaskTest, EachReaderKindHasItsGroupsAndFriendlyName) {
    // Bits: 1 readers, 2 class 2, 4 class 3, 8 ZKA-SIG, 16 SASCIA, 32 Sec-Banking, 64 GeldKarte, 128 RFID.
    struct Case {
        const char* model;
        DWORD mask;
        const char* friendly;
    } const cases[] = {
        {"pinpad", 0x1B, "VARNOX Kavira pinpad USB 2.01 - Rel.17 52"},
        {"pinpad-a", 0x1B, "VARNOX Kavira pinpad (a) USB 4.00 - Rel.3 52"},
        {"secoder", 0x05, "VARNOX Kavira secoder USB 6.01 52"},
        {"multifunction", 0x05, "VARNOX Kavira multifunction USB 6.01 52"},
        {"secoder-tls", 0x05, "VARNOX Kavira secoder TLS USB 6.01 52"},
        {"wave", 0x05, "VARNOX Kavira wave USB 6.01 52"},
        {"keyboard-usb", 0x0B, "VARNOX Kavira keyboard 6.01 52"},
        {"vinta-a", 0x15, "VARNOX Kavira TRX 5.02 - Rel. 0  52"},
        {"vinta-rf", 0x95, "VARNOX Kavira TWX 6.01 - Rel.    52"},
        // The vinta: its applications answer all three probes.
        {"vinta", 0x7D, "VARNOX Kavira vinta USB 3.04 - Rel.4.12 52"},
        {"ct", 0x15, "VARNOX Kavira CT USB 6.01 - Rel.0 52"},
        {"basic", 0x01, "VARNOX Kavira basic USB 1.03 - Rel.0 52"},
        {"unknown-id", 0x01, "VARNOX Kavira pinpad/vinta USB 52"},
    };
    for (const Case& c : cases) {
        IdentifyAs(c.model);
        EXPECT_EQ(Mask(), c.mask) << c.model;
        EXPECT_EQ(context_.m_sFriendlyName, c.friendly) << c.model;
    }
    // Without a readable identification: no groups, no friendly name.
    context_.m_sFriendlyName.clear();
    Identify("XAVRN");
    EXPECT_EQ(Mask(), 0u);
    EXPECT_EQ(context_.m_sFriendlyName, "");
}

TEST_F(ReaderGroupMaskTest, PinPadFirmwareEcProbesTrxModulesAndNamesSwitchedOff) {
    const std::string head = "XAVRNPP   V2.00XXV2.0.10" + std::string(17, ' ');
    // The firmware text at 41: "2.0.10" joins SASCIA although it compares smaller than "2.0.3", which
    // itself does not.
    Identify(head + "2.0.10;");
    EXPECT_EQ(Mask(), 0x1Bu);
    EXPECT_EQ(context_.m_sFriendlyName, "VARNOX Kavira pinpad USB 2.00 - Rel.10 52");
    Identify(head + "2.0.3;");
    EXPECT_EQ(Mask(), 0x0Bu);

    // The "EC" platform: each application answered "90 00" adds its group, asked on the module unit.
    ctapi_.Data("00 A4 00 04", 0, "6A 82");
    ctapi_.Data("00 A4 00 09", 0, "90 00");
    Identify("XAVRNECV  V3.04XXV3.4.12" + std::string(17, ' ') + "3.4.12;");
    EXPECT_EQ(Mask(), 0x3Du);
    std::string probes;
    for (const std::string& line : Sent())
        for (const char* probe : {"04", "07", "09"})
            if (line.find(std::string(" 13 2 00 A4 00 ") + probe) != std::string::npos) probes += probe + std::string(" ");
    EXPECT_EQ(probes, "04 07 09 ");

    // The TRX family: the modules the module store lists add ZKA-SIG and GeldKarte.
    CMemBlock modules(168);
    for (DWORD id : {0x02000001u, 0x02000002u}) {
        BYTE entry[84] = {};
        for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<BYTE>(id >> (8 * i));
        modules.AppendBytes(entry, sizeof entry);
    }
    context_.m_moduleStoreInfo = modules;
    IdentifyAs("vinta-a");
    EXPECT_EQ(Mask(), 0x5Du);

    // Friendly names off: the device name stands for the reader, the groups stay.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "FriendlyReaderNames", 0));
    IdentifyAs("secoder");
    EXPECT_EQ(Mask(), 0x05u);
    EXPECT_EQ(context_.m_sFriendlyName, "VARNOX Kavira pinpad/vinta USB 52");
}

}  // namespace

namespace {

// The registration waits for the host to list the reader's device name, on the platform clock. A reader
// unplugged meanwhile (its reopen asked) ends the tries at once: nothing is registered and the smart-card
// service is not restarted for it; a stop ends them the same way.
class ReaderRegistrationTest : public testing_support::RequestMgrFixture {
protected:
    void SetUp() override {
        RequestMgrFixture::SetUp();
        previousLibrary_ = CPcScSubSystem::SetLibraryName("fakewinscard.dll");
        winscard_.AddReader("VARNOX Kavira pinpad/vinta USB 53", 0);  // another reader, listed
        for (HANDLE* event : {&context_.m_hStopWorkers, &context_.m_hReopen})
            *event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        clock_.HoldTime(true);
    }
    void TearDown() override {
        for (HANDLE* event : {&context_.m_hStopWorkers, &context_.m_hReopen}) {
            CloseHandle(*event);
            *event = nullptr;
        }
        CPcScSubSystem::SetLibraryName(previousLibrary_);
    }
    int Calls(const std::string& function) {
        int count = 0;
        for (const std::string& line : winscard_.Log()) count += line.rfind(function, 0) == 0 ? 1 : 0;
        return count;
    }

    testing_support::FakeClock clock_;
    testing_support::FakeWinScard winscard_;
    std::string previousLibrary_;
};

TEST_F(ReaderRegistrationTest, AReaderThatGoesOrAStopEndsTheTriesWithoutRegisteringOrRepairing) {
    for (HANDLE end : {context_.m_hReopen, context_.m_hStopWorkers}) {
        winscard_.Reset();
        winscard_.AddReader("VARNOX Kavira pinpad/vinta USB 53", 0);
        std::atomic<bool> done{false};
        std::thread registration([&] {
            CPcScReaderRegistration::RegisterReader(context_, "VARNOX Kavira pinpad/vinta USB 52", 0x7D);
            done = true;
        });
        // Three tries a second apart, then the fourth, whose repair waits four seconds before it would
        // restart the smart-card service.
        const bool fourth = testing_support::Eventually([&] {
            if (Calls("SCardEstablishContext") >= 4) return true;
            clock_.Advance(1000);
            return false;
        });
        EXPECT_TRUE(fourth);
        SetEvent(end);
        EXPECT_TRUE(testing_support::Eventually([&] { return done.load(); }));
        if (!done) SetEvent(context_.m_hStopWorkers);
        registration.join();
        for (HANDLE event : {context_.m_hReopen, context_.m_hStopWorkers}) ResetEvent(event);
        EXPECT_EQ(Calls("SCardEstablishContext"), 4);
        EXPECT_EQ(Calls("SCardIntroduceReaderA"), 0);
        EXPECT_EQ(Calls("SCardAddReaderToGroupA"), 0);
    }
    EXPECT_EQ(log_.Count("CTMGR: Restarting scardsvr service"), 0);
    EXPECT_EQ(log_.Count("CTMGR: Registration given up (stop or reopen)"), 2);
}

// Once the host lists the device name, the friendly name is introduced and entered in the groups of the mask.
TEST_F(ReaderRegistrationTest, AListedDeviceNameIsIntroducedAndEnteredInItsGroups) {
    winscard_.AddReader("VARNOX Kavira pinpad/vinta USB 52", 0);
    context_.m_sFriendlyName = "VARNOX Kavira vinta USB 3.04 - Rel.4.12 52";
    CPcScReaderRegistration::RegisterReader(context_, "VARNOX Kavira pinpad/vinta USB 52", 0x05);
    EXPECT_EQ(Calls("SCardEstablishContext"), 2);  // the listing, then the registration
    EXPECT_EQ(Calls("SCardIntroduceReaderA"), 1);
    EXPECT_EQ(Calls("SCardAddReaderToGroupA"), 2);
    EXPECT_EQ(context_.m_groupNames, (std::vector<std::string>{"VRNX Readers", "VRNX Class 3 Readers"}));
}

}  // namespace
