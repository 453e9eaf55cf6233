// The installer's service and certificate functions on a fresh root: dependency lists changed and
// logged, a stopped service stopped again, and certificates added to a machine store with their
// error lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/system/service_manager.h"
#include "devplug/register_cert.h"
#include "devplug/service_exports.h"
#include "platform/base/error.h"
#include "platform/client/processes/service_control.h"
#include "platform/crypt/cert_store.h"
#include "testing/log_lines.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Handed to the functions under test as their log callback. It stores level and text in the one
// shared LogLines object that Text and LevelOf read, so lines pile up over calls until Clear; a
// check without it could match an earlier call's lines.
void Collect(int level, const char* text) { testing_support::LogLines::Collect(level, text); }
std::string Text() { return testing_support::LogLines::Received().Text(); }
int LevelOf(const std::string& text) { return testing_support::LogLines::Received().LevelOf(text); }

// Gives each test a service cardsvc, newly created with the dependencies RpcSs and PlugPlay, for
// the exported functions to find by name.
class ServiceExportsTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::LogLines::Received().Clear();
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        // Never started: its image need not exist.
        static const char kDependencies[] = "RpcSs\0PlugPlay\0";
        // kDependencies is a list of strings closed by an empty one: the written \0 after PlugPlay
        // ends that name, and the literal's own terminator ends the list.
        SC_HANDLE service = CreateServiceA(manager_, "cardsvc", "Kavira PC/SC COM Service", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           "C:\\Program Files\\VARNOX\\cardsvc.exe", nullptr, nullptr, kDependencies,
                                           nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
    }
    void TearDown() override { CloseServiceHandle(manager_); }
    // Reads the list back through a manager of its own, so the tests compare what is stored and
    // not just what was logged. The call's result is not looked at; a read that fills in nothing
    // compares as an empty list.
    static std::vector<std::string> Dependencies() {
        CServiceManager manager;
        std::vector<std::string> list;
        manager.GetDependencies(nullptr, "cardsvc", list);
        return list;
    }
    SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceExportsTest, DependencyListsChangedAndLoggedBeforeAndAfter) {
    // Holds for all four cases, though the last starts with three entries: SCardSvr then comes
    // after PlugPlay, and this text is still found as the beginning of the longer list.
    const std::string before = "Before command:\n-------------\n ->  <RpcSs>\n ->  <PlugPlay>\n";
    // The cases run in order on the same service and build on each other: the third appends
    // SCardSvr and the fourth takes it out again, spelled in lower case.
    struct Case {
        const char* what;
        const char* name;
        int add;
        int result;
        std::vector<std::string> after;
        const char* head;
    } cases[] = {
        {"an entry already listed: the list twice, 1", "RpcSs", 1, 1, {"RpcSs", "PlugPlay"},
         "Add Depend Service\n - ServiceName:    cardsvc\n - Adding Service: RpcSs\n\n"},
        {"an entry not listed, removed: the list written back unchanged", "Tcpip", 0, 1, {"RpcSs", "PlugPlay"},
         "Removing Depend Service\n - ServiceName:      cardsvc\n - Removing Service: Tcpip\n\n"},
        {"a new entry is appended", "SCardSvr", 1, 1, {"RpcSs", "PlugPlay", "SCardSvr"}, "Add Depend Service\n"},
        {"removal ignores case", "scardsvr", 0, 1, {"RpcSs", "PlugPlay"}, "Removing Depend Service\n"},
    };
    for (const auto& c : cases) {
        testing_support::LogLines::Received().Clear();
        EXPECT_EQ(devplug::ChangeDependService("cardsvc", c.name, c.add, Collect), c.result) << c.what;
        EXPECT_EQ(Dependencies(), c.after) << c.what;
        const std::string text = Text();
        // rfind with position 0 can match at the start alone, so this asks that the log begins
        // with the head, with nothing logged before it.
        EXPECT_EQ(text.rfind(c.head, 0), 0u) << c.what << "\n" << text;
        EXPECT_NE(text.find(before), std::string::npos) << c.what << "\n" << text;
        // Built from the expected list: the third case gives three " ->  <...>" lines. As the
        // empty line and the OK line are joined on directly, a surplus entry after the expected
        // ones fails the search too.
        std::string after = "\nAfter command:\n-------------\n";
        for (const auto& name : c.after) after += " ->  <" + name + ">\n";
        EXPECT_NE(text.find(after + "\nOK, action suceeded\n"), std::string::npos) << c.what << "\n" << text;
        EXPECT_EQ(LevelOf("OK, action suceeded"), 1);
    }
    // No header, and every fragment a line or its line feed alone.
    EXPECT_EQ(Text().find("-----------------------------------"), std::string::npos);
}

TEST_F(ServiceExportsTest, FailuresAndStoppedServices) {
    EXPECT_EQ(devplug::ChangeDependService("nosuchsvc", "RpcSs", 1, Collect), 0);
    EXPECT_NE(Text().find("## ERROR action failed\n"), std::string::npos) << Text();
    // Error lines arrive with level 0 and ordinary lines with level 1, also within one failed
    // call.
    EXPECT_EQ(LevelOf("## ERROR action failed"), 0);
    EXPECT_EQ(LevelOf("Add Depend Service"), 1);
    // Stopping a service that is not running succeeds; starting one whose program is missing does not.
    EXPECT_EQ(devplug::PnpStopService("cardsvc"), 1);
    EXPECT_EQ(devplug::PnpStopService("nosuchsvc"), 0);
    EXPECT_EQ(devplug::PnpStartService("cardsvc"), 0);
    // A null name is turned down before any service manager is made.
    EXPECT_EQ(devplug::PnpStartService(nullptr), 0);
}

