// The fetches into memory against a real nginx (and tinyproxy for 407).
#include "devcenter/updates/online/http_fetch.h"

#include <gtest/gtest.h>

#include "common/data/exception_ext.h"
#include "devcenter/updates/online/internet_data.h"
#include "devcenter/updates/online/internet_errors.h"
#include "devcenter/updates/online/internet_exception.h"
#include "devcenter/updates/online/http_auth_dlg.h"
#include "testing/devcenter/online_test_fixture.h"
#include "platform/ui/button.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using online_testing::OnlineTest;
class HttpFetchTest : public OnlineTest {};
using online_testing::ScriptedCredentialDialog;
using testing_support::TestProxy;
using testing_support::TestWebServer;

std::string Text(const CMemBlock& block) { return std::string(reinterpret_cast<const char*>(block.GetBytes()), block.GetLength()); }

// The suite exception TransferFileRaw raised: "text value1"; the internet error as "#number".
std::string RawFailure(const std::string& url) {
    CMemBlock block;
    try {
        TransferFileRaw(url, block, HttpTransfer::CallingHome);
        return "ok " + Text(block);
    } catch (const CExceptionExt& e) {
        return std::to_string(e.GetCode()) + " " + e.GetText() + " " + std::to_string(e.GetValue1());
    } catch (const CInternetException& e) {
        return "#" + std::to_string(e.GetError());
    }
}

void SaveCredentials(const std::string& target, const std::string& user, const std::string& password) {
    CInternetData data;
    data.m_strUser = user;
    data.m_strPassword = password;
    data.m_strTarget = target;
    ASSERT_TRUE(data.Save()) << data.GetProblem();
}

TEST_F(HttpFetchTest, TransferFileRawTakesOnlyA200AndCapsTheBody) {
    server_.WriteDocument("hello.txt", "hello\n");
    server_.WriteDocument("big.bin", std::string(5000, 'x'));
    EXPECT_EQ(RawFailure(Url("/hello.txt")), "ok hello\n");
    EXPECT_EQ(RawFailure(Url("/missing.txt")), "30000 TransferFileRaw 404");
    HttpLimits limits = GetHttpLimits();
    limits.memoryBodyCap = 4096;
    SetHttpLimits(limits);
    EXPECT_EQ(RawFailure(Url("/big.bin")), "30000 BodyLimit 4096");
    EXPECT_EQ(RawFailure(Url("/hello.txt")), "ok hello\n");
}

TEST_F(HttpFetchTest, TransportFailuresAreClearInternetErrors) {
    server_.WriteDocument("hello.txt", "hello\n");
    TestWebServer stranger;  // a certificate of another authority, which this root does not trust
    ASSERT_TRUE(stranger.Ok()) << stranger.Problem();
    stranger.WriteDocument("hello.txt", "hello\n");
    const struct {
        const char* what;
        std::string url;
        std::string result;
    } cases[] = {
        {"redirect within HTTPS", Url("/to-https"), "ok hello\n"},
        {"redirect to plain HTTP", Url("/to-http"), "#12040"},
        {"refused connection", "https://127.0.0.1:" + std::to_string(testing_support::FreeLocalPort()) + "/", "#12029"},
        {"stalled server", Url("/stall"), "#12002"},
        {"certificate of another authority", stranger.HttpsBase() + "/hello.txt", "#12045"},
        {"TLS spoken to a plain port", "https" + server_.HttpBase().substr(4) + "/hello.txt", "#12157"},
        {"not a web address", "ftp://127.0.0.1/x", "#12006"},
    };
    for (const auto& c : cases) EXPECT_EQ(RawFailure(c.url), c.result) << c.what;
    // Nothing was asked of the stranger: the connection ended at its certificate.
    EXPECT_TRUE(stranger.RequestLines().empty());
}

