// Calling home end to end: a simulated reader plugged, the installed PC/SC service starts the
// signed device manager with "/CH /PNP" as the console user (the test's own, or a second local user);
// its request reaches a real nginx with the service's reader list, the page's window stands (its
// picture kept) and closes by itself, and the page's interval reaches the service's log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "devcenter/shell/run_mutex.h"
#include "devcenter/updates/online/calling_home_page.h"
#include "devcenter/updates/online/http_client.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/served_vinta.h"
#include "testing/simulated_user.h"
#include "testing/system_users.h"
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
        // A version of its own, set after the set-up (which writes the installation's): the one the call sends.
        ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).WriteString(CEditionDataMgr::kProductKey, "Version", "4.2.7"));
        fs::create_directories(shots_);
        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    }

    void TearDown() override {
        // A program a failed test left running (its window never closed).
        if (const std::uint32_t left = testing_support::ProcessOfProgram(Program())) ::kill(static_cast<pid_t>(left), SIGKILL);
    }

    fs::path Program() const {
        return root() / "c" / "Program Files" / "VARNOX" / "Kavira Base Components" / "devcenter";
    }

    // `uid` sits at the console (the service starts the program as this user), with the test's server
    // as their calling-home address.
    void SitAtConsole(uid_t uid) {
        std::ofstream(root() / "console_uid") << uid << "\n";
        ::chmod((root() / "console_uid").c_str(), 0644);
        std::optional<testing_support::SimulatedUser> user;
        if (uid != ::getuid()) user.emplace(uid);
        ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER)
                        .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                                     (server_.HttpsBase() + "/" + testing_support::kCallingHomePath).c_str()));
    }

    // Plugs the vinta with `spec` as the server's page; the one request the program made.
    std::string PlugAndCallHome(const testing_support::CallingHomePageSpec& spec) {
        testing_support::WriteCallingHomePage(server_, spec);
        started_ = fs::file_time_type::clock::now() - std::chrono::seconds(1);
        EXPECT_TRUE(vinta_.Sim().Plug("vinta")) << vinta_.Sim().Error();
        std::vector<std::string> lines;
        EXPECT_TRUE(WaitUntil([&] { return !(lines = server_.RequestLines()).empty(); }, std::chrono::seconds(90)))
            << vinta_.Service().Log("PC-SC Service", 3000) << "\ndevice manager: " << vinta_.Service().Log("DEVCENTER-CH");
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines[0];
    }

    bool ServiceLogShows(const std::string& text) {
        return WaitUntil([&] { return vinta_.Service().Log("PC-SC Service", 200000).find(text) != std::string::npos; },
                         std::chrono::seconds(30));
    }

    // The picture of this run's window (named by the program's process), once it is there.
    fs::path WindowPicture() {
        fs::path found;
        WaitUntil(
            [&] {
                for (const auto& entry : fs::directory_iterator(shots_))
                    if (entry.path().filename().string().rfind("devcenter_calling_home_", 0) == 0 &&
                        fs::last_write_time(entry) >= started_)
                        found = entry.path();
                return !found.empty();
            },
            std::chrono::seconds(30));
        return found;
    }

    // The window closed itself after the page's time, and the program ended with it.
    bool ProgramEnds() const {
        const std::uint32_t program = testing_support::ProcessOfProgram(Program());
        return program == 0 || testing_support::ProcessEndsWithin(program, std::chrono::seconds(30));
    }

    // Made first, removed last: the second user outlives the service and what it started.
    std::optional<testing_support::SystemUsers> users_;
    // Set before the host starts, so the service hands them on to the program it starts.
    testing_support::ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
    // The program keeps its picture where KAVIRA_SCREENSHOT_DIR says (the demo's folder), else here (open
    // to every console user, as the demo's is).
    fs::path shots_ = [this] {
        if (const char* given = std::getenv("KAVIRA_SCREENSHOT_DIR")) return fs::path(given);
        fs::create_directories(root() / "shots");
        ::chmod((root() / "shots").c_str(), 01777);
        return root() / "shots";
    }();
    testing_support::ScopedEnv screenshots_{"KAVIRA_SCREENSHOT_DIR", shots_.c_str()};
    testing_support::TestWebServer server_;
    testing_support::ServedVinta vinta_{root()};
    fs::file_time_type started_;
};

TEST_F(CallingHomeEndToEndTest, PluggedReaderMakesTheServiceCallHomeThroughTheDeviceManager) {
    SitAtConsole(::getuid());
    testing_support::CallingHomePageSpec spec;
    spec.body = "<h2>Welcome</h2><p>Your vinta is ready.</p>";
    spec.parameters = {{"size_x", "360"}, {"size_y", "240"}, {"autoclose", "1500"}, {"restart", "300"},
                       {"screen_mode", "tbshow"}};
    const std::string line = PlugAndCallHome(spec);
    ASSERT_FALSE(line.empty());
    const auto query = testing_support::QueryValues(line);
    EXPECT_EQ(query.at("su"), "4.2.7");
    EXPECT_EQ(query.at("cl"), "1");
    const std::string readers = testing_support::DecodeBase64(query.at("data"));
    EXPECT_NE(readers.find("READER"), std::string::npos) << readers;
    // The request as nginx logged it, its long data value shortened for the reader.
    const auto start = line.find("data=") + 5;
    const auto end = line.find('&', start);
    std::printf("nginx: %s%.24s...(%zu characters)%s\n", line.substr(0, start).c_str(), line.substr(start).c_str(),
                end - start, line.substr(end).c_str());
    std::printf("data decoded: %.100s...\n", readers.substr(readers.find("<CONNECTED_READERS")).c_str());

    EXPECT_TRUE(ServiceLogShows("CBH: restart interval 300 s")) << vinta_.Service().Log("PC-SC Service", 3000);
    const fs::path picture = WindowPicture();
    EXPECT_FALSE(picture.empty());
    std::printf("window picture: %s\n", picture.filename().c_str());
    EXPECT_TRUE(ProgramEnds());
}