// Lays out the files under c/certs of the test's root, which the functions under test reach as
// C:\certs.
class RegisterCertTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::LogLines::Received().Clear();
        fs::create_directories(root() / "c" / "certs");
        fs::copy_file(std::string(KAVIRA_CERTIFICATES) + "/pkcs7.p7b", root() / "c" / "certs" / "signer.p7b");
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before a test reads it.
        std::ofstream(root() / "c" / "certs" / "readme.txt") << "no certificate in here";
    }
};

TEST_F(RegisterCertTest, AddedOnceThenRefusedWithTheErrorLines) {
    // Must come first and succeed: the later "already there" case needs this certificate in the
    // store. CERT_STORE_ADD_NEW is 1, which is the <1> in the expected log line.
    ASSERT_EQ(devplug::RegisterCert("C:\\certs\\signer.p7b", "TrustedPublisher", CERT_STORE_ADD_NEW, Collect), 1);
    const std::string text = Text();
    for (const char* line : {"RegisterCert:\n - CertFile: <C:\\certs\\signer.p7b>\n - Store:    <TrustedPublisher>\n",
                             "CertStore oeffnen...OK\nZertifikat lesen...OK (599 Bytes)\n"
                             "Erstelle Zertifikatskontext...OK\nFuege nun Zertifikat mit Typ <1> dem Store hinzu\n"
                             "Zertifikat hinzugefuegt...OK\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Unlike the dependency functions, this one starts its log with a header.
    EXPECT_EQ(text.rfind("-------------------------------------------------------------\nOS:", 0), 0u) << text;

    // Each case fails one step later than the one before: reading the file, making the context,
    // adding to the store. The ID is the matching CertError value, 401 to 403, and the code below
    // it is the system's error.
    struct Case {
        const char* what;
        const char* file;
        std::uint32_t disposition;
        std::vector<std::string> lines;
    } cases[] = {
        {"missing file", "C:\\certs\\missing.cer", CERT_STORE_ADD_NEW,
         {"# FEHLER: Kann Zertifikatsdatei nicht oeffnen!\n# FEHLER ID  : 401\n- INFO: <C:\\certs\\missing.cer>\n"
          "# FEHLER CODE:  0x 00000002\n"}},
        {"no certificate", "C:\\certs\\readme.txt", CERT_STORE_ADD_NEW,
         {"# FEHLER: Kann Zertifikatskontext nicht erstellen!\n# FEHLER ID  : 402\n- INFO: <C:\\certs\\readme.txt>\n"
          "# FEHLER CODE:  0x 8009310B\n"}},
        {"already there, no replacing", "C:\\certs\\signer.p7b", CERT_STORE_ADD_NEW,
         {"# FEHLER: Kann Zertifikat nicht zum Store hinzufuegen\n# FEHLER ID  : 403\n- INFO: <>\n"
          "# FEHLER CODE:  0x 80092005\n"}},
    };
    for (const auto& c : cases) {
        testing_support::LogLines::Received().Clear();
        EXPECT_EQ(devplug::RegisterCert(c.file, "TrustedPublisher", c.disposition, Collect), 0) << c.what;
        for (const auto& line : c.lines) EXPECT_NE(Text().find(line), std::string::npos) << c.what << "\n" << Text();
        EXPECT_EQ(LevelOf("RegisterCert:"), 1) << c.what;
        // Cuts the ID line out of the expected block, for example "# FEHLER ID  : 401" without its
        // line feed, to check that it came at the error level 0.
        const std::string idLine = c.lines.front().substr(c.lines.front().find("# FEHLER ID"));
        EXPECT_EQ(LevelOf(idLine.substr(0, idLine.find('\n'))), 0) << c.what;
    }
    // The same certificate may be kept or replaced.
    EXPECT_EQ(devplug::RegisterCert("C:\\certs\\signer.p7b", "TrustedPublisher", CERT_STORE_ADD_USE_EXISTING, nullptr), 1);
    // With the certificate already in the store, only the disposition differs from the refused
    // case above. The null callback also shows that the result does not depend on anyone receiving
    // the log.
    EXPECT_EQ(devplug::RegisterCert("C:\\certs\\signer.p7b", "TrustedPublisher", CERT_STORE_ADD_REPLACE_EXISTING,
                                    nullptr),
              1);
    // A store name that would reach another key is refused before anything is read.
    testing_support::LogLines::Received().Clear();
    // The file is the one that was added before, so the store name alone can cause this failure.
    EXPECT_EQ(devplug::RegisterCert("C:\\certs\\signer.p7b", "..\\..\\Kavira", CERT_STORE_ADD_NEW, Collect), 0);
    EXPECT_NE(Text().find("# FEHLER: Kann CertStore nicht oeffnen!\n# FEHLER ID  : 400\n"), std::string::npos)
        << Text();
}

}  // namespace
