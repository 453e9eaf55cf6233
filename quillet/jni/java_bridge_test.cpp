// The bridge as an application meets it: jvmdeploy copies zkasig.jar and the library from the suite's
// installation folder into a registered Java runtime, and the Java test program runs in a JVM of its own
// that loads the library from that runtime's folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/system/registry.h"
#include "platform/base/root.h"
#include "platform/ui/ui_test_driver.h"
#include "sigtools/jvmdeploy/java_runtime_enumerator.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr char kInstallDir[] = "C:\\Program Files\\VARNOX\\Kavira Base Components";
constexpr char kJavaHome[] = "C:\\Java\\jre17";

fs::path Mapped(const std::string& windowsPath) { return platform::MapWindowsPath(windowsPath).value_or(fs::path()); }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class JavaBridgeTest : public testing_support::TempRootTest {
protected:
    platform::ui::testing::UiTestDriver ui_;
};

TEST_F(JavaBridgeTest, JavaProgramRunsAgainstTheLibraryJvmdeployInstalled) {
    CRegistry(HKEY_LOCAL_MACHINE).WriteString("SOFTWARE\\VARNOX\\Kavira Base Components", "InstallDir", kInstallDir);
    CRegistry(HKEY_LOCAL_MACHINE)
        .WriteString("SOFTWARE\\JavaSoft\\Java Runtime Environment\\17", "javaHome", kJavaHome);
    fs::create_directories(Mapped(kInstallDir));
    fs::create_directories(Mapped(std::string(kJavaHome) + "\\Lib\\ext"));
    fs::create_directories(Mapped(std::string(kJavaHome) + "\\bin"));
    const fs::path built = fs::path(ZKASIG_JAR).parent_path();
    fs::copy_file(built / "libquillet.so", Mapped(std::string(kInstallDir) + "\\libquillet.so"));
    fs::copy_file(ZKASIG_JAR, Mapped(std::string(kInstallDir) + "\\zkasig.jar"));

    // The API's configuration names the reader, so nothing asks the reader selection.
    const fs::path home = Mapped("C:\\zka");
    fs::create_directories(home);
    fs::permissions(home, fs::perms(0755));
    std::ofstream(home / "zka_sig.conf", std::ios::binary)
        << "[SIGAPI]\nAPI_LOG_LEVEL=0\nKT_NAME=VARNOX Kavira pinpad/vinta USB 00\n";
    fs::permissions(home / "zka_sig.conf", fs::perms(0644));

    CJavaRuntimeEnumerator enumerator;
    enumerator.SetSilent(TRUE);
    ASSERT_TRUE(enumerator.InstallBridge());
    const fs::path bin = Mapped(std::string(kJavaHome) + "\\bin");
    const fs::path jar = Mapped(std::string(kJavaHome) + "\\Lib\\ext\\zkasig.jar");
    ASSERT_TRUE(fs::exists(bin / "libquillet.so"));

    // Bounded: the program's own child JVM has a bound of 60 s, the whole run one of 180 s.
    const std::string command = "ZKA_SIG_HOME='C:\\zka' timeout 180 " + Quoted(JAVA_EXECUTABLE) + " -Djava.library.path=" + Quoted(bin.string()) +
                                " -cp " + Quoted(jar.string() + ":" + ZKASIG_TEST_PROGRAMS_JAR) +
                                " zkasigtest.BridgeProgram library " + Quoted(ZKASIG_OLDER_JAR) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

}  // namespace
