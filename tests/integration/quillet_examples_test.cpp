// The signature API's examples as an application developer builds and runs them: the suite's libraries,
// the API's header, its pkg-config file and zkasig.jar installed into a fresh prefix; the C example built
// against that installation with pkg-config, the Java one against zkasig.jar; each signs a document
// through the installed PC/SC service and a simulated vinta, with the PIN typed on its keypad, and openssl
// verifies the signature with the certificate the example wrote. Every installed library finds the
// others beside itself: its RUNPATH is $ORIGIN alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/client/processes/process.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/signature_service_root.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ScopedEnv;

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command; its output (standard error included) in `output`, true when it exited with 0.
bool Shell(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    return ::pclose(pipe) == 0;
}

class QuilletExamplesTest : public testing_support::TempRootTest {
protected:
    // The installation: lib/ with the libraries, include/quillet/zka_sig_api.h, lib/pkgconfig/quillet.pc
    // and share/java/zkasig.jar, as `cmake --install` lays them out.
    fs::path Prefix() const { return root() / "usr"; }
    fs::path Work(const std::string& name) const { return root() / "work" / name; }

    void Install() {
        fs::create_directories(root() / "work");
        for (const char* component : {"libraries", "quillet_sdk"}) {
            std::string output;
            ASSERT_TRUE(Shell(Quoted(CMAKE_COMMAND) + " --install " + Quoted(KAVIRA_BUILD_DIR) + " --prefix " +
                                Quoted(Prefix().string()) + " --component " + component,
                            output))
                << output;
        }
    }

    // Starts the workplace: a vinta with a signature card, the service, the signature files.
    void StartWorkplace() {
        ASSERT_TRUE(workplace_.Start()) << workplace_.Error();
        std::ofstream(Work("document.txt")) << "Auftrag 4711: 1.250,00 EUR an Muster GmbH\n";
    }

    // Runs an example as an application: ZKA_SIG_HOME as given, no desktop (the PIN alone is the
    // consent), `libraryPath` as the system's library path; output to `log`. Types the PIN when the
    // vinta asks for it; the example's exit code.
    DWORD RunExample(const std::string& command, const std::string& home, const std::string& libraryPath,
                     const std::string& log) {
        std::unique_ptr<ChildProcess> example;
        {
            ScopedEnv zkaHome("ZKA_SIG_HOME", home.c_str());
            ScopedEnv libraries("LD_LIBRARY_PATH", libraryPath.empty() ? nullptr : libraryPath.c_str());
            ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr), qpa("QT_QPA_PLATFORM", nullptr);
            example = std::make_unique<ChildProcess>(
                "/bin/sh", std::vector<std::string>{"-c", "exec " + command + " > " + Quoted(log) + " 2>&1"});
        }
        if (workplace_.WaitForPinPrompt().empty()) {
            ADD_FAILURE() << workplace_.Error() << "\n" << ReadText(log);
            return STILL_ACTIVE;
        }
        EXPECT_TRUE(workplace_.Sim().Control().TypePin(workplace_.Reader(), "123456"));
        return example->Wait(60000);
    }

    // openssl's verdict on the signature of the document with the certificate's key.
    std::string Verify(const std::string& tag) {
        std::string output;
        Shell("openssl x509 -inform DER -in " + Quoted(Work(tag + ".der").string()) + " -pubkey -noout > " +
                Quoted(Work(tag + ".pem").string()),
            output);
        Shell("openssl dgst -sha256 -verify " + Quoted(Work(tag + ".pem").string()) + " -signature " +
                Quoted(Work(tag + ".sig").string()) + " " + Quoted(Work("document.txt").string()),
            output);
        return output;
    }

    std::string Arguments(const std::string& tag) const {
        return Quoted(Work("document.txt").string()) + " " + Quoted(Work(tag + ".sig").string()) + " " +
               Quoted(Work(tag + ".der").string());
    }

    testing_support::SignatureServiceRoot workplace_{root()};
};