// A server whose certificate, issued by an authority this root trusts, is for another name than the
// one it is reached by: what is wrong is the certificate's name (12038), not its authority (12045).
TEST_F(HttpFetchTest, ACertificateForAnotherNameIsToldAsTheWrongName) {
    TestWebServer elsewhere("updates.example");
    ASSERT_TRUE(elsewhere.Ok()) << elsewhere.Problem();
    ASSERT_TRUE(elsewhere.TrustInRoot());
    elsewhere.WriteDocument("hello.txt", "hello\n");
    CMemBlock block;
    try {
        TransferFileRaw(elsewhere.HttpsBase() + "/hello.txt", block, HttpTransfer::CallingHome);
        ADD_FAILURE() << "fetched from a server with another name's certificate";
    } catch (const CInternetException& e) {
        EXPECT_EQ(e.GetError(), ERROR_INTERNET_SEC_CERT_CN_INVALID) << e.GetErrorMessage();
        EXPECT_EQ(e.GetErrorMessage(), "The server's certificate is not for this server name.");
    }
    EXPECT_TRUE(elsewhere.RequestLines().empty()) << "nothing was asked of it";
}

TEST_F(HttpFetchTest, ServerCredentialsStoredForItAreTriedFirstAndSilently) {
    server_.WriteDocument("auth/list.dat", "the list");
    // The target of a server is its scheme, host and port.
    SaveCredentials("server https://127.0.0.1:" + std::to_string(server_.HttpsPort()), TestWebServer::kUser,
                    TestWebServer::kPassword);
    ScriptedCredentialDialog dialog;
    CMemBlock block;
    std::string text;
    DWORD code = 0;
    ASSERT_TRUE(HttpGetWithCredentials(Url("/auth/list.dat"), block, text, code, dialog)) << code << " " << text;
    EXPECT_EQ(Text(block), "the list");
    EXPECT_TRUE(dialog.shown.empty());
    EXPECT_GE(Requests("/auth/list.dat", 2), 2);
}

TEST_F(HttpFetchTest, DialogAsksAfterTheSilentAttemptAndRememberStoresForThisServer) {
    server_.WriteDocument("auth/list.dat", "the list");
    ScriptedCredentialDialog dialog;
    dialog.answers.push_back({IDOK, TestWebServer::kUser, TestWebServer::kPassword, TRUE});
    CMemBlock block;
    std::string text;
    DWORD code = 0;
    ASSERT_TRUE(HttpGetWithCredentials(Url("/auth/list.dat"), block, text, code, dialog)) << code << " " << text;
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0].status, 401);
    EXPECT_EQ(dialog.shown[0].user, "");
    CInternetData stored;
    stored.Load();
    EXPECT_EQ(stored.m_strUser, TestWebServer::kUser);
    EXPECT_TRUE(stored.IsFor("server https://127.0.0.1:" + std::to_string(server_.HttpsPort())));

    // Next time the stored ones go first and nothing is asked.
    CMemBlock again;
    ASSERT_TRUE(HttpGetWithCredentials(Url("/auth/list.dat"), again, text, code, dialog));
    EXPECT_EQ(dialog.shown.size(), 1u);
}

TEST_F(HttpFetchTest, RefusedOrDeclinedCredentialsEndWithTheStatusError) {
    server_.WriteDocument("auth/list.dat", "the list");
    SaveCredentials("server https://127.0.0.1:" + std::to_string(server_.HttpsPort()), "updater", "wrong");
    ScriptedCredentialDialog dialog;
    // Shown with the stored values; the user gives up without remembering.
    dialog.answers.push_back({IDOK, "updater", "still wrong", FALSE});
    CMemBlock block;
    std::string text;
    DWORD code = 0;
    EXPECT_FALSE(HttpGetWithCredentials(Url("/auth/list.dat"), block, text, code, dialog));
    EXPECT_EQ(code, 30004u);
    EXPECT_NE(text.find("401"), std::string::npos) << text;
    ASSERT_EQ(dialog.shown.size(), 2u);
    EXPECT_EQ(dialog.shown[0].user, "updater");
    EXPECT_EQ(dialog.shown[0].password, "wrong");
    // Confirmed without "remember": the stored texts are emptied, the in-use flag is set.
    CInternetData stored;
    stored.Load();
    EXPECT_EQ(stored.m_strUser, "");
    EXPECT_EQ(stored.m_strPassword, "");
    EXPECT_TRUE(stored.IsHttpAuthEnabled());
    EXPECT_EQ(block.GetLength(), 0u);
}

