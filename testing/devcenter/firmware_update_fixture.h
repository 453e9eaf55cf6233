// The machine of the firmware-update tests: a root made by the suite's set-up with the PC/SC service
// serving a simulated vinta at firmware 3.4.12, hardware packages for it, the update's log and the
// service's, and the checks every update ends with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "devcenter/updates/software/component_list.h"
#include "devcenter/updates/hardware/hw_component_update.h"
#include "platform/base/root.h"
#include "platform/ui/message_box.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/fake_clock.h"
#include "testing/firmware/firmware_package.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace firmware_testing {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every box is answered as given; the texts are kept.
class AnsweringUpdate : public CHwComponentUpdate {
public:
    int answer = IDCANCEL;
    std::vector<std::string> boxes;

protected:
    int ShowMessageBox(const std::string& text, UINT) override {
        boxes.push_back(text);
        return answer;
    }
};

class FirmwareUpdateTest : public testing_support::TempRootTest {
protected:
    // The simulated model and the firmware it starts with.
    explicit FirmwareUpdateTest(const char* model = "vinta", const char* firmware = "3.4.12")
        : model_(model), firmware_(firmware) {}

    void SetUp() override {
        ASSERT_EQ(testing_support::InstallEnglishServedRoot(vinta_), "");
        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        const auto reader = vinta_.Sim().Plug(model_);
        ASSERT_TRUE(reader) << vinta_.Sim().Error();
        sim_ = *reader;
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        reader_ = WaitForReader(firmware_);
        ASSERT_NE(reader_, eReaderTypeNone) << lastAnswer_;
    }

    // The reader once the service lists it with that firmware; none after the bound.
    ReaderId WaitForReader(const std::string& firmware) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            std::string text = "<PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER>";
            CPcScReaderMgr readers;
            readers.Setup(TRUE, FALSE, 2);
            const BOOL asked = CPcScReaderMgr::InfoRequest("GET_CONNECTED_READERS", text);
            lastAnswer_ = text;
            if (readers.GetCount() > 0 && !readers.GetAt(0)->m_strPcscDev.empty() && asked &&
                text.find("<VERSION_FIRMWARE>" + firmware + "</VERSION_FIRMWARE>") != std::string::npos)
                return readers.GetAt(0)->m_nReaderId;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return eReaderTypeNone;
    }

    // Writes the package to C:\<name>; the component is the reader's firmware key.
    std::string Package(testing_firmware::HardwarePackageSpec spec, const std::string& name = "fw.vrnx") {
        spec.httpName = CReaderPortMgr::GetFirmwareFileKey(reader_, "");
        const std::string bytes = testing_firmware::HardwarePackage(spec);
        std::ofstream(root() / "c" / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return "C:\\" + name;
    }

    int Update(const std::string& package, AnsweringUpdate& update) {
        CComponentInfo component;
        FillReaderComponentInfo(component, reader_);
        component.m_offer = std::make_unique<CComponentUpdateInfo>();
        component.m_offer->m_strLocalFile = package;
        testing_support::FakeClock clock;
        const int code = RunSuspendedHwUpdate(update, component, nullptr, nullptr, nullptr);
        EXPECT_EQ(component.m_offer->m_nState, code == 0 ? kOfferInstalled : kOfferFailed);
        return code;
    }
    int Update(const std::string& package) {
        AnsweringUpdate update;
        return Update(package, update);
    }

    std::string UpdateLog() { return ReadText(*platform::MapWindowsPath(CHwComponentUpdate::LogFilePath())); }
    std::string InfoLog() { return vinta_.Service().Log("PCSC_CT_INFO", 20000); }
    // The suspension and its end, both in the service's log for the reader.
    void ExpectSuspendedAndResumed() {
        const std::string log = InfoLog();
        const std::string reader = "<READER_TYPE>" + std::to_string(reader_) + "</READER_TYPE>";
        const auto suspend = log.find("CT_INFO (CT_SUSPEND / ");
        const auto resume = log.find("CT_INFO (CT_RESUME / ", suspend);
        EXPECT_NE(log.find(reader, suspend), std::string::npos);
        EXPECT_NE(suspend, std::string::npos) << log;
        EXPECT_NE(resume, std::string::npos) << log;
    }
    // The service serves the reader again with the old version.
    void ExpectUsableWithOldVersion() { EXPECT_EQ(WaitForReader(firmware_), reader_) << vinta_.ServiceLog(); }
    // The reader left the bus to restart with a new firmware; it comes back once the simulator's
    // clock has moved on.
    void ExpectRestartingAndAdvance() {
        const std::string restarting = std::to_string(sim_) + " " + model_ + " restarting";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto listed = [&] {
            const auto list = vinta_.Sim().Control().List();
            return std::find(list.begin(), list.end(), restarting) != list.end();
        };
        while (!listed() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(listed()) << restarting;
        ASSERT_EQ(vinta_.Sim().Control().Request("advance 30000").rfind("OK", 0), 0u);
    }

    const std::string model_;
    const std::string firmware_;
    testing_support::ServedVinta vinta_{root()};
    std::uint32_t sim_ = 0;
    std::string lastAnswer_;
    ReaderId reader_ = eReaderTypeNone;
};

}  // namespace firmware_testing