TEST_F(QuilletExamplesTest, InstalledLibrariesFindTheirNeighboursBesideThemselves) {
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_TRUE(fs::exists(Prefix() / "lib" / "libquillet.so"));
    ASSERT_TRUE(fs::exists(Prefix() / "include" / "quillet" / "zka_sig_api.h"));
    ASSERT_TRUE(fs::exists(Prefix() / "share" / "java" / "zkasig.jar"));
    // The API in lib/ with a versioned SONAME, finding the suite's private libraries in lib/kavira, which find
    // each other beside themselves.
    int libraries = 0;
    for (const auto& [folder, expected] : {std::pair{Prefix() / "lib", "Library runpath: [$ORIGIN/kavira:$ORIGIN]"},
                                           std::pair{Prefix() / "lib" / "kavira", "Library runpath: [$ORIGIN]"}}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".so") continue;
            ++libraries;
            std::string dynamic;
            ASSERT_TRUE(Shell("readelf -d " + Quoted(entry.path().string()), dynamic));
            EXPECT_EQ(dynamic.find(KAVIRA_BUILD_DIR), std::string::npos) << entry.path() << "\n" << dynamic;
            const auto runpath = dynamic.find("Library runpath: [");
            if (runpath != std::string::npos) {
                EXPECT_EQ(dynamic.substr(runpath, dynamic.find('\n', runpath) - runpath), expected) << entry.path();
            }
        }
    }
    EXPECT_GE(libraries, 8);
    std::string soname;
    ASSERT_TRUE(Shell("readelf -d " + Quoted((Prefix() / "lib" / "libquillet.so").string()), soname));
    EXPECT_NE(soname.find("Library soname: [libquillet.so.1]"), std::string::npos) << soname;
    // The pkg-config file names the installation wherever it lies.
    std::string flags;
    ASSERT_TRUE(Shell("PKG_CONFIG_PATH=" + Quoted((Prefix() / "lib" / "pkgconfig").string()) +
                        " pkg-config --cflags --libs quillet",
                    flags))
        << flags;
    EXPECT_NE(flags.find("-lquillet"), std::string::npos) << flags;
    EXPECT_NE(flags.find("-I" + Prefix().string() + "/"), std::string::npos) << flags;
    EXPECT_EQ(flags.find(KAVIRA_BUILD_DIR), std::string::npos) << flags;
}

TEST_F(QuilletExamplesTest, TheCExampleSignsAFileThatOpensslVerifies) {
    ASSERT_NO_FATAL_FAILURE(Install());
    const fs::path program = Work("sign_file");
    std::string output;
    ASSERT_TRUE(Shell("export PKG_CONFIG_PATH=" + Quoted((Prefix() / "lib" / "pkgconfig").string()) + "; " +
                        Quoted(C_COMPILER) + " -std=c11 -Wall -Wextra -Werror " +
                        Quoted(std::string(QUILLET_EXAMPLES_DIR) + "/sign_file.c") + " -o " + Quoted(program.string()) +
                        " $(pkg-config --cflags --libs quillet libcrypto)",
                    output))
        << output;
    ASSERT_NO_FATAL_FAILURE(StartWorkplace());
    // ZKA_SIG_HOME as a Linux path inside the root: the same folder as the workplace's C:\zka.
    const fs::path log = Work("c.log");
    ASSERT_EQ(RunExample(Quoted(program.string()) + " " + Arguments("c"), workplace_.HomeFolder().string(),
                         (Prefix() / "lib").string(), log.string()),
              0u)
        << ReadText(log) << workplace_.ServiceLog(4000);
    EXPECT_NE(ReadText(log).find("type the signature PIN"), std::string::npos) << ReadText(log);
    const std::string verdict = Verify("c");
    EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict << ReadText(log);
    std::cout << ReadText(log) << "openssl: " << verdict;

    // A ZKA_SIG_HOME the API cannot use: the open fails, and standard error says why.
    std::string failed;
    EXPECT_FALSE(Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ZKA_SIG_HOME=/home/me/zkasig "
                       "LD_LIBRARY_PATH=" + Quoted((Prefix() / "lib").string()) + " timeout 60 " +
                           Quoted(program.string()) + " " + Arguments("unusable"),
                       failed));
    EXPECT_NE(failed.find("ZKA_SIG_HOME \"/home/me/zkasig\" names no folder"), std::string::npos) << failed;
    EXPECT_NE(failed.find("a Linux path must lie inside the machine's root"), std::string::npos) << failed;
    EXPECT_NE(failed.find("zka_sig_open: result 3, error bytes 00 05"), std::string::npos) << failed;
    std::cout << failed;
}

TEST_F(QuilletExamplesTest, TheJavaExampleSignsAFileThatOpensslVerifies) {
    ASSERT_NO_FATAL_FAILURE(Install());
    const fs::path classes = Work("classes"), jar = Prefix() / "share" / "java" / "zkasig.jar";
    std::string output;
    ASSERT_TRUE(Shell(Quoted(JAVAC_EXECUTABLE) + " -Xlint:all -Werror -cp " + Quoted(jar.string()) + " -d " +
                        Quoted(classes.string()) + " " + Quoted(std::string(QUILLET_EXAMPLES_DIR) + "/SignFile.java"),
                    output))
        << output;
    ASSERT_NO_FATAL_FAILURE(StartWorkplace());
    // The library by its installed name from the installation's lib/ alone: its neighbours come by $ORIGIN.
    const fs::path log = Work("java.log");
    ASSERT_EQ(RunExample(Quoted(JAVA_EXECUTABLE) + " -Djava.library.path=" + Quoted((Prefix() / "lib").string()) +
                             " -cp " + Quoted(jar.string() + ":" + classes.string()) + " SignFile " + Arguments("java"),
                         workplace_.kHome, "", log.string()),
              0u)
        << ReadText(log) << workplace_.ServiceLog(4000);
    const std::string verdict = Verify("java");
    EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict << ReadText(log);
    std::cout << ReadText(log) << "openssl: " << verdict;
}

}  // namespace
