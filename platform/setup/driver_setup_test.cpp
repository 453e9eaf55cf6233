// INF files copied into the root's INF folder by installers running at the same time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/setup/setup_api.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class DriverSetupTest : public testing_support::TempRootTest {};

// Installers copying the same INF at once: the first to finish names it "oem0.inf", every other one
// finds that copy whole and gets its name; none sees a half-written copy and takes another number.
TEST_F(DriverSetupTest, InstallersCopyingOneInfAtOnceAllGetTheOneWholeCopy) {
    std::string text = "[Version]\nSignature = \"$Windows NT$\"\nClass = SmartCardReader\n";
    for (int i = 0; i < 4000; ++i) text += "; line " + std::to_string(i) + " of a long comment\n";
    fs::create_directories(root() / "c" / "drivers");
    std::ofstream(root() / "c" / "drivers" / "reader.inf", std::ios::binary) << text;

    for (int round = 0; round < 20; ++round) {
        fs::remove_all(root() / "c" / "Windows" / "INF");
        constexpr int kInstallers = 8;
        std::vector<std::string> names(kInstallers);
        std::vector<std::thread> installers;
        for (int i = 0; i < kInstallers; ++i)
            installers.emplace_back([&names, i] {
                char name[260] = {};
                if (SetupCopyOEMInfA("C:\\drivers\\reader.inf", nullptr, SPOST_PATH, 0, name, sizeof name, nullptr,
                                     nullptr))
                    names[i] = name;
            });
        for (auto& installer : installers) installer.join();
        for (const std::string& name : names) EXPECT_EQ(name, "C:\\Windows\\INF\\oem0.inf") << "round " << round;
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(root() / "c" / "Windows" / "INF"))
            files.push_back(entry.path().filename().string());
        EXPECT_EQ(files, std::vector<std::string>{"oem0.inf"}) << "round " << round << ": one copy, nothing staged";
        std::ifstream copy(root() / "c" / "Windows" / "INF" / "oem0.inf", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), text);
        if (HasFailure()) break;
    }
}

}  // namespace
