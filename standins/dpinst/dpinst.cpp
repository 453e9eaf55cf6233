// Stand-in for the driver package installer the device manager starts for the USB reader driver:
// "dpinst [/f] [/lm] /PATH <folder>". Every INF file of the folder is pre-installed into the
// system's INF folder and every hardware identifier its models list gets the driver on the devices
// that are present, through the platform's setup functions (privileged users only, as setup
// itself decides). Exit code 0 when every INF was pre-installed, 1 for a bad command line, 2 when
// the folder holds no INF, 3 when one could not be read or pre-installed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/setup/inf_file.h"
#include "platform/setup/setup_api.h"

namespace {

// The hardware identifiers the INF's models list ("name = install section, id, ...").
std::vector<std::string> HardwareIds(const platform::setup::CInfFile& inf) {
    std::vector<std::string> ids;
    const auto* manufacturers = inf.Section("Manufacturer");
    if (manufacturers == nullptr) return ids;
    for (const auto& maker : *manufacturers) {
        if (maker.fields.empty()) continue;
        std::vector<std::string> sections{maker.fields[0]};
        for (std::size_t i = 1; i < maker.fields.size(); ++i) sections.push_back(maker.fields[0] + "." + maker.fields[i]);
        for (const std::string& name : sections) {
            const auto* models = inf.Section(name);
            if (models == nullptr) continue;
            for (const auto& model : *models)
                for (std::size_t i = 1; i < model.fields.size(); ++i)
                    if (std::find(ids.begin(), ids.end(), model.fields[i]) == ids.end()) ids.push_back(model.fields[i]);
        }
    }
    return ids;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        if (platform::EqualNoCase(argv[i], "/PATH") && i + 1 < argc) folder = argv[++i];
    }
    if (folder.empty()) {
        std::fprintf(stderr, "usage: dpinst [/f] [/lm] /PATH <folder>\n");
        return 1;
    }
    const auto host = platform::MapWindowsPath(folder);
    std::error_code error;
    if (!host || !std::filesystem::is_directory(*host, error)) return 2;
    int infs = 0, failed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*host, error)) {
        if (!entry.is_regular_file() || !platform::EqualNoCase(entry.path().extension().string(), ".inf")) continue;
        ++infs;
        const std::string windowsPath = folder + "\\" + entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        const auto inf = platform::setup::CInfFile::Parse(text);
        if (!inf || !SetupCopyOEMInfA(windowsPath.c_str(), nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr)) {
            std::printf("%s: not installed\n", windowsPath.c_str());
            ++failed;
            continue;
        }
        std::printf("%s: pre-installed\n", windowsPath.c_str());
        for (const std::string& id : HardwareIds(*inf)) {
            BOOL reboot = FALSE;
            const BOOL updated =
                UpdateDriverForPlugAndPlayDevicesA(nullptr, id.c_str(), windowsPath.c_str(), INSTALLFLAG_FORCE, &reboot);
            std::printf("  %s: %s\n", id.c_str(), updated ? "driver updated" : "no device present");
        }
    }
    if (infs == 0) return 2;
    return failed == 0 ? 0 : 3;
}
