// The signature API end to end through the installed PC/SC service: the reader selection names the
// service's vinta in the configuration, the signing program signs with the PIN typed on the vinta's
// keypad and the signature verifies with the card's certificate; several processes and users take
// the reader in turn, a killed process or keeper leaves nothing held, a swapped card leaves no stale
// card data, and a card left verified for the next session is reset before anyone else uses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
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
        // openssl's verdict is in its output; its exit status only says the same again.
        if (std::system(command.c_str()) == -1) return "openssl could not be started";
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

// The forms a secret could take in a log line: as text and as hex, spaced or not, either case.
std::vector<std::string> LoggedForms(const std::string& secret) {
    std::string spaced, compact;
    char two[3];
    for (unsigned char c : secret) {
        std::snprintf(two, sizeof two, "%02X", c);
        spaced += (spaced.empty() ? "" : " ") + std::string(two);
        compact += two;
    }
    std::vector<std::string> forms = {secret, spaced, compact};
    for (std::string form : {spaced, compact}) {
        for (char& c : form) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        forms.push_back(form);
    }
    return forms;
}

TEST_F(SignatureWorkplaceTest, NeitherADecipheredTextNorTheOldCsaPasswordIsLogged) {
    // A card whose CSA password has letters: its change takes the old one from the screen and sends it
    // to the reader inside the PIN-pad command; the new one, and the password the decipher then asks
    // for, are typed on the keypad. Every log is on: the service's, the API's and the terminal's.
    const std::string oldPassword = "abc12", fresh = "54321", plaintext = "Kontostand 4711,00 EUR vertraulich";
    ASSERT_TRUE(workplace_.Start("csa=" + oldPassword)) << workplace_.Error();
    std::ofstream(workplace_.HomeFolder() / "zka_sig.conf")
        << "[SIGAPI]\nAPI_LOG_LEVEL=255\nAPI_LOG_FILE=quillet.log\nKT_NAME=" << workplace_.PcscName()
        << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=1.0\n[KTEMU]\nKT_LOG_LEVEL=255\nKT_LOG_FILE=kt.log\n";
    auto signer = Signer("secrets", {"open", "init", "csa", oldPassword, "decrypt", plaintext, "close"});
    ASSERT_FALSE(workplace_.WaitForPinPrompt().empty()) << Report("secrets") << Diagnostics();
    auto& sim = workplace_.Sim().Control();
    ASSERT_TRUE(sim.TypePin(workplace_.Reader(), fresh) && sim.TypePin(workplace_.Reader(), fresh));
    ASSERT_TRUE(TypePinWhenAsked(fresh)) << Report("secrets") << Diagnostics();
    ASSERT_EQ(signer->Wait(60000), 0u) << Report("secrets") << Diagnostics();
    EXPECT_NE(Report("secrets").find("csa 0\n"), std::string::npos) << Report("secrets");
    EXPECT_NE(Report("secrets").find("plaintext: as enciphered\n"), std::string::npos) << Report("secrets");

    const std::string service = workplace_.ServiceLog(std::string::npos);
    ASSERT_NE(service.find("RQMGR: Data Out"), std::string::npos) << "the service logged no pass-through";
    std::string api;
    for (const auto& entry : fs::directory_iterator(workplace_.HomeFolder()))
        if (entry.path().extension() == ".log") api += ReadText(entry.path());
    ASSERT_NE(api.find("C_ZKASIG DECRYPT"), std::string::npos) << "the API logged nothing";
    const std::pair<const char*, const std::string*> logs[] = {{"service", &service}, {"API", &api}};
    for (const auto& [log, text] : logs)
        for (const std::string& secret : {plaintext, oldPassword})
            for (const std::string& form : LoggedForms(secret))
                EXPECT_EQ(text->find(form), std::string::npos)
                    << "the " << log << " log holds " << form << ":\n"
                    << text->substr(text->find(form) > 600 ? text->find(form) - 600 : 0, 1200);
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

TEST_F(QuilletServiceTest, ASignatureWithThePinFromTheKeypadVerifies) {
    auto signer = Signer("one", SignSteps("one"));
    ASSERT_TRUE(TypePinWhenAsked()) << Report("one") << Diagnostics();
    ASSERT_EQ(signer->Wait(60000), 0u) << Report("one") << Diagnostics();
    EXPECT_NE(Verify("one").find("Verified OK"), std::string::npos) << Verify("one");
    EXPECT_EQ(CardState("signatures"), "1");
}

TEST_F(QuilletServiceTest, AThreadWaitingForACardChangeLeavesTheOtherCallsFree) {
    // One thread waits without a time limit for the card to leave; meanwhile another opens, reads the
    // certificate, signs and closes, then cancels the wait.
    std::vector<std::string> steps = SignSteps("watched");
    steps.insert(steps.begin(), "watch");
    steps.push_back("unwatch");
    auto signer = Signer("watched", steps);
    ASSERT_TRUE(TypePinWhenAsked()) << Report("watched") << Diagnostics();
    ASSERT_EQ(signer->Wait(60000), 0u) << Report("watched") << Diagnostics();
    EXPECT_NE(Verify("watched").find("Verified OK"), std::string::npos) << Verify("watched");
    const std::string report = Report("watched");
    EXPECT_LT(report.find("watching\n"), report.find("open 0\n")) << report;
    EXPECT_LT(report.find("close 0\n"), report.find("watch 3 03 03\n")) << report;
    EXPECT_NE(report.find("watch 3 03 03\n"), std::string::npos) << report;
}

TEST_F(QuilletServiceTest, TwoProcessesTakeTheReaderInTurnAndShareTheCardData) {
    const fs::path release = Work("release");
    auto first = Signer("first", {"open", "init", "sign", Work("document.txt").string(), Work("first.sig").string(),
                                  "hold", release.string(), "close"});
    ASSERT_TRUE(TypePinWhenAsked()) << Report("first") << Diagnostics();
    ASSERT_TRUE(Reported("first", "hold")) << Report("first");
    // While the first holds the reader, the second's connection is refused as shared.
    auto second = Signer("second", {"open"});
    EXPECT_EQ(second->Wait(60000), 1u);
    EXPECT_EQ(Report("second"), "open 1 02\n");
    std::ofstream(release).put('x');
    ASSERT_EQ(first->Wait(60000), 0u) << Report("first");
    // The next process takes the card data from the shared block: no card command for its INIT.
    const std::size_t before = CardCommands();
    auto third = Signer("third", {"open", "init", "close"});
    ASSERT_EQ(third->Wait(60000), 0u) << Report("third");
    EXPECT_EQ(CardCommands(), before) << Diagnostics();
    // And the signatures left of the first's PIN entry: the fourth signs without a PIN.
    auto fourth = Signer("fourth", SignSteps("fourth"));
    ASSERT_EQ(fourth->Wait(60000), 0u) << Report("fourth") << Diagnostics();
    EXPECT_NE(Verify("fourth").find("Verified OK"), std::string::npos) << Verify("fourth");
    EXPECT_EQ(CardState("signatures"), "2");
    EXPECT_EQ(CardState("signatures-left"), "1");
}

TEST_F(QuilletServiceTest, AProcessKilledInItsPinEntryFreesTheReaderForTheNext) {
    auto first = Signer("first", {"open", "init", "sign", Work("document.txt").string(), Work("first.sig").string()});
    ASSERT_FALSE(workplace_.WaitForPinPrompt().empty()) << Report("first") << Diagnostics();
    first->Kill();
    // The next process gets the reader, reads the card again and asks for the PIN itself.
    const std::size_t before = CardCommands();
    auto second = Signer("second", SignSteps("second"));
    ASSERT_TRUE(TypePinWhenAsked()) << Report("second") << Diagnostics();
    ASSERT_EQ(second->Wait(60000), 0u) << Report("second") << Diagnostics();
    EXPECT_GT(CardCommands(), before + 2);
    EXPECT_NE(Verify("second").find("Verified OK"), std::string::npos);
}

TEST_F(QuilletServiceTest, ACardSwappedBetweenSessionsIsReadAgain) {
    auto first = Signer("first", SignSteps("first"));
    ASSERT_TRUE(TypePinWhenAsked()) << Report("first") << Diagnostics();
    ASSERT_EQ(first->Wait(60000), 0u) << Report("first");
    auto& sim = workplace_.Sim().Control();
    ASSERT_TRUE(sim.RemoveCard(workplace_.Reader()));
    ASSERT_TRUE(sim.InsertCard(workplace_.Reader(), "signature", "pin=654321 sigs=3"));
    // The signatures left of the old card's entry do not count for this one: its own PIN is asked.
    auto second = Signer("second", SignSteps("second"));
    ASSERT_TRUE(TypePinWhenAsked("654321")) << Report("second") << Diagnostics();
    ASSERT_EQ(second->Wait(60000), 0u) << Report("second") << Diagnostics();
    EXPECT_NE(Verify("second").find("Verified OK"), std::string::npos);
    EXPECT_EQ(CardState("signatures"), "1");
}

TEST_F(QuilletServiceTest, ACardLeftVerifiedIsResetBeforeAnotherConnectionUsesIt) {
    auto signer = Signer("one", SignSteps("one"));
    ASSERT_TRUE(TypePinWhenAsked()) << Report("one") << Diagnostics();
    ASSERT_EQ(signer->Wait(60000), 0u) << Report("one");
    // The session ended with the card kept powered and verified for the user's next session.
    ASSERT_EQ(CardState("pin-verified"), "yes");
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_TRUE(Eventually([&] {
        return SCardConnectA(context, workplace_.PcscName().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                             &protocol) == SCARD_S_SUCCESS;
    }));
    const BYTE select[] = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};
    BYTE answer[64];
    DWORD length = sizeof answer;
    EXPECT_EQ(SCardTransmit(card, &g_rgSCardT1Pci, select, sizeof select, nullptr, answer, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(CardState("pin-verified"), "no") << "a plain PC/SC program found the PIN verified" << Diagnostics();
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

TEST_F(QuilletServiceTest, ASecondUserSignsOnlyAfterItsOwnPinEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    auto mine = Signer("mine", SignSteps("mine"));
    ASSERT_TRUE(TypePinWhenAsked()) << Report("mine") << Diagnostics();
    ASSERT_EQ(mine->Wait(60000), 0u) << Report("mine");
    // The other user's own home with the same reader: its block is its own, so the signatures left of
    // the first user's entry and the card's verified state are not its to use.
    const fs::path home = root() / "c" / "zka-other";
    fs::create_directories(home);
    std::ofstream(home / "zka_sig.conf") << "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_NAME="
                                         << workplace_.PcscName()
                                         << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=1.0\n[KTEMU]\nKT_LOG_LEVEL=0\n"
                                            "KT_LOG_FILE=kt.log\n";
    ASSERT_EQ(::chown(home.c_str(), users.Uid(0), users.Gid(0)), 0);
    ASSERT_EQ(::chown((home / "zka_sig.conf").c_str(), users.Uid(0), users.Gid(0)), 0);
    std::unique_ptr<ChildProcess> other;
    {
        testing_support::ScopedEnv otherHome("ZKA_SIG_HOME", "C:\\zka-other");
        other = Signer("other", SignSteps("other"), users.Uid(0));
    }
    ASSERT_TRUE(TypePinWhenAsked()) << Report("other") << Diagnostics();
    ASSERT_EQ(other->Wait(60000), 0u) << Report("other") << Diagnostics();
    EXPECT_NE(Verify("other").find("Verified OK"), std::string::npos);
    EXPECT_EQ(CardState("signatures"), "2");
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

// The keeper holds the reader's block while the reader is there, also after the signing program
// ended; once the reader is unplugged nothing needs it, and it ends (within the host's idle time), so
// that it keeps no host from idling out.
TEST_F(QuilletServiceTest, TheKeeperEndsWhenItsReaderIsUnplugged) {
    auto signer = Signer("signer", {"open", "close"});
    ASSERT_EQ(signer->Wait(60000), 0u) << Report("signer");
    const auto keeper = testing_support::ProcessOfProgram(workplace_.InstallFolder() / "infokeeper");
    ASSERT_NE(keeper, 0u) << "the open started the keeper";
    EXPECT_FALSE(testing_support::ProcessEndsWithin(keeper, std::chrono::seconds(2))) << "kept while the reader is there";
    ASSERT_TRUE(workplace_.Sim().Unplug(workplace_.Reader())) << workplace_.Sim().Error();
    EXPECT_TRUE(testing_support::ProcessEndsWithin(keeper, std::chrono::seconds(30))) << "the keeper outlived its reader";
}

// Another local user against a user's signature session, the whole way: he makes the user's shared
// blocks first (to learn the code the user's session leaves with the card, and to forge its cached
// card data), reads the code, presents it to the reader, and sends the card a command to use the
// card the user left verified. Each step is refused, or finds the card reset before his command.
TEST_F(QuilletServiceTest, AnotherUserNeitherPlantsLearnsNorPresentsTheCodeNorReachesTheVerifiedCard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    const std::string other = std::to_string(users.Uid(0));
    const std::string mine = std::to_string(::geteuid());
    // The reader's name as the API names its block: the one the selection writes into the
    // configuration at the first open. That open's keeper goes again, and its blocks with it.
    auto first = Signer("first", {"open", "close"});
    ASSERT_EQ(first->Wait(60000), 0u) << Report("first");
    const std::string conf = ReadText(workplace_.HomeFolder() / "zka_sig.conf");
    const auto at = conf.find("\nKT_NAME=");
    ASSERT_NE(at, std::string::npos) << conf;
    const std::string reader = conf.substr(at + 9, conf.find('\n', at + 1) - at - 9);
    const auto keeper = testing_support::ProcessOfProgram(workplace_.InstallFolder() / "infokeeper");
    ASSERT_NE(keeper, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(keeper), SIGKILL), 0);
    ASSERT_TRUE(testing_support::ProcessEndsWithin(keeper, std::chrono::seconds(10)));
    const std::string codeBlock = "Local\\VRNX_ZKA_CODE#" + mine;
    const std::string infoBlock = "Local\\VRNX_ZKA_INFO__" + reader + "#" + mine;
    auto worker = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--as-uid", other});
        return std::make_unique<ChildProcess>("quillet_pcsc_worker", args);
    };
    auto exists = [](const std::string& name) {
        HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (block != nullptr) CloseHandle(block);
        return block != nullptr;
    };

    ASSERT_TRUE(Eventually([&] { return !exists(codeBlock) && !exists(infoBlock); })) << "gone with the keeper";
    // Plant: the other user's blocks of this user's names, open to him, with bytes he knows.
    auto plantedCode = worker({"plant", codeBlock, "20", "42"});
    auto plantedInfo = worker({"plant", infoBlock, "4176", "5A"});
    ASSERT_TRUE(Eventually([&] { return exists(codeBlock) && exists(infoBlock); }));
    auto refused = Signer("refused", {"open", "close"});
    EXPECT_EQ(refused->Wait(60000), 1u) << Report("refused");
    EXPECT_NE(Report("refused").find("open 1 FF"), std::string::npos) << Report("refused");
    plantedCode->Kill();
    plantedInfo->Kill();
    ASSERT_TRUE(Eventually([&] { return !exists(codeBlock) && !exists(infoBlock); }));

    // The user signs; the card stays verified under the user's own code for the next session.
    auto signer = Signer("one", SignSteps("one"));
    ASSERT_TRUE(TypePinWhenAsked()) << Report("one") << Diagnostics();
    ASSERT_EQ(signer->Wait(60000), 0u) << Report("one");
    ASSERT_EQ(CardState("pin-verified"), "yes");
    const std::string signatures = CardState("signatures");

    // Learn: the user's code block is the user's alone.
    EXPECT_EQ(worker({"open-block", codeBlock})->Wait(60000), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(worker({"open-block", infoBlock})->Wait(60000), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Present: neither a wrong code nor the right one (read here as if he had learned it) is taken.
    HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, codeBlock.c_str());
    ASSERT_NE(block, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(MapViewOfFile(block, FILE_MAP_READ, 0, 0, 20));
    ASSERT_NE(bytes, nullptr);
    std::string code;
    for (int i = 0; i < 20; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        code += two;
    }
    UnmapViewOfFile(bytes);
    CloseHandle(block);
    for (const std::string& value : {std::string(40, 'F'), code})
        EXPECT_EQ(worker({"set-attr", workplace_.PcscName(), "7BA03", value})->Wait(60000), 30u);
    EXPECT_EQ(CardState("pin-verified"), "yes") << "the user's card and code as the user left them";

    // Reach: his first command finds the card reset, its PIN state gone, no signature made.
    worker({"transmit", workplace_.PcscName(), "00A4040C06D27600006601"})->Wait(60000);
    EXPECT_EQ(CardState("pin-verified"), "no") << Diagnostics();
    EXPECT_EQ(CardState("signatures"), signatures);
}

}  // namespace
