// The escaping of another user's output over a stream of reads, and the streams of the child that became
// a root's owner: read only when there is something, never waited on, bounded, the cut told.
#include "platform/setup/tools/child_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kavira_setup::ChildStream;
using platform::ControlEscaper;

std::string Escaped(const std::vector<std::string>& pieces) {
    ControlEscaper escaper;
    std::string shown;
    for (const auto& piece : pieces) shown += escaper.Feed(piece);
    return shown + escaper.Finish();
}

TEST(ControlEscaper, EscapesControlsWhereverThePiecesAreCut) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {"text, line ends and tabs", {"a b\tc\n"}, "a b\tc\n"},
        {"C0 controls and DEL", {"\x1b]0;t\x07x\x7f"}, "\\x1B]0;t\\x07x\\x7F"},
        {"a C1 control in UTF-8", {"a\xc2\x9b" "31m"}, "a\\x9B31m"},
        {"a C1 control in UTF-8 cut in two", {"a\xc2", "\x9b" "31m"}, "a\\x9B31m"},
        {"a lone 8-bit CSI", {"a\x9b" "31m"}, "a\\x9B31m"},
        {"a lone CSI after a cut", {"a", "\x9b"}, "a\\x9B"},
        {"letters in UTF-8 cut anywhere", {"\xc3", "\xa9\xe2\x82", "\xac", "\xf0\x9f\x94", "\x91"},
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
        {"an overlong form of CSI", {"\xe0\x82\x9b"}, "\\xE0\\x82\\x9B"},
        {"a lead byte without its sequence", {"\xe2" "A\xc2"}, "\\xE2A\\xC2"},
        {"a sequence the stream ends inside", {"a\xe2\x82"}, "a\\xE2\\x82"},
        {"a NUL", {std::string("a\0b", 3)}, "a\\x00b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Escaped(c.pieces), c.shown) << c.what;
}

// A pipe whose read end a ChildStream takes, its output in a memory file.
struct Piped {
    Piped() {
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        to = ::open_memstream(&text, &size);
    }
    ~Piped() {
        if (ends[1] >= 0) ::close(ends[1]);
        std::fclose(to);
        std::free(text);
    }
    void Write(const std::string& bytes) { ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    std::string Shown() {
        std::fflush(to);
        return std::string(text, size);
    }
    int ends[2] = {-1, -1};
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* to = nullptr;
};

constexpr char kNote[] = "\nkavira-setup: (more output of the root's owner left out)\n";

// A C1 control across the end of one read of 4096 bytes, and a lone one: escaped as in one piece.
TEST(ChildStream, EscapesAControlCutByTheReads) {
    Piped pipe;
    std::vector<ChildStream> streams;
    streams.emplace_back(pipe.ends[0], pipe.to, 64 * 1024);
    pipe.Write(std::string(4095, 'a') + "\xc2\x9b" "2J\x9b" "0m\n");
    ::close(pipe.ends[1]);
    pipe.ends[1] = -1;
    for (int i = 0; i < 100 && streams[0].Open(); ++i) kavira_setup::ShowReady(streams, 100);
    EXPECT_FALSE(streams[0].Open());
    EXPECT_EQ(pipe.Shown(), std::string(4095, 'a') + "\\x9B2J\\x9B0m\n");
}

// Output past the limit is left out and said so once, wherever the limit falls: inside a read, at the
// end of one, at the end of a sequence kept back.
TEST(ChildStream, TellsTheCutWheneverOutputWasLeftOut) {
    struct Case {
        const char* what;
        std::size_t limit;
        std::vector<std::string> writes;
        std::string shown;
        bool cut;
    } cases[] = {
        {"the limit inside a read", 4, {"abcdef"}, "abcd", true},
        {"the limit at the end of a read", 4, {"abcd", "ef", "gh"}, "abcd", true},
        {"the limit inside a sequence", 4, {"abc\xc2\x9b"}, "abc\\xC2", true},
        {"nothing over the limit", 4, {"ab", "cd"}, "abcd", false},
    };
    for (const auto& c : cases) {
        Piped pipe;
        ChildStream stream(pipe.ends[0], pipe.to, c.limit);
        for (const auto& bytes : c.writes) {
            pipe.Write(bytes);
            stream.ReadReady();
        }
        stream.End();
        EXPECT_EQ(pipe.Shown(), c.cut ? c.shown + kNote : c.shown) << c.what;
    }
}

// A pipe that another process holds open and writes nothing to keeps no read waiting, while the other
// stream is read: only what poll found ready is read.
TEST(ChildStream, ReadsOnlyWhatIsReadyAndNeverWaits) {
    Piped quiet, talking;
    std::vector<ChildStream> streams;
    streams.emplace_back(quiet.ends[0], quiet.to, 64 * 1024);
    streams.emplace_back(talking.ends[0], talking.to, 64 * 1024);
    talking.Write("a line\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kavira_setup::ShowReady(streams, 1000));
    streams[0].ReadReady();  // nothing there: no wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(talking.Shown(), "a line\n");
    EXPECT_TRUE(streams[0].Open());
    EXPECT_EQ(quiet.Shown(), "");
}

}  // namespace
