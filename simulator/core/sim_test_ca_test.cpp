// The test CA's X.509 certificates as a standard tool sees them: openssl verify accepts each of the
// signature card's certificates under the CA's own, and refuses one whose signed part was changed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "simulator/core/signature_card.h"
#include "simulator/core/sim_test_ca.h"

namespace sim {
namespace {

class SimTestCaTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvsim-ca-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        Write("ca.pem", SimTestCa::CaCertificate());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void Write(const std::string& name, const Bytes& der) {
        std::ofstream(dir_ / name) << SimTestCa::Pem(der);
    }
    // openssl verify's verdict line on a certificate.
    std::string Verify(const std::string& name) {
        std::string command = "openssl verify -x509_strict -CAfile '" + (dir_ / "ca.pem").string() + "' '" +
                              (dir_ / name).string() + "' 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return "no openssl";
        std::string out;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
        return out;
    }

    std::filesystem::path dir_;
};

TEST_F(SimTestCaTest, OpensslAcceptsTheCardsCertificates) {
    EXPECT_EQ(Verify("ca.pem"), (dir_ / "ca.pem").string() + ": OK\n");
    for (int flag : {0, 1}) {
        SignatureCardOptions options;
        options.keyFlag = flag;
        SignatureCard card(options);
        for (int n : {0, 2, 4}) {
            std::string name = "cert" + std::to_string(n) + "-" + std::to_string(flag) + ".pem";
            Write(name, card.Certificate(n));
            EXPECT_EQ(Verify(name), (dir_ / name).string() + ": OK\n");
        }
        EXPECT_EQ(card.Certificate(1), SimTestCa::CaCertificate());
    }
}

TEST_F(SimTestCaTest, OpensslRefusesAChangedCertificate) {
    Bytes cert = SignatureCard().Certificate(0);
    cert[cert.size() / 3] ^= 0x01;  // inside the public key of the signed part
    Write("changed.pem", cert);
    EXPECT_EQ(Verify("changed.pem").find(": OK"), std::string::npos);
}

}  // namespace
}  // namespace sim
