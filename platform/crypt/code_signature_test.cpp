// Program signatures: which files have which signer, and why the others have none.
#include "platform/crypt/code_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises signing and checking end to end with a fresh anchor and signer for each test. One test
// runs signed files on disk through ProgramSignerIdentity, another edits signature bytes in memory
// and passes them to ReadSignerIdentity, and the last replaces the machine's anchor after a file
// was accepted. The expected codes also pin the order of the checks, since each case is built to
// pass those before the one it aims at.
platform::SignerIdentity Identity(std::string subject) {
    return {{0x01, 0x02, 0x03}, std::move(subject), "Test anchor"};
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class CodeSignatureTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        anchor_ = platform::MakeCodeSigningAnchor();
        // ProgramSignerIdentity takes the anchor from the registry, so it must be there before a
        // test checks a file.
        ASSERT_EQ(platform::WriteTrustAnchor(anchor_.publicKey), ERROR_SUCCESS);
        signer_ = platform::MakeSignerCredentials(anchor_.secret, Identity("Kavira service"));
    }
    // Files of one test share the root, so each case needs its own name or it would find another
    // case's ".sig".
    std::string Program(const std::string& name, const Bytes& bytes) {
        const std::filesystem::path path = root() / name;
        WriteBytes(path, bytes);
        return path.string();
    }
    void Sign(const std::string& path, const Bytes& credentials) {
        std::string why;
        // A failed ASSERT leaves only this helper; the calling case goes on and its code check
        // then runs too.
        ASSERT_TRUE(platform::SignProgramFile(credentials, path, why)) << why;
    }

    // The secret half is kept so that cases can certify further signers under the trusted anchor.
    platform::CodeSigningAnchor anchor_;
    Bytes signer_;
};

TEST_F(CodeSignatureTest, SignerTable) {
    const Bytes program = {0x7F, 'E', 'L', 'F', 1, 2, 3, 4};
    // Never written to the registry: certificates it signs are well formed but not the machine's.
    const auto otherAnchor = platform::MakeCodeSigningAnchor();
    struct Case {
        const char* what;
        // Called inside the loop below, so a failure while preparing a file is reported under the
        // case's trace.
        std::function<std::string()> make;
        DWORD code;
        const char* subject;
    } cases[] = {
        {"same signer", [&] { auto p = Program("a", program); Sign(p, signer_); return p; }, 0, "Kavira service"},
        {"another signer of the anchor",
         [&] {
             auto p = Program("b", program);
             // Any signer the anchor certified is accepted; telling signers apart is left to
             // comparing the identity.
             Sign(p, platform::MakeSignerCredentials(anchor_.secret, Identity("Someone else")));
             return p;
         },
         0, "Someone else"},
        {"a signer of another anchor",
         [&] {
             auto p = Program("c", program);
             // Uses the accepted signer's very names, so only the anchor's signature can tell the
             // two apart.
             Sign(p, platform::MakeSignerCredentials(otherAnchor.secret, Identity("Kavira service")));
             return p;
         },
         platform::kSignerNotTrusted, nullptr},
        {"unsigned", [&] { return Program("d", program); }, platform::kSignatureNotQueried, nullptr},
        {"changed after signing",
         [&] {
             auto p = Program("e", program);
             Sign(p, signer_);
             Bytes changed = program;
             // The program grows from 8 to 9 bytes while its signature file stays, so the
             // certificate passes and the digest does not.
             changed.push_back(0);
             WriteBytes(p, changed);
             return p;
         },
         platform::kSignatureNotValid, nullptr},
        {"missing file", [&] { return (root() / "missing").string(); }, platform::kSignatureNotQueried, nullptr},
        {"signature of another file",
         [&] {
             auto p = Program("f", program);
             auto q = Program("g", {1, 2});
             Sign(q, signer_);
             // The certificate is good here as well; the signature covers the two bytes of `q`,
             // not the eight of `p`.
             std::filesystem::copy_file(q + ".sig", p + ".sig");
             return p;
         },
         platform::kSignatureNotValid, nullptr},
        {"empty subject",
         [&] {
             auto p = Program("h", program);
             // Signing accepts an empty name, stored as length 00 00. It is refused only by the
             // name check, after the certificate has verified.
             Sign(p, platform::MakeSignerCredentials(anchor_.secret, Identity("")));
             return p;
         },
         platform::kSignerNameUnreadable, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        platform::SignerIdentity identity;
        EXPECT_EQ(platform::ProgramSignerIdentity(path, identity), c.code);
        if (c.code == 0) {
            EXPECT_EQ(identity, Identity(c.subject));
        }
    }
}

TEST_F(CodeSignatureTest, BrokenSignatureFilesHaveNoSigner) {
    const Bytes program = {1, 2, 3};
    const std::string path = Program("p", program);
    const Bytes good = platform::SignProgram(signer_, program);
    ASSERT_FALSE(good.empty());
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    platform::SignerIdentity identity;
    // The unedited signature must pass first, so that each failure below comes from its edit
    // alone. The same descriptor serves all cases because reading the program does not move its
    // offset.
    ASSERT_EQ(platform::ReadSignerIdentity(fd.Get(), good, anchor_.publicKey, identity), 0u);

    Bytes badMagic = good;
    badMagic[0] = 'X';
    // Leaves 63 of the 64 bytes of the program's signature, the last part read.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    Bytes longSerial = good;
    // Index 5 is the high length byte, right behind the 5-byte magic: 00 03 becomes FF 03, or
    // 65283, which also exceeds the limit for a field.
    longSerial[5] = 0xFF;  // the serial's length claims more than there is
    Bytes forgedName = good;
    // 5 magic + 2 length + 3 serial + 2 length = 12, the first subject byte: 'K' becomes 'J'.
    // Lengths and readability are unaffected, so only the anchor's signature can fail.
    forgedName[5 + 2 + 3 + 2] ^= 1;  // a subject byte: the anchor did not sign that
    struct Case {
        const char* what;
        Bytes bytes;
        DWORD code;
    } cases[] = {
        {"empty", {}, platform::kSignatureNotQueried},
        {"wrong magic", badMagic, platform::kSignatureNotQueried},
        {"cut short", truncated, platform::kSignerInfoUnreadable},
        {"trailing byte", longer, platform::kSignerInfoUnreadable},
        {"field longer than the file", longSerial, platform::kSignerInfoUnreadable},
        {"name changed", forgedName, platform::kSignerNotTrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::ReadSignerIdentity(fd.Get(), c.bytes, anchor_.publicKey, identity), c.code);
    }
    // Three bytes are fewer than the 37 that magic and secret need.
    EXPECT_TRUE(platform::SignProgram(Bytes{1, 2, 3}, program).empty()) << "malformed credentials sign nothing";
}

TEST_F(CodeSignatureTest, NoAnchorTrustsNothing) {
    const std::string path = Program("p", {1});
    Sign(path, signer_);
    platform::SignerIdentity identity;
    // Accepted first, so the refusal below can come only from the changed registry value; program
    // and signature file stay the same.
    ASSERT_EQ(platform::ProgramSignerIdentity(path, identity), 0u);
    platform::Ed25519Key zero{};
    ASSERT_EQ(platform::WriteTrustAnchor(zero), ERROR_SUCCESS);
    EXPECT_EQ(platform::ProgramSignerIdentity(path, identity), platform::kSignerNotTrusted);
}

}  // namespace
