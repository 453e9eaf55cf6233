// The elevated start through polkit: the command it builds (the package's installed program with the
// caller's arguments, whatever path the caller named), its refusals, and what a pkexec that declines,
// cannot ask or consents makes of the start. pkexec here is a script in the test's folder; the
// installed program is a script signed for the test's root.
#include "platform/client/processes/elevated_start.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypt/code_signature.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class ElevatedStartTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        folder_ = root() / "polkit";
        fs::create_directories(folder_ / "lib");
        setup_.pkexec = (folder_ / "pkexec").string();
        setup_.policy = (folder_ / "com.varnox.kavira.policy").string();
        setup_.machineRoot = root().string();
        devcenter_ = (folder_ / "lib" / "devcenter").string();
        anchor_ = platform::MakeCodeSigningAnchor();
        ASSERT_EQ(platform::WriteTrustAnchor(anchor_.publicKey), ERROR_SUCCESS);
        InstallDevcenter(anchor_);
        WritePkexec("exec \"$@\"\n");
        std::ofstream(setup_.policy) << "<?xml version=\"1.0\"?>\n<policyconfig>\n"
                                        "<action id=\"com.varnox.kavira.elevate.devcenter\">\n"
                                        "<defaults><allow_active>auth_admin_keep</allow_active></defaults>\n"
                                        "<annotate key=\"org.freedesktop.policykit.exec.path\">"
                                     << devcenter_
                                     << "</annotate>\n</action>\n"
                                        "<action id=\"com.varnox.kavira.elevate.dpinst\">\n"
                                        "<annotate key=\"org.freedesktop.policykit.exec.path\">"
                                     << (folder_ / "lib" / "gone").string() << "</annotate>\n</action>\n</policyconfig>\n";
        ::chmod(setup_.policy.c_str(), 0644);
    }
    void TearDown() override { platform::SetElevationSetup({}); }

    static void WriteScript(const std::string& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    // The installed program, signed by a signer of `anchor`, writes the arguments it was given.
    void InstallDevcenter(const platform::CodeSigningAnchor& anchor) {
        WriteScript(devcenter_, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (folder_ / "args").string() + "\"\n");
        std::string why;
        ASSERT_TRUE(platform::SignProgramFile(
            platform::MakeSignerCredentials(anchor.secret, {{0x01}, "Kavira installer", "Test anchor"}), devcenter_, why))
            << why;
    }
    void WritePkexec(const std::string& body) { WriteScript(setup_.pkexec, body); }
    std::string Args() const {
        std::ifstream file(folder_ / "args");
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    fs::path folder_;
    std::string devcenter_;
    platform::CodeSigningAnchor anchor_;
    platform::ElevationSetup setup_;
};

TEST_F(ElevatedStartTest, TheCommandIsTheInstalledProgramWithTheCallersArguments) {
    std::string why;
    const std::vector<std::string> wanted{setup_.pkexec, devcenter_, "/TRF", "C:\\new files\\a.vrnx", "/PORT", "3"};
    // Whatever path the caller gives, the program started is the one the action names.
    for (const char* program : {"C:\\Program Files\\VARNOX\\Kavira Base Components\\devcenter.exe",
                                "/home/someone/bin/DevCenter"}) {
        EXPECT_EQ(platform::ElevatedCommand(program, "/TRF \"C:\\new files\\a.vrnx\" /PORT 3", why, setup_), wanted)
            << program;
        EXPECT_EQ(why, "");
    }

    struct Case {
        const char* what;
        std::string program;
        std::function<void(platform::ElevationSetup&)> change;
        const char* because;
    } cases[] = {
        {"a program with no action", "C:\\x\\jvmdeploy.exe", {}, "no action com.varnox.kavira.elevate.jvmdeploy"},
        {"no program name", "devmgmt.msc", {}, "no program can be told"},
        {"an action whose program is gone", "dpinst.exe", {}, "is missing"},
        {"another root than the machine's", "devcenter.exe",
         [this](platform::ElevationSetup& s) { s.machineRoot = folder_.string(); }, "works on the machine's root"},
        {"no pkexec", "devcenter.exe", [this](platform::ElevationSetup& s) { s.pkexec = (folder_ / "none").string(); },
         "pkexec"},
        {"no policy", "devcenter.exe", [this](platform::ElevationSetup& s) { s.policy = (folder_ / "none").string(); },
         "is not installed"},
        {"a policy others may write", "devcenter.exe",
         [this](platform::ElevationSetup&) { ::chmod(setup_.policy.c_str(), 0666); }, "is not trusted"},
        // The program the action names is the suite's signed one, as installed.
        {"a program without its signature", "devcenter.exe",
         [this](platform::ElevationSetup&) { fs::remove(devcenter_ + ".sig"); },
         "is not signed for this machine: it has no signature of the suite beside it"},
        {"a program changed after it was signed", "devcenter.exe",
         [this](platform::ElevationSetup&) { std::ofstream(devcenter_, std::ios::app) << "id\n"; },
         "is not signed for this machine: its bytes do not match its signature"},
        {"a program signed for another machine", "devcenter.exe",
         [this](platform::ElevationSetup&) { InstallDevcenter(platform::MakeCodeSigningAnchor()); },
         "is not signed for this machine: its signer is not one the machine's trust anchor certified"},
    };
    for (const Case& c : cases) {
        platform::ElevationSetup setup = setup_;
        if (c.change) c.change(setup);
        EXPECT_TRUE(platform::ElevatedCommand(c.program, "/ZKA", why, setup).empty()) << c.what;
        EXPECT_NE(why.find(c.because), std::string::npos) << c.what << ": " << why;
        ::chmod(setup_.policy.c_str(), 0644);
        InstallDevcenter(anchor_);
    }
    // polkit reads the package's action in one folder alone: where it is missing, the refusal says so
    // (an installation under another prefix put its action file elsewhere).
    if (!fs::exists(platform::kElevationPolicy)) {
        platform::ElevationSetup setup = setup_;
        setup.policy = platform::kElevationPolicy;
        EXPECT_TRUE(platform::ElevatedCommand("devcenter.exe", "", why, setup).empty());
        EXPECT_NE(why.find("polkit reads actions only from /usr/share/polkit-1/actions"), std::string::npos) << why;
    }
}

// What pkexec answers decides the start: the program it became started; a declined consent, or no
// agent or polkit daemon to ask, refuses it as a declined prompt would be, with a line that says why.
TEST_F(ElevatedStartTest, PkexecsAnswerDecidesTheStart) {
    platform::SetElevationSetup(setup_);
    struct Case {
        const char* what;
        const char* pkexec;
        const char* because;
    } refusals[] = {
        {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127\n",
         "polkit did not authorize it (refused by its rules, or no authentication agent or polkit daemon to ask)"},
        {"the prompt dismissed", "exit 126\n", "the administrator's consent was not given"},
    };
    for (const Case& c : refusals) {
        WritePkexec(c.pkexec);
        testing::internal::CaptureStderr();
        SetLastError(0);
        EXPECT_FALSE(platform::StartElevated("devcenter.exe", "/ZKA")) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_CANCELLED) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("kavira: elevated start of devcenter.exe refused: ") + c.because),
                  std::string::npos)
            << c.what << ": " << log;
        EXPECT_EQ(Args(), "") << c.what << ": nothing started";
    }

    // Without an action for the program, or for a program that is not the signed one, pkexec is not
    // even asked.
    WritePkexec("touch \"" + (folder_ / "asked").string() + "\"\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::StartElevated("C:\\Windows\\devmgmt.msc", ""));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no program can be told from C:\\Windows\\devmgmt.msc"),
              std::string::npos);
    std::ofstream(devcenter_, std::ios::app) << "id\n";
    testing::internal::CaptureStderr();
    SetLastError(0);
    EXPECT_FALSE(platform::StartElevated("devcenter.exe", "/ZKA"));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kavira: elevated start of devcenter.exe refused: the installed "
                                                          "program " + devcenter_ + " is not signed for this machine"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(folder_ / "asked"));
    InstallDevcenter(anchor_);

    WritePkexec("exec \"$@\"\n");
    EXPECT_TRUE(platform::StartElevated("devcenter.exe", "/FIRMUPDATE \"C:\\fw 1.vrnx\" /PORT 3"));
    EXPECT_TRUE(testing_support::Eventually([&] { return Args() == "/FIRMUPDATE\nC:\\fw 1.vrnx\n/PORT\n3\n"; }))
        << Args();
}

}  // namespace