// A server that answers 200 and then sends one byte every half second, fast enough for the stall
// limit: the run ends at the machine's bound on calling home with the failed fetch in its log, and
// its run mutex is free again.
TEST_F(CallingHomeEndToEndTest, ADrippingServerEndsTheRunAtItsBoundAndFreesItsMutex) {
    SitAtConsole(::getuid());
    const DWORD seconds = 3;
    ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kInternetSettingsKey, kCallingHomeTimeoutValue, &seconds));
    ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER)
                    .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                                 (server_.HttpsBase() + "/drip/" + testing_support::kCallingHomePath).c_str()));
    ASSERT_TRUE(vinta_.Sim().Plug("vinta")) << vinta_.Sim().Error();
    std::string log;
    // Timed from the device manager's start, which the service makes once it took the reader up.
    testing_support::Stopwatch sinceStart;
    bool started = false;
    EXPECT_TRUE(WaitUntil(
        [&] {
            if (!started && testing_support::ProcessOfProgram(Program()) != 0) {
                started = true;
                sinceStart.Restart();
            }
            return (log = vinta_.Service().Log("DEVCENTER-CH")).find("no page shown") != std::string::npos;
        },
        std::chrono::seconds(90)))
        << vinta_.Service().Log("PC-SC Service", 3000) << "\ndevice manager: " << log;
    EXPECT_TRUE(started);
    // Its bound and the program's own start-up, on a loaded machine.
    EXPECT_LE(sinceStart.Ms(), seconds * 1000 + 2 * testing_support::kBoundMargin.count()) << "the run outlived its bound";
    // ERROR_INTERNET_TIMEOUT, the error of a failed transfer.
    EXPECT_NE(log.find("no page shown: 12002"), std::string::npos) << log;
    std::printf("device manager: %s\n", log.substr(log.find("no page shown")).c_str());
    EXPECT_TRUE(ProgramEnds());
    bool running = true;
    const HANDLE mutex = TakeRunMutex(kRunMutexCallingHome, running);
    EXPECT_FALSE(running);
    EXPECT_NE(mutex, nullptr);
    if (mutex != nullptr) CloseHandle(mutex);
}

// The same machine with a virtual X display (Xvfb) as the desktop: the host, and through the service the
// programs it starts, reach it through DISPLAY.
class CallingHomeOnADisplayTest : public CallingHomeEndToEndTest {
protected:
    CallingHomeOnADisplayTest() {
        // Before SetUp starts the host. The server picks a free display and writes its number first.
        const fs::path output = root() / "xvfb.out";
        if (!xvfb_.Start({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, output)) return;
        std::string number;
        WaitUntil(
            [&] {
                std::ifstream in(output);
                for (std::string line; std::getline(in, line);)
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
                return !number.empty() || !xvfb_.Running();
            },
            std::chrono::seconds(20));
        if (number.empty()) return;
        display_.emplace("DISPLAY", (":" + number).c_str());
        xcb_.emplace("QT_QPA_PLATFORM", "xcb");
    }
    void SetUp() override {
        ASSERT_TRUE(display_.has_value()) << "Xvfb did not start (scripts/packages.d/ui.txt)";
        CallingHomeEndToEndTest::SetUp();
    }

    testing_support::ServerProcess xvfb_;
    std::optional<testing_support::ScopedEnv> display_;
    std::optional<testing_support::ScopedEnv> xcb_;
};

// The console user is another local user than the service's: the program runs as that user on the
// display, with their own calling-home address, asks the service for the readers, shows its window and
// tells the service the page's interval, and ends.
TEST_F(CallingHomeOnADisplayTest, ASecondUserAtTheConsoleGetsTheDeviceManagerAsThemselves) {
    users_.emplace(1);
    ASSERT_TRUE(users_->Ok());
    const uid_t user = users_->Uid(0);
    SitAtConsole(user);
    // The program as that user writes its log beside the service's.
    fs::create_directories(root() / "c" / "logs");
    ::chmod((root() / "c" / "logs").c_str(), 01777);
    testing_support::CallingHomePageSpec spec;
    spec.body = "<h2>Welcome</h2>";
    spec.parameters = {{"size_x", "200"}, {"size_y", "120"}, {"autoclose", "800"}, {"restart", "240"},
                       {"screen_mode", "show"}};
    const std::string line = PlugAndCallHome(spec);
    ASSERT_FALSE(line.empty());
    const auto query = testing_support::QueryValues(line);
    EXPECT_EQ(query.at("cl"), "1") << line;
    EXPECT_NE(testing_support::DecodeBase64(query.at("data")).find("READER"), std::string::npos) << line;

    EXPECT_TRUE(ServiceLogShows("CBH: restart interval 240 s")) << vinta_.Service().Log("PC-SC Service", 3000);
    const fs::path picture = WindowPicture();
    ASSERT_FALSE(picture.empty()) << vinta_.Service().Log("DEVCENTER-CH");
    struct stat info {};
    ASSERT_EQ(::stat(picture.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user) << "the window's picture was taken by the program running as the console user";
    EXPECT_NE(vinta_.Service().Log("DEVCENTER-CH").find("CH: page from the server: screen_mode <show> restart 240"),
              std::string::npos)
        << vinta_.Service().Log("DEVCENTER-CH");
    EXPECT_TRUE(ProgramEnds());
}

}  // namespace