TEST_F(HttpFetchTest, CredentialsGoNowhereElseAndNeverOverPlainHttp) {
    server_.WriteDocument("auth/list.dat", "the list");
    // Saved for another server: neither sent nor shown here.
    SaveCredentials("server https://127.0.0.1:1", TestWebServer::kUser, TestWebServer::kPassword);
    ScriptedCredentialDialog dialog;
    CMemBlock block;
    std::string text;
    DWORD code = 0;
    EXPECT_FALSE(HttpGetWithCredentials(Url("/auth/list.dat"), block, text, code, dialog));
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0].user, "");
    EXPECT_EQ(dialog.shown[0].password, "");

    // Over plain HTTP the server's question is a status error: no dialog, nothing sent.
    SaveCredentials("server http://127.0.0.1:" + server_.HttpBase().substr(server_.HttpBase().rfind(':') + 1),
                    TestWebServer::kUser, TestWebServer::kPassword);
    ScriptedCredentialDialog plain;
    plain.answers.push_back({IDOK, TestWebServer::kUser, TestWebServer::kPassword, TRUE});
    EXPECT_FALSE(HttpGetWithCredentials(server_.HttpBase() + "/auth/list.dat", block, text, code, plain));
    EXPECT_EQ(code, 30004u);
    EXPECT_TRUE(plain.shown.empty());
}

TEST_F(HttpFetchTest, ProxyAskingForCredentialsGetsStoredOnesFirstThenTheDialog) {
    TestProxy proxy;
    ASSERT_TRUE(proxy.Ok()) << proxy.Problem();
    testing_support::ScopedEnv viaProxy("https_proxy", proxy.Address().c_str());
    server_.WriteDocument("component_updates/versions.dat", "[GENERAL]\n");
    const std::string url = Url("/component_updates/versions.dat");

    // Nothing stored: the silent attempt is refused (407), the dialog asks, "remember" keeps them.
    ScriptedCredentialDialog dialog;
    dialog.answers.push_back({IDOK, TestProxy::kUser, TestProxy::kPassword, TRUE});
    CMemBlock block;
    std::string text;
    DWORD code = 0;
    ASSERT_TRUE(HttpGetWithCredentials(url, block, text, code, dialog)) << code << " " << text;
    EXPECT_EQ(Text(block), "[GENERAL]\n");
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0].status, 407);
    CInternetData stored;
    stored.Load();
    EXPECT_TRUE(stored.IsFor("proxy " + proxy.Address())) << stored.m_strTarget;

    // Then the stored ones are tried first, silently.
    ScriptedCredentialDialog quiet;
    CMemBlock again;
    ASSERT_TRUE(HttpGetWithCredentials(url, again, text, code, quiet)) << code << " " << text;
    EXPECT_TRUE(quiet.shown.empty());
    EXPECT_EQ(proxy.TunnelsOpened(), 2);
    EXPECT_EQ(Requests("/component_updates/versions.dat", 2), 2);
}

}  // namespace

namespace {

// The credential dialog itself, driven as a user would: after the silent attempt with nothing
// stored, it shows the server's 401; the user types, ticks "remember" and signs in.
TEST_F(HttpFetchTest, CredentialDialogDrivenByTheUserSignsInAndRemembers) {
    server_.WriteDocument("auth/list.dat", "the list");
    platform::ui::testing::UiTestDriver ui;
    ui.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetTemplateId(), IDD_HTTP_AUTH);
        EXPECT_EQ(d.GetDlgItemText(IDC_AUTH_STATUS), "401");
        d.SetDlgItemText(IDC_AUTH_USER, TestWebServer::kUser);
        d.SetDlgItemText(IDC_AUTH_PASSWORD, TestWebServer::kPassword);
        EXPECT_TRUE(platform::ui::testing::Click(d, IDC_AUTH_REMEMBER));
        EXPECT_TRUE(platform::ui::testing::Click(d, IDOK));
    });
    CHttpAuthPrompt prompt;
    CMemBlock block;
    std::string text;
    DWORD code = 0;
    ASSERT_TRUE(HttpGetWithCredentials(Url("/auth/list.dat"), block, text, code, prompt)) << code << " " << text;
    EXPECT_EQ(Text(block), "the list");
    EXPECT_EQ(ui.DialogsShown(), std::vector<int>{IDD_HTTP_AUTH});
    CInternetData stored;
    stored.Load();
    EXPECT_EQ(stored.m_strPassword, TestWebServer::kPassword);
}

}  // namespace
