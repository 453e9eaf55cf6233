/*
 * Runs OpenVerifiedDownload and VerifyDownloadIntegrity on files signed by either of two signers,
 * unsigned, altered or missing. The first returns 0 and hands over the file's bytes, or returns a
 * code for the refusal; the second answers yes or no. A hook that rewrites the file during the
 * call shows that the bytes handed over are those that were checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/devcenter/update_signing_fixture.h"

namespace {

using DownloadIntegrityTest = UpdateSigningTest;

TEST_F(DownloadIntegrityTest, OnlyTheTrustedSignersUnchangedFileIsAccepted) {
    const std::string good = WriteSigned("good.bin", "program bytes", &trusted_);
    const std::string foreign = WriteSigned("foreign.bin", "program bytes", &other_);
    const std::string unsigned_ = WriteSigned("unsigned.bin", "program bytes", nullptr);
    const std::string changed = WriteSigned("changed.bin", "program bytes", &trusted_);
    // The new text is as long as the signed one, so the size cannot give the change away.
    std::ofstream(root() / "c" / "changed.bin", std::ios::binary) << "program bytez";

    CVerifiedDownload download;
    EXPECT_EQ(OpenVerifiedDownload(good, download), 0u);
    EXPECT_EQ(download.bytes, "program bytes");
    EXPECT_EQ(OpenVerifiedDownload(foreign, download), platform::kSignerNotTrusted);
    EXPECT_EQ(OpenVerifiedDownload(unsigned_, download), platform::kSignatureNotQueried);
    EXPECT_EQ(OpenVerifiedDownload(changed, download), platform::kSignatureNotValid);
    EXPECT_EQ(OpenVerifiedDownload("C:\\missing.bin", download), platform::kSignatureNotQueried);
    EXPECT_TRUE(VerifyDownloadIntegrity(good));
    EXPECT_FALSE(VerifyDownloadIntegrity(changed));

    // Another anchor on the machine: even the trusted signer's file is refused.
    ASSERT_EQ(platform::WriteTrustAnchor(platform::MakeCodeSigningAnchor().publicKey), ERROR_SUCCESS);
    // The file is unchanged since it was accepted above; only the stored anchor differs.
    EXPECT_FALSE(VerifyDownloadIntegrity(good));
}

std::filesystem::path g_swapTarget;
void SwapOnDisk(const std::string& linuxPath) {
    std::ofstream(linuxPath, std::ios::binary | std::ios::trunc) << "evil bytes!!!";
    g_swapTarget = linuxPath;
}

TEST_F(DownloadIntegrityTest, AFileChangedAfterTheCheckDoesNotChangeTheCheckedBytes) {
    const std::string good = WriteSigned("good.bin", "program bytes", &trusted_);
    SetVerifyOpenedHook(&SwapOnDisk);
    CVerifiedDownload download;
    ASSERT_EQ(OpenVerifiedDownload(good, download), 0u);
    // The path is set only by the hook, so this proves that the swap took place.
    EXPECT_FALSE(g_swapTarget.empty());
    EXPECT_EQ(download.bytes, "program bytes");
}

}  // namespace
