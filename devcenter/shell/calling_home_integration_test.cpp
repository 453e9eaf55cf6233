// Calling home end to end: a simulated reader plugged, the installed PC/SC service starts the
// signed device manager with "/CH /PNP" as the console user; its request reaches a real nginx with
// the service's reader list, the page's window stands (its picture kept) and closes by itself, and
// the page's interval reaches the service's log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "devcenter/updates/calling_home_page.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"
#include "testing/web_contract.h"
#include "testing/web_server.h"

namespace {

namespace fs = std::filesystem;

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class CallingHomeEndToEndTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Ok()) << server_.Problem();
        ASSERT_TRUE(server_.TrustInRoot());
        ::chmod(root().c_str(), 0755);
        // The set-up puts the signed program into the install folder, the machine's CT-API library (through
        // which the program asks the service for its readers) and the language file into the system folder,
        // and makes the machine trust the build's signer.
        ASSERT_EQ(testing_support::InstallEnglishServedRoot(vinta_, false), "");
        // This test's user sits at the console: the service starts the program as this user.
        std::ofstream(root() / "console_uid") << ::getuid() << "\n";
        ::chmod((root() / "console_uid").c_str(), 0644);
        ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER)
                        .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                                     (server_.HttpsBase() + "/" + testing_support::kCallingHomePath).c_str()));
        // A version of its own, set after the set-up (which writes the installation's): the one the call sends.
        ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).WriteString(CEditionDataMgr::kProductKey, "Version", "4.2.7"));
        fs::create_directories(shots_);
        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    }

    // Set before the host starts, so the service hands them on to the program it starts.
    testing_support::ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
    // The program keeps its picture where KAVIRA_SCREENSHOT_DIR says (the demo's folder), else here.
    fs::path shots_ = std::getenv("KAVIRA_SCREENSHOT_DIR") != nullptr ? fs::path(std::getenv("KAVIRA_SCREENSHOT_DIR"))
                                                                       : root() / "shots";
    testing_support::ScopedEnv screenshots_{"KAVIRA_SCREENSHOT_DIR", shots_.c_str()};
    testing_support::TestWebServer server_;
    testing_support::ServedVinta vinta_{root()};
};

TEST_F(CallingHomeEndToEndTest, PluggedReaderMakesTheServiceCallHomeThroughTheDeviceManager) {
    testing_support::CallingHomePageSpec spec;
    spec.body = "<h2>Welcome</h2><p>Your vinta is ready.</p>";
    spec.parameters = {{"size_x", "360"}, {"size_y", "240"}, {"autoclose", "1500"}, {"restart", "300"},
                       {"screen_mode", "tbshow"}};
    testing_support::WriteCallingHomePage(server_, spec);
    const auto started = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(vinta_.Sim().Plug("vinta")) << vinta_.Sim().Error();

    std::vector<std::string> lines;
    ASSERT_TRUE(WaitUntil([&] { return !(lines = server_.RequestLines()).empty(); }, std::chrono::seconds(90)))
        << vinta_.Service().Log("PC-SC Service", 3000) << "\ndevice manager: " << vinta_.Service().Log("DEVCENTER-CH");
    ASSERT_EQ(lines.size(), 1u);
    const auto query = testing_support::QueryValues(lines[0]);
    EXPECT_EQ(query.at("su"), "4.2.7");
    EXPECT_EQ(query.at("cl"), "1");
    const std::string readers = testing_support::DecodeBase64(query.at("data"));
    EXPECT_NE(readers.find("READER"), std::string::npos) << readers;
    // The request as nginx logged it, its long data value shortened for the reader.
    const auto start = lines[0].find("data=") + 5;
    const auto end = lines[0].find('&', start);
    std::printf("nginx: %s%.24s...(%zu characters)%s\n", lines[0].substr(0, start).c_str(),
                lines[0].substr(start).c_str(), end - start, lines[0].substr(end).c_str());
    std::printf("data decoded: %.100s...\n", readers.substr(readers.find("<CONNECTED_READERS")).c_str());

    EXPECT_TRUE(WaitUntil(
        [&] { return vinta_.Service().Log("PC-SC Service", 200000).find("CBH: restart interval 300 s") != std::string::npos; },
        std::chrono::seconds(30)))
        << vinta_.Service().Log("PC-SC Service", 3000);
    // Named by the program's process: the one picture of this run.
    const auto picture = [&] {
        for (const auto& entry : fs::directory_iterator(shots_))
            if (entry.path().filename().string().rfind("devcenter_calling_home_", 0) == 0 &&
                fs::last_write_time(entry) >= started)
                return entry.path().filename().string();
        return std::string();
    };
    EXPECT_TRUE(WaitUntil([&] { return !picture().empty(); }, std::chrono::seconds(30)));
    std::printf("window picture: %s\n", picture().c_str());
    // The window closed itself after the page's time, and the program ended with it.
    const std::uint32_t program = testing_support::ProcessOfProgram(
        root() / "c" / "Program Files" / "VARNOX" / "Kavira Base Components" / "devcenter");
    EXPECT_TRUE(program == 0 || testing_support::ProcessEndsWithin(program, std::chrono::seconds(30)));
}

}  // namespace
