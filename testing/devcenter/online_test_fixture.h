// The fixture of the online tests: a fresh root that trusts a real web server's test authority, a
// credential store of the test's own, no proxy from the caller's environment, short waits, and a
// credential dialog that answers as the test scripts it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devcenter/updates/online/http_client.h"
#include "devcenter/updates/online/http_fetch.h"
#include "devcenter/updates/software/update_list.h"
#include "platform/crypt/code_signature.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/web_server.h"

namespace online_testing {

struct ScriptedCredentialDialog : ICredentialDialog {
    struct Answer {
        int result = IDOK;
        std::string user;
        std::string password;
        BOOL remember = FALSE;
    };
    std::deque<Answer> answers;
    // What the dialog showed: status and the fields as filled in.
    struct Shown {
        int status;
        std::string user;
        std::string password;
    };
    std::vector<Shown> shown;

    int Ask(int status, std::string& user, std::string& password, BOOL& remember) override {
        shown.push_back({status, user, password});
        if (answers.empty()) return IDCANCEL;
        Answer next = answers.front();
        answers.pop_front();
        user = next.user;
        password = next.password;
        remember = next.remember;
        return next.result;
    }
};

class OnlineTest : public testing_support::TempRootTest {
protected:
    OnlineTest()
        : config_("XDG_CONFIG_HOME", (root() / "home-config").c_str()),
          https_("https_proxy", nullptr),
          httpsUpper_("HTTPS_PROXY", nullptr),
          http_("http_proxy", nullptr),
          all_("all_proxy", nullptr),
          allUpper_("ALL_PROXY", nullptr),
          no_("no_proxy", nullptr),
          noUpper_("NO_PROXY", nullptr) {}

    void SetUp() override {
        ASSERT_TRUE(server_.Ok()) << server_.Problem();
        ASSERT_TRUE(server_.TrustInRoot());
        HttpLimits limits;
        limits.connectTimeoutMs = 5000;
        limits.lowSpeedSeconds = 2;
        SetHttpLimits(limits);
    }
    void TearDown() override {
        SetHttpLimits(HttpLimits{});
        SetTrustedSignerProgramPath("");
    }

    // A trust anchor in the root, the signer of the (stand-in) running device manager whose
    // downloads are trusted, and a second signer of the same anchor that is not.
    void TrustTestSigners() {
        const auto anchor = platform::MakeCodeSigningAnchor();
        ASSERT_EQ(platform::WriteTrustAnchor(anchor.publicKey), ERROR_SUCCESS);
        trusted_ = platform::MakeSignerCredentials(anchor.secret, {{1}, "Kavira device manager", "root"});
        other_ = platform::MakeSignerCredentials(anchor.secret, {{2}, "Someone else", "root"});
        const std::filesystem::path self = root() / "self";
        std::ofstream(self) << "device manager";
        std::string why;
        ASSERT_TRUE(platform::SignProgramFile(trusted_, self.string(), why)) << why;
        SetTrustedSignerProgramPath(self.string());
    }

    std::string Url(const std::string& path) const { return server_.HttpsBase() + path; }
    // How many requests for the path (its query aside) the server logged, once it logged at least
    // `atLeast` requests in all.
    int Requests(const std::string& path, std::size_t atLeast = 1) const {
        int count = 0;
        for (const auto& line : server_.WaitForRequests(atLeast))
            if (line.rfind("GET " + path + " ", 0) == 0 || line.rfind("GET " + path + "?", 0) == 0) ++count;
        return count;
    }

    testing_support::ScopedEnv config_;
    testing_support::ScopedEnv https_, httpsUpper_, http_, all_, allUpper_, no_, noUpper_;
    testing_support::TestWebServer server_;
    std::vector<std::uint8_t> trusted_, other_;
};

}  // namespace online_testing
