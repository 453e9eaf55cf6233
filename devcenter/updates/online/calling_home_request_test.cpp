// The calling-home request against a real nginx, with the PC/SC service's answers scripted.
#include "devcenter/updates/online/calling_home_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "devcenter/updates/online/internet_exception.h"
#include "testing/devcenter/online_test_fixture.h"
#include "testing/fake_ctapi.h"
#include "testing/web_contract.h"

namespace {

using online_testing::OnlineTest;
using testing_support::CallingHomePageSpec;

// The same text is the scripted answer of the reader service and the value expected back from the
// request, so the comparison is byte for byte. The doubled backslash is a single one in the
// string.
const std::string kReaders =
    "<CONNECTED_READERS><READER><NAME>Kavira vinta 1</NAME><PNP_ID>USB\\VID_0C4B&PID_0500</PNP_ID></READER>"
    "</CONNECTED_READERS>";

// Each test starts with a scripted reader service, a version and an HTTPS address in the registry,
// and an empty temporary folder. A test that needs another address overwrites the registry value,
// and that value then holds for the rest of the test.
class CallingHomeRequestTest : public OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        // The name that was set before is kept, because the setting outlives the fixture and
        // TearDown has to put it back for later tests.
        previous_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
        ASSERT_TRUE(fake_.IsLoaded());
        fake_.Info("GET_CONNECTED_READERS", 0, kReaders);
        fake_.Info("SET_PARAM_CH_RESTART", 0, "");
        // The version is read from the machine's hive and the address from the user's. "4.2.7" is
        // the value the first test expects in the query.
        CRegistry machine(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(machine.WriteString(CEditionDataMgr::kProductKey, "Version", "4.2.7"));
        ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER)
                        .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                                     (server_.HttpsBase() + "/" + testing_support::kCallingHomePath).c_str()));
        // The folder must exist before a test calls TempEmpty, as iterating over a missing folder
        // throws.
        std::filesystem::create_directories(temp_);
    }
    void TearDown() override {
        CPcScReaderMgr::SetLibraryName(previous_);
        OnlineTest::TearDown();
    }

    // What the run raised: "code text", "#internet error", or "" when it passed.
    std::string Failure(const std::string& commandLine) {
        // Only the two exception types of the program are turned into text. Another exception
        // leaves this method and fails the test. After a failure page_ keeps its former value,
        // since the assignment never takes place.
        try {
            page_ = RequestCallingHomePage(commandLine);
            return {};
        } catch (const CExceptionExt& e) {
            return std::to_string(e.GetCode()) + " " + e.GetText();
        } catch (const CInternetException& e) {
            return "#" + std::to_string(e.GetError());
        }
    }
    // No page folder of a run is left in the temporary folder.
    bool TempEmpty() const {
        for (const auto& entry : std::filesystem::directory_iterator(temp_))
            if (entry.path().filename().string().rfind("kavira-ch-", 0) == 0) return false;
        return true;
    }

    // The order of these members matters: temp_ has to be built before tmpdir_, which takes its
    // text for the environment variable.
    std::filesystem::path temp_ = root() / "tmp";
    testing_support::ScopedEnv tmpdir_{"TMPDIR", temp_.c_str()};
    testing_support::FakeCtapi fake_;
    std::string previous_;
    CallingHomePage page_;
};

TEST_F(CallingHomeRequestTest, RequestCarriesVersionReadersAndClientAndThePageIsKept) {
    CallingHomePageSpec spec;
    // These values are checked again in three ways: in the parameters read from the page, in the
    // text of the kept page and, for the restart value, in the call to the reader service.
    spec.parameters = {{"size_x", "400"}, {"size_y", "300"}, {"autoclose", "5000"}, {"restart", "300"},
                       {"screen_mode", "grow"}};
    testing_support::WriteCallingHomePage(server_, spec);
    ASSERT_EQ(Failure("devcenter /CH /PNP"), "");

    const auto lines = server_.WaitForRequests(1);
    // This must end the test on failure, because the lines below read the first element.
    ASSERT_EQ(lines.size(), 1u);
    const auto query = testing_support::QueryValues(lines[0]);
    EXPECT_EQ(query.at("su"), "4.2.7");
    EXPECT_EQ(testing_support::DecodeBase64(query.at("data")), kReaders);
    EXPECT_EQ(query.at("cl"), "1");
    // Values travel percent-encoded: Base64's "+", "/" and the blanks of a service pack.
    EXPECT_EQ(lines[0].find('+'), std::string::npos);

    EXPECT_EQ(page_.parameters.sizeX, 400);
    EXPECT_EQ(page_.parameters.autoclose, 5000);
    EXPECT_TRUE(page_.parameters.WantsWindow());
    std::ifstream in(page_.pageFile);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string full = testing_support::CallingHomePageText(spec);
    // The kept file ends right after the closing tag, whose 7 characters are added to its
    // position. Whatever the server's text has after the tag must not be in the file.
    EXPECT_EQ(kept, full.substr(0, full.find("</HTML>") + 7));
    struct stat folder {};
    ASSERT_EQ(::stat(page_.pageFile.parent_path().c_str(), &folder), 0);
    // Masking with 0777 leaves only the permission bits: the page's folder is open to its owner
    // and to nobody else.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // The page's restart value of 300 has to reach the reader service during the run.
    EXPECT_NE(fake_.LogText().find("<CH_RESTART>300</CH_RESTART>"), std::string::npos) << fake_.LogText();
    RemoveCallingHomePage(page_);
    EXPECT_TRUE(TempEmpty());
}

