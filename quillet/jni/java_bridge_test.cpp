// The bridge as an application meets it: jvmdeploy copies zkasig.jar and the library from the suite's
// installation folder into a registered Java runtime, and the Java test program runs in a JVM of its own
// that loads the library from that runtime's folder: without a reader, and with the pass-through test
// reader in the root (its waits, the card taken out through a test-only library the program loads).
// And a Java application on a plain JVM, with nothing but zkasig.jar and the installed library, signs
// through the installed PC/SC service with the PIN typed on the simulated vinta's keypad.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/system/registry.h"
#include "platform/base/root.h"
#include "sigtools/jvmdeploy/java_runtime_enumerator.h"
#include "testing/ctapi_reader_fixture.h"
#include "testing/signature_service_root.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;

constexpr char kInstallDir[] = "C:\\Program Files\\VARNOX\\Kavira Base Components";
constexpr char kJavaHome[] = "C:\\Java\\jre17";

fs::path Mapped(const std::string& windowsPath) { return platform::MapWindowsPath(windowsPath).value_or(fs::path()); }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command (the caller bounds it); its output with its errors, and its exit status in `status`.
std::string RunShell(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    status = ::pclose(pipe);
    return output;
}

constexpr char kReader[] = "VARNOX Kavira pinpad/vinta USB 00";

class JavaBridgeTest : public testing_support::TempRootTest {
protected:
    // The runtime jvmdeploy filled.
    void SetUp() override {
        CRegistry(HKEY_LOCAL_MACHINE).WriteString("SOFTWARE\\VARNOX\\Kavira Base Components", "InstallDir", kInstallDir);
        CRegistry(HKEY_LOCAL_MACHINE)
            .WriteString("SOFTWARE\\JavaSoft\\Java Runtime Environment\\17", "javaHome", kJavaHome);
        fs::create_directories(Mapped(kInstallDir));
        fs::create_directories(Mapped(std::string(kJavaHome) + "\\Lib\\ext"));
        fs::create_directories(Mapped(std::string(kJavaHome) + "\\bin"));
        fs::copy_file(built_ / "libquillet.so", Mapped(std::string(kInstallDir) + "\\libquillet.so"));
        fs::copy_file(ZKASIG_JAR, Mapped(std::string(kInstallDir) + "\\zkasig.jar"));
        // The API asks the reader selection each time it reads its configuration: the scripted one, which
        // names no reader, in the suite's folder where the library looks for it.
        fs::copy_file(built_ / "libfakereaderpick.so", Mapped(std::string(kInstallDir) + "\\libreaderpick.so"));
        CJavaRuntimeEnumerator enumerator;
        enumerator.SetSilent(TRUE);
        ASSERT_TRUE(enumerator.InstallBridge());
        ASSERT_TRUE(fs::exists(Mapped(std::string(kJavaHome) + "\\bin\\libquillet.so")));
    }

    // The API's configuration, naming `reader`.
    void Configure(const std::string& reader) {
        const fs::path home = Mapped("C:\\zka");
        fs::create_directories(home);
        fs::permissions(home, fs::perms(0755));
        std::ofstream(home / "zka_sig.conf", std::ios::binary)
            << "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_LOG_FILE=kt.log\nKT_NAME=" << reader
            << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=2.1\n[KTEMU]\nKT_LOG_LEVEL=0\n";
        fs::permissions(home / "zka_sig.conf", fs::perms(0644));
    }

    // Runs the Java test program with the library from the runtime's bin folder (and the test-only
    // library from the build); its output, and its exit status in `status`. Bounded: the program's own
    // child JVM has a bound of 60 s, the whole run one of 180 s.
    std::string RunProgram(const std::string& arguments, int& status) {
        const fs::path bin = Mapped(std::string(kJavaHome) + "\\bin");
        const fs::path jar = Mapped(std::string(kJavaHome) + "\\Lib\\ext\\zkasig.jar");
        const std::string command = "ZKA_SIG_HOME='C:\\zka' timeout 180 " + Quoted(JAVA_EXECUTABLE) +
                                    " -Djava.library.path=" + Quoted(bin.string() + ":" + built_.string()) + " -cp " +
                                    Quoted(jar.string() + ":" + ZKASIG_TEST_PROGRAMS_JAR) + " zkasigtest.BridgeProgram " +
                                    arguments;
        return RunShell(command, status);
    }

    const fs::path built_ = fs::path(ZKASIG_JAR).parent_path();
    platform::ui::testing::UiTestDriver ui_;
};

TEST_F(JavaBridgeTest, JavaProgramRunsAgainstTheLibraryJvmdeployInstalled) {
    Configure(kReader);
    int status = -1;
    const std::string output = RunProgram("library " + Quoted(ZKASIG_OLDER_JAR), status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

TEST_F(JavaBridgeTest, ReaderWaitsEndFromJavaThreadsAndTheTestReader) {
    testing_support::CtApiReader reader;
    ASSERT_EQ(reader.Start(), "");
    ASSERT_EQ(reader.Insert(KvCtApiCard::kSignature), 0u);
    Configure(reader.Name());
    int status = -1;
    const std::string output = RunProgram("waits " + Quoted(reader.Name()) + " " + Quoted(reader.DevicePath()), status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

// The Java application as its user starts it: "java -cp zkasig.jar:<program>" in the install folder, the
// library from there, the PIN typed on the simulated vinta while it signs. Bounded: 120 s for the JVM.
class JavaServiceSignerTest : public testing_support::TempRootTest {};

TEST_F(JavaServiceSignerTest, AJavaProgramOnAPlainJvmSignsThroughTheServiceWhileAThreadWatchesTheCard) {
    testing_support::SignatureServiceRoot workplace(root());
    ASSERT_TRUE(workplace.Start("sigs=3")) << workplace.Error();
    const fs::path jar = workplace.Install("zkasig.jar");
    ASSERT_FALSE(jar.empty()) << workplace.Error();
    const fs::path install = workplace.InstallFolder();
    std::ofstream(workplace.HomeFolder() / "zka_sig.conf")
        << "[SIGAPI]\nAPI_LOG_LEVEL=1\nAPI_LOG_FILE=quillet.log\nKT_NAME=" << workplace.PcscName()
        << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=1.0\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
    const fs::path document = root() / "document.txt";
    std::ofstream(document) << "Auftrag 4712: 99,00 EUR an Muster GmbH\n";
    const std::string command = "cd " + Quoted(root().string()) + " && timeout 120 " + Quoted(JAVA_EXECUTABLE) +
                                " -Djava.library.path=" + Quoted(install.string()) + " -cp " +
                                Quoted(jar.string() + ":" + ZKASIG_TEST_PROGRAMS_JAR) + " zkasigtest.ServiceSigner " +
                                Quoted(workplace.PcscName()) + " " +
                                Quoted((workplace.HomeFolder() / "quillet.log").string()) + " " +
                                Quoted(document.string());
    int status = -1;
    auto run = std::async(std::launch::async, [&] { return RunShell(command, status); });
    const bool asked = !workplace.WaitForPinPrompt().empty();
    if (asked) {
        EXPECT_TRUE(workplace.Sim().Control().TypePin(workplace.Reader(), "123456"));
    }
    const std::string output = run.get();
    EXPECT_TRUE(asked) << workplace.Error() << "\n" << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("watching\nopen 0\ninit 0\ncert 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("sign 0\nsignature verifies\nfini 0\nclose 0\nwatch 3 03 03\n"), std::string::npos)
        << output;
}

}  // namespace
