// GetFile against a real nginx: progress, cancel, size check, a server killed mid-transfer, retry.
#include "devcenter/updates/online/file_download.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "testing/devcenter/online_test_fixture.h"
#include "platform/base/root.h"

namespace {

using online_testing::OnlineTest;

// Stands in for the page and its user: it records what GetFile reports and plays back prepared
// answers. The two function members let a test act in the middle of a transfer or while the error
// dialog would be open.
struct RecordingPage : DownloadPage {
    std::vector<std::uint64_t> progress;
    std::vector<std::pair<DWORD, std::string>> errors;
    std::vector<int> answers;  // to the error dialog, in turn; IDCANCEL when none are left
    std::function<bool(std::uint64_t)> cancelAt = [](std::uint64_t) { return false; };
    std::function<void(DWORD)> onError = [](DWORD) {};
    bool browser = false;
    int pumps = 0;

    void ShowProgress(std::uint64_t bytes, std::uint64_t, std::uint64_t elapsed) override {
        EXPECT_GE(elapsed, 1u);
        progress.push_back(bytes);
    }
    void PumpMessages() override { ++pumps; }
    // The test's function gets the last reported byte count, which is 0 until a piece has been
    // written.
    bool IsCancelled() override { return cancelAt(progress.empty() ? 0 : progress.back()); }
    void ClearCancel() override {}
    int ShowError(DWORD code, const std::string& text) override {
        errors.emplace_back(code, text);
        // The error is recorded first and the hook runs before the answer is returned, so a test
        // can repair the cause before GetFile tries again.
        onError(code);
        if (answers.empty()) return IDCANCEL;
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    void UseBrowser() override { browser = true; }
};

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The term i / 4096 shifts the pattern by one in each block, so neighbouring blocks differ:
    // byte 0 is 0, byte 1 is 131 and byte 4096 is 1. A lost or swapped block shows up in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return bytes;
}

class DownloadTest : public OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        // This folder serves as drive C: for LocalFile. GetFile creates the file but no folders.
        std::filesystem::create_directories(root() / "c");
    }
    std::string LocalFile() const { return "C:\\download.bin"; }
    std::string LocalBytes() const {
        std::ifstream in(*platform::MapWindowsPath(LocalFile()), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(DownloadTest, FiftyMegabytesArriveWithProgress) {
    const std::string bytes = Pattern(50u << 20);
    server_.WriteDocument("pkg/big.vrnx", bytes);
    RecordingPage page;
    ASSERT_TRUE(GetFile(kPackageDownload, page, nullptr, Url("/pkg/big.vrnx"), LocalFile(), bytes.size()));
    EXPECT_TRUE(page.errors.empty());
    ASSERT_GT(page.progress.size(), 10u);
    EXPECT_EQ(page.progress.front(), 0u);
    // After a success the progress stays at the full size; only giving up sets it back to 0.
    EXPECT_EQ(page.progress.back(), bytes.size());
    EXPECT_TRUE(std::is_sorted(page.progress.begin(), page.progress.end()));
    // The first progress report comes before the transfer and has no pump. From then on each piece
    // gives one of both.
    EXPECT_EQ(page.pumps + 1, static_cast<int>(page.progress.size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 50 MB of bytes.
    EXPECT_TRUE(LocalBytes() == bytes);
    EXPECT_EQ(PackageProgressPosition(bytes.size() / 2, bytes.size()), 50);
}

TEST_F(DownloadTest, CancelInTheMiddleStopsWithTheKindsCancelledError) {
    const std::string bytes = Pattern(8u << 20);
    server_.WriteDocument("pkg/file.bin", bytes);
    const struct {
        const DownloadKind* kind;
        DWORD code;
        const char* text;
    } kinds[] = {{&kPackageDownload, 30016, "DLG_PP_WZUPD2_ERR_CANCEL"}, {&kComponentDownload, 30026, "Abbruch durch Anwender"}};
    for (const auto& k : kinds) {
        RecordingPage page;
        // The cancel comes once more than 1 MB of the 8 MB has been reported, so part of the file
        // is already written.
        page.cancelAt = [](std::uint64_t done) { return done > (1u << 20); };
        EXPECT_FALSE(GetFile(*k.kind, page, nullptr, Url("/pkg/file.bin"), LocalFile(), bytes.size()));
        // No answer is prepared, so the dialog returns IDCANCEL and there is exactly one attempt.
        ASSERT_EQ(page.errors.size(), 1u);
        EXPECT_EQ(page.errors[0].first, k.code);
        EXPECT_NE(page.errors[0].second.find(k.text), std::string::npos) << page.errors[0].second;
        EXPECT_LT(LocalBytes().size(), bytes.size());
        EXPECT_EQ(page.progress.back(), 0u);  // set back to 0 on the way out
    }
}

TEST_F(DownloadTest, SizeMismatchIsTheSizeErrorAndRetryStartsAgain) {
    const std::string bytes = Pattern(100000);
    server_.WriteDocument("pkg/file.bin", bytes);
    // One byte more than the file has leads to a complete transfer whose length is wrong. One byte
    // less makes the callback stop the transfer early. Both must end in the same error number.
    for (std::uint64_t expected : {bytes.size() + 1, bytes.size() - 1}) {
        RecordingPage page;
        page.answers = {IDOK};  // retry once, then give up
        EXPECT_FALSE(GetFile(kPackageDownload, page, nullptr, Url("/pkg/file.bin"), LocalFile(), expected));
        ASSERT_EQ(page.errors.size(), 2u) << expected;
        EXPECT_EQ(page.errors[0].first, 30015u);
        EXPECT_EQ(page.errors[1].first, 30015u);
    }
    // Two expected sizes with two attempts each make four requests, which shows that a retry
    // really asks the server again.
    EXPECT_EQ(Requests("/pkg/file.bin", 4), 4);
}

TEST_F(DownloadTest, ServerKilledMidTransferThenRetriedCompletes) {
    const std::string bytes = Pattern(8u << 20);
    server_.WriteDocument("pkg/file.bin", bytes);
    RecordingPage page;
    bool killed = false;
    // The slow path sends 1 MB a second: at the first piece most of the file is still to come.
    page.cancelAt = [&](std::uint64_t done) {
        // The hook for cancelling is used only for its timing and never cancels. It acts when the
        // second piece arrives, as the count is above 0 only then, and the flag keeps the retry
        // from killing the server again.
        if (!killed && done > 0) {
            killed = true;
            server_.Kill();
        }
        return false;
    };
    // The server comes back (at full speed) before the user retries.
    page.onError = [&](DWORD) {
        server_.SetSlowRate("");
        EXPECT_TRUE(server_.Restart());
    };
    page.answers = {IDOK};
    const BOOL done = GetFile(kComponentDownload, page, nullptr, Url("/slow/pkg/file.bin"), LocalFile(), bytes.size());
    // The errors are printed before the assertion, which would otherwise end the test without
    // showing them.
    for (const auto& [code, text] : page.errors) std::printf("error %u: %s\n", code, text.c_str());
    ASSERT_TRUE(done);
    ASSERT_EQ(page.errors.size(), 1u);
    // 12030 is the WinINet number for an aborted connection. It arrives unchanged, not as one of
    // the component codes.
    EXPECT_EQ(page.errors[0].first, 12030u) << page.errors[0].second;
    // The retry has to replace the partial file of the first attempt; any remains of it would
    // break this equality.
    EXPECT_TRUE(LocalBytes() == bytes);
}

TEST_F(DownloadTest, StatusErrorOffersTheBrowser) {
    RecordingPage page;
    page.answers = {kUseBrowser};
    // The file does not exist on the server, so the status decides and the expected size of 10
    // plays no part.
    EXPECT_FALSE(GetFile(kComponentDownload, page, nullptr, Url("/pkg/missing.bin"), LocalFile(), 10));
    ASSERT_EQ(page.errors.size(), 1u);
    EXPECT_EQ(page.errors[0].first, 30024u);
    // The status reaches the user through the exception's first value, which ErrorText puts into
    // the text.
    EXPECT_NE(page.errors[0].second.find("404"), std::string::npos) << page.errors[0].second;
    EXPECT_TRUE(page.browser);
}

}  // namespace
