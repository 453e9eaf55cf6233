// Fuzz target for the setup script of a package: any script text, run by an installer whose
// message boxes, restarts and exit are stubs. Whatever the lines, nothing is written, copied,
// deleted or started outside the placeholders' folders, and a run that ends on an error names a
// container (101xx) or script (105xx) code.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_installer.h"
#include "devcenter/updates/software/update_list.h"
#include "platform/crypt/code_signature.h"
#include "testing/fuzz/file_tree.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class StubInstaller : public CTransferFileInstaller {
protected:
    int ShowMessageBox(const std::string&, UINT) override { return 1; }
    BOOL AskRebootUser() override { return FALSE; }
    void Reboot() override {}
    [[noreturn]] void ExitApp(int) override { throw 0; }
    bool IsPrivileged() override { return false; }
    void PumpMessages() override {}
    void SleepMs(DWORD) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x4000) return 0;
    static testing_support::ScopedRoot root;
    static std::vector<std::uint8_t> signer;
    static const bool ready = [] {
        const fs::path c = root.path() / "c";
        for (const char* folder : {"Kavira", "Data", "Temp", "Windows/System32", "outside"}) fs::create_directories(c / folder);
        const auto anchor = platform::MakeCodeSigningAnchor();
        platform::WriteTrustAnchor(anchor.publicKey);
        signer = platform::MakeSignerCredentials(anchor.secret, {{1}, "fuzz", "fuzz root"});
        std::ofstream(root.path() / "self", std::ios::binary) << "self";
        std::string why;
        platform::SignProgramFile(signer, (root.path() / "self").string(), why);
        SetTrustedSignerProgramPath((root.path() / "self").string());
        return true;
    }();
    (void)ready;
    const fs::path c = root.path() / "c";
    for (const char* folder : {"Kavira", "Data", "Temp", "Windows"}) {
        fs::remove_all(c / folder);
        fs::create_directories(c / folder);
    }
    fs::create_directories(c / "Windows" / "System32");
    // Programs the script may start are left out: only data entries.
    const std::string package = (root.path() / "c" / "outside" / "p.vrnx").string();
    std::ofstream(package, std::ios::binary | std::ios::trunc)
        << BuildTransferImage({{"setup.tfi", std::string(reinterpret_cast<const char*>(data), size)},
                               {"a.txt", "a"},
                               {"sub\\b.txt", "b"}});
    std::string why;
    platform::SignProgramFile(signer, package, why);
    const std::set<fs::path> outside = fuzz_input::FileTree(c / "outside");

    StubInstaller installer;
    installer.SetFolders({"C:\\Kavira", "C:\\Data", "C:\\Windows", "C:\\Windows\\System32", "C:\\Temp", "EN"});
    try {
        if (!installer.RunScript("C:\\outside\\p.vrnx", nullptr, FALSE, TRUE) && installer.GetError() != nullptr) {
            const int code = installer.GetError()->GetCode();
            FUZZ_CHECK((code >= 10100 && code < 10200) || (code >= 10500 && code < 10600));
        }
    } catch (int) {
    }
    FUZZ_CHECK(fuzz_input::FileTree(c / "outside") == outside);
    return 0;
}
