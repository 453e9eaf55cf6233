// Test fixture: a fresh root with the suite's installation folder holding the bridge's two files
// and Java runtimes registered under HKLM, each with the folders a runtime has.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/system/registry.h"
#include "platform/base/root.h"
#include "testing/temp_root.h"

class JavaRuntimeFixture : public testing_support::TempRootTest {
protected:
    static constexpr const char* kInstallDir = "C:\\Program Files\\VARNOX\\Kavira Base Components";

    void SetUp() override {
        CRegistry(HKEY_LOCAL_MACHINE)
            .WriteString("SOFTWARE\\VARNOX\\Kavira Base Components", "InstallDir", kInstallDir);
        WriteFile(std::string(kInstallDir) + "\\zkasig.jar", "jar bytes");
        WriteFile(std::string(kInstallDir) + "\\libquillet.so", "library bytes");
    }

    // A runtime registered under the subkey; `folders` makes its Lib\ext and bin folders.
    void AddRuntime(const std::string& subKey, const std::string& javaHome, bool folders = true) {
        CRegistry(HKEY_LOCAL_MACHINE)
            .WriteString(("SOFTWARE\\JavaSoft\\Java Runtime Environment\\" + subKey).c_str(), "javaHome",
                         javaHome.c_str());
        if (folders) {
            std::filesystem::create_directories(Mapped(javaHome + "\\Lib\\ext"));
            std::filesystem::create_directories(Mapped(javaHome + "\\bin"));
        }
    }

    static std::filesystem::path Mapped(const std::string& windowsPath) {
        return platform::MapWindowsPath(windowsPath).value_or(std::filesystem::path());
    }
    static void WriteFile(const std::string& windowsPath, const std::string& text) {
        std::filesystem::create_directories(Mapped(windowsPath).parent_path());
        std::ofstream(Mapped(windowsPath), std::ios::binary) << text;
    }
    static std::string ReadFile(const std::string& windowsPath) {
        std::ifstream file(Mapped(windowsPath), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The three files of the bridge are in the runtime, with the installation's contents.
    static bool HasBridge(const std::string& javaHome) {
        return ReadFile(javaHome + "\\Lib\\ext\\zkasig.jar") == "jar bytes" &&
               ReadFile(javaHome + "\\Lib\\ext\\x86\\libquillet.so") == "library bytes" &&
               ReadFile(javaHome + "\\bin\\libquillet.so") == "library bytes";
    }
};
