// The signature API end to end through the installed PC/SC service: the reader selection names the
// service's vinta in the configuration, the signing program signs with the PIN typed on the vinta's
// keypad and the signature verifies with the card's certificate; several processes and users take
// the reader in turn, a killed process or keeper leaves nothing held, a swapped card leaves no stale
// card data, and a card left verified for the next session is reset before anyone else uses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/signature_service_root.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::Eventually;

constexpr const char* kPin = "123456";

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A workplace started by the test itself, with the reader it needs.
class SignatureWorkplaceTest : public testing_support::TempRootTest {
protected:

    // The test's files, in a folder every user of the test may write.
    fs::path Work(const std::string& name) const {
        const fs::path folder = root() / "work";
        if (!fs::exists(folder)) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms(01777));
        }
        return folder / name;
    }

    // The signing program with these steps; its result lines go to `report`.
    std::unique_ptr<ChildProcess> Signer(const std::string& report, std::vector<std::string> steps,
                                         std::optional<uid_t> uid = std::nullopt) {
        std::vector<std::string> args;
        if (uid) args = {"--as-uid", std::to_string(*uid)};
        args.insert(args.end(), {"--report", Work(report).string()});
        args.insert(args.end(), steps.begin(), steps.end());
        // Run from the install folder, as an installed application: its keeper is the one there.
        return std::make_unique<ChildProcess>(workplace_.Install("quillet_signer").string(), args);
    }
    std::string Report(const std::string& report) const { return ReadText(Work(report)); }
    bool Reported(const std::string& report, const std::string& line) const {
        return Eventually([&] { return Report(report).find(line + "\n") != std::string::npos; },
                          std::chrono::seconds(60));
    }
    std::vector<std::string> SignSteps(const std::string& tag) {
        return {"open", "init", "cert", Work(tag + ".der").string(), "sign", Work("document.txt").string(),
                Work(tag + ".sig").string(), "close"};
    }
    // Waits for the PIN prompt on the vinta and types the PIN there.
    bool TypePinWhenAsked(const std::string& pin = kPin) {
        if (workplace_.WaitForPinPrompt().empty()) {
            ADD_FAILURE() << workplace_.Error();
            return false;
        }
        return workplace_.Sim().Control().TypePin(workplace_.Reader(), pin);
    }
    // The card's state line "name value" for `name`.
    std::string CardState(const std::string& name) {
        auto state = workplace_.Sim().Control().CardState(workplace_.Reader());
        if (!state) return {};
        for (const auto& line : *state)
            if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
        return {};
    }
    // "Verified OK" when the signature of the document verifies with the certificate's key.
    std::string Verify(const std::string& tag) {
        const std::string key = Work(tag + ".pem").string(), out = Work(tag + ".verify").string();
        const std::string command = "openssl x509 -inform DER -in '" + Work(tag + ".der").string() +
                                    "' -pubkey -noout > '" + key + "' 2>&1 && openssl dgst -sha256 -verify '" + key +
                                    "' -signature '" + Work(tag + ".sig").string() + "' '" +
                                    Work("document.txt").string() + "' > '" + out + "' 2>&1";
        std::system(command.c_str());
        return ReadText(out);
    }
    // The card commands the service carried for anyone so far (its log names each pass-through).
    std::size_t CardCommands() {
        const std::string log = workplace_.ServiceLog(std::string::npos);
        std::size_t count = 0;
        for (auto at = log.find(kCardCommand); at != std::string::npos; at = log.find(kCardCommand, at + 1)) ++count;
        return count;
    }
    static constexpr const char* kCardCommand = "Sende nun CTAPI Kommando (0,";
    // Whether the smart-card API lists a reader of that name.
    static bool Listed(const std::string& name) {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
        std::vector<char> multi(4096);
        DWORD length = static_cast<DWORD>(multi.size());
        bool listed = false;
        if (SCardListReadersA(context, nullptr, multi.data(), &length) == SCARD_S_SUCCESS)
            for (const char* p = multi.data(); p < multi.data() + length && *p != '\0'; p += std::strlen(p) + 1)
                listed = listed || name == p;
        SCardReleaseContext(context);
        return listed;
    }
    std::string Diagnostics() {
        std::string text = "\n--- reader:\n";
        for (const auto& line : workplace_.Sim().Control().Log(workplace_.Reader(), 400)) text += line + "\n";
        return text + workplace_.ServiceLog(8000);
    }

    testing_support::SignatureServiceRoot workplace_{root()};
};

// A vinta with a signature card allowing three signatures per PIN entry, and a document to sign.
class QuilletServiceTest : public SignatureWorkplaceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(workplace_.Start("sigs=3")) << workplace_.Error();
        std::ofstream(Work("document.txt")) << "Auftrag 4711: 1.250,00 EUR an Muster GmbH\n";
    }
};

TEST_F(SignatureWorkplaceTest, ASelectionWithoutASignatureReaderKeepsTheConfiguration) {
    // The basic reader is of platform 4, no signature reader: the selection shows its status
    // (nothing without a desktop) and chooses nothing, so the API goes on with the reader the file
    // named before.
    ASSERT_TRUE(workplace_.Start("", "basic")) << workplace_.Error();
    const std::string before =
        "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_NAME=VARNOX Kavira pinpad/vinta USB 52\n"
        "KT_VENDORSTRING=Varnox\nKT_VERSION=1.0\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
    std::ofstream(workplace_.HomeFolder() / "zka_sig.conf") << before;
    auto signer = Signer("basic", {"open", "close"});
    EXPECT_EQ(signer->Wait(60000), 1u);
    EXPECT_EQ(ReadText(workplace_.HomeFolder() / "zka_sig.conf"), before);
    // The reader the file names is not there: its connection fails.
    EXPECT_EQ(Report("basic"), "open 1 FF\n");
}

TEST_F(QuilletServiceTest, TheSelectionWritesTheServicesReaderIntoTheConfiguration) {
    auto signer = Signer("open", {"open", "close"});
    ASSERT_EQ(signer->Wait(60000), 0u) << Report("open") << Diagnostics();
    // The first PC/SC name the service gives the reader (its friendly name once registered, else
    // its device name), which the smart-card API lists.
    const std::string conf = ReadText(workplace_.HomeFolder() / "zka_sig.conf");
    const auto at = conf.find("\nKT_NAME=");
    ASSERT_NE(at, std::string::npos) << conf;
    const std::string name = conf.substr(at + 9, conf.find('\n', at + 1) - at - 9);
    EXPECT_NE(name.find("52"), std::string::npos) << name;
    EXPECT_TRUE(Listed(name)) << name;
    EXPECT_NE(Report("open").find("reader: " + name + "\n"), std::string::npos) << Report("open");
}

TEST_F(QuilletServiceTest, AKilledKeeperIsStartedAgainByTheNextOpen) {
    const fs::path keeper = workplace_.InstallFolder() / "infokeeper";
    auto first = Signer("first", {"open", "close"});
    ASSERT_EQ(first->Wait(60000), 0u) << Report("first");
    const auto killed = testing_support::ProcessOfProgram(keeper);
    ASSERT_NE(killed, 0u) << "the first open started the keeper";
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    ASSERT_TRUE(testing_support::ProcessEndsWithin(killed, std::chrono::seconds(10)));
    auto second = Signer("second", {"open", "close"});
    EXPECT_EQ(second->Wait(60000), 0u) << Report("second");
    EXPECT_TRUE(Eventually([&] {
        const auto pid = testing_support::ProcessOfProgram(keeper);
        return pid != 0 && pid != killed;
    }));
}

}  // namespace
