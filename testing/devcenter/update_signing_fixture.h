// Test fixture: a root with a trust anchor, the trusted signer (a signed stand-in for the running
// device manager) and a second signer the machine does not trust for downloads.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "devcenter/updates/software/update_list.h"
#include "platform/crypt/code_signature.h"
#include "testing/temp_root.h"

class UpdateSigningTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "c");
        anchor_ = platform::MakeCodeSigningAnchor();
        ASSERT_EQ(platform::WriteTrustAnchor(anchor_.publicKey), ERROR_SUCCESS);
        trusted_ = platform::MakeSignerCredentials(anchor_.secret, Identity("Kavira device manager"));
        other_ = platform::MakeSignerCredentials(anchor_.secret, Identity("Someone else"));
        const std::string self = (root() / "self-program").string();
        std::ofstream(self, std::ios::binary) << "the running device manager";
        std::string why;
        ASSERT_TRUE(platform::SignProgramFile(trusted_, self, why)) << why;
        SetTrustedSignerProgramPath(self);
    }
    void TearDown() override {
        SetTrustedSignerProgramPath("");
        SetVerifyOpenedHook(nullptr);
    }

    static platform::SignerIdentity Identity(const std::string& subject) {
        return {{1, 2, 3}, subject, "Kavira test root"};
    }

    // Writes bytes to C:\<name>, signed by `credentials` when given; the Windows path.
    std::string WriteSigned(const std::string& name, const std::string& bytes, const std::vector<std::uint8_t>* credentials) {
        const std::filesystem::path path = root() / "c" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        if (credentials != nullptr) {
            std::string why;
            EXPECT_TRUE(platform::SignProgramFile(*credentials, path.string(), why)) << why;
        }
        return "C:\\" + name;
    }

    platform::CodeSigningAnchor anchor_;
    std::vector<std::uint8_t> trusted_;
    std::vector<std::uint8_t> other_;
};