// The readers of a busy machine: a list as long as the service can answer (64000 bytes) travels whole
// in the request line, which the contract's server takes (a server with nginx's default limits refused
// the list of two readers with 414).
TEST_F(CallingHomeRequestTest, AReaderListAsLongAsTheServiceAnswersReachesTheServer) {
    std::string readers = "<CONNECTED_READERS>";
    // An entry has 482 bytes and the digits of its number, so the last one ends less than 500
    // bytes above 62000. With the closing tag the list stays below 64000.
    for (int i = 0; readers.size() < 62000; ++i)
        readers += "<READER><NAME>Kavira vinta " + std::to_string(i) + "</NAME><PNP_ID>USB\\VID_0C4B&PID_0500?" +
                   std::string(400, static_cast<char>('>' + i % 2)) + "</PNP_ID></READER>";
    readers += "</CONNECTED_READERS>";
    // SetUp has already scripted the short list, so both answers are given anew after the reset.
    fake_.Reset();
    fake_.Info("GET_CONNECTED_READERS", 0, readers);
    fake_.Info("SET_PARAM_CH_RESTART", 0, "");
    testing_support::WriteCallingHomePage(server_, CallingHomePageSpec{});
    ASSERT_EQ(Failure("devcenter /CH /PNP"), "");
    EXPECT_EQ(server_.WaitForRequests(1).size(), 1u);
    EXPECT_TRUE(page_.parameters.WantsWindow() || !page_.pageFile.empty());
    RemoveCallingHomePage(page_);
}

// The steps share one server and one log and build on each other, so their order matters for the
// request count and for the address in use.
TEST_F(CallingHomeRequestTest, RejectedPagesWriteNothing) {
    CallingHomePageSpec wrong;
    wrong.wrongDigest = true;
    testing_support::WriteCallingHomePage(server_, wrong);
    EXPECT_EQ(Failure("devcenter /CH /RESTART"), "30000 ISC");
    EXPECT_TRUE(TempEmpty());
    // The log must show that a page with a wrong digest does not change the restart value, even
    // when the command line asks for a restart.
    EXPECT_EQ(fake_.LogText().find("SET_PARAM_CH_RESTART"), std::string::npos);

    // A valid page, but asked for over plain HTTP: refused before anything is sent.
    testing_support::WriteCallingHomePage(server_, CallingHomePageSpec{});
    ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER)
                    .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                                 (server_.HttpBase() + "/" + testing_support::kCallingHomePath).c_str()));
    EXPECT_EQ(Failure("devcenter /CH /RESTART"), "30000 CH-URL");
    // The single request is the one for the page with the wrong digest. The refused plain HTTP
    // address has added none.
    EXPECT_EQ(server_.WaitForRequests(1).size(), 1u);

    // A server whose certificate another authority issued.
    testing_support::TestWebServer stranger;
    ASSERT_TRUE(stranger.Ok()) << stranger.Problem();
    testing_support::WriteCallingHomePage(stranger, CallingHomePageSpec{});
    ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER)
                    .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                                 (stranger.HttpsBase() + "/" + testing_support::kCallingHomePath).c_str()));
    // 12045 is the WinINet number for an unknown certificate authority. The check fails during the
    // TLS handshake, before a request line is sent, so the stranger has none to show.
    EXPECT_EQ(Failure("devcenter /CH /RESTART"), "#12045");
    EXPECT_TRUE(stranger.RequestLines().empty());
    EXPECT_TRUE(TempEmpty());

    // The service did not answer the readers request.
    fake_.Force("CT_info", -1);
    // The address still names the stranger, yet the error is that of the reader service: the
    // readers are asked for before a connection is made.
    EXPECT_EQ(Failure("devcenter /CH"), "30000 CPcScReaderMgr::InfoRequest ()");
}

}  // namespace
