// The virtual serial channel's frames: the request the executor answers, the blocks it refuses
// without an answer, and answers too long for a frame.
#include "cardsvc/serial/wts_ser_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "testing/cardsvc/launch_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is taken from the real body, so a test that wants a wrong one alters the finished
// block.
Bytes Frame(const Bytes& body) {
    Bytes frame(6 + body.size());
    const std::uint8_t head[6] = {0x13, 0x43, 0x34, 0x12, static_cast<std::uint8_t>(body.size() >> 8),
                                  static_cast<std::uint8_t>(body.size())};
    std::copy(head, head + 6, frame.begin());
    std::copy(body.begin(), body.end(), frame.begin() + 6);
    return frame;
}

class FakeDispatcher : public IControlRequestDispatcher {
public:
    DWORD Dispatch(const std::string& name, std::string& text) override {
        // Noted before anything else, so it shows what arrived even if the call then throws.
        seen = name + "|" + text;
        if (name == "THROW") throw std::runtime_error("lower layer");
        if (name == "LONG") {
            // 70000 bytes are more than the 65535 a frame can carry.
            text.assign(70000, 'x');
            return 0;
        }
        if (name == "PT") text = "OK";
        return 0;
    }
    std::string seen;
};

TEST(WtsSerFrame, PresenceTestIsAnsweredOk) {
    FakeDispatcher dispatcher;
    RecordingOutput log;
    const Bytes request = Frame({0x10, 0x09, 0x20, 0x02, 'P', 'T', 0x21, 0x03, 'a', 'b', 'c'});
    const auto answer = AnswerWtsSerRequest(request, dispatcher, log);
    ASSERT_TRUE(answer);
    EXPECT_EQ(dispatcher.seen, "PT|abc");
    // The answer body is 12 bytes: the frame item's head (2), result 0 in 4 bytes (6 with its
    // head) and "OK" (4 with its head).
    EXPECT_EQ(*answer, Frame({0x10, 0x0A, 0x22, 0x04, 0, 0, 0, 0, 0x21, 0x02, 'O', 'K'}));
    EXPECT_EQ(log.Count("WTSSER: Cmd=<PT>"), 1);
    // The 2 bytes are the text after dispatch, not the 3 that came in.
    EXPECT_EQ(log.Count("WTSSER: ret=0, 2 bytes"), 1);
}

TEST(WtsSerFrame, RefusedBlocksGetNoAnswer) {
    const Bytes pt{0x10, 0x09, 0x20, 0x02, 'P', 'T', 0x21, 0x03, 'a', 'b', 'c'};
    Bytes wrongMagic = Frame(pt);
    wrongMagic[0] = 0x14;
    Bytes shortBody = Frame(pt);
    // One byte is dropped after the head was built, so 10 bytes follow a head that says 11.
    shortBody.pop_back();
    struct Case {
        const char* what;
        Bytes block;
        // The log line tells the refusals apart, as each returns nothing. A name item claiming 9
        // bytes where 3 are left counts as no name.
        const char* line;
    } cases[] = {
        {"fewer than 6 bytes", {0x13, 0x43, 0x34, 0x12, 0}, "WTSSER: ## Error Len < 6 ##"},
        {"wrong magic", wrongMagic, "WTSSER: ## Invalid Magic ##"},
        {"short body", shortBody, "WTSSER: ## Data error (ist: 10 bytes / soll: 11bytes) ##"},
        {"no frame item", Frame({0x11, 0x00}), "WTSSER: ## Data error (0) ##"},
        {"no name", Frame({0x10, 0x02, 0x21, 0x00}), "WTSSER: ## Data error (1) ##"},
        {"no text", Frame({0x10, 0x02, 0x20, 0x00}), "WTSSER: ## Data error (2) ##"},
        {"item longer than its list", Frame({0x10, 0x05, 0x20, 0x09, 'P', 'T', 0}), "WTSSER: ## Data error (1) ##"},
        {"dispatch threw", Frame({0x10, 0x0B, 0x20, 0x05, 'T', 'H', 'R', 'O', 'W', 0x21, 0x02, 'x', 'y'}),
         "WTSSER: Internal error (...)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so a line logged by one cannot count for the next.
        FakeDispatcher dispatcher;
        RecordingOutput log;
        EXPECT_FALSE(AnswerWtsSerRequest(c.block, dispatcher, log));
        EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    }
}

TEST(WtsSerFrame, LongLengthsAndTextsUpToZero) {
    // 0x81 and 0x82 lengths, a text that ends at its first zero byte.
    Bytes text(200, 'y');
    text[3] = 0;
    // The name's length 2 is written in the long form 82 00 02: a length need not use its shortest
    // form.
    Bytes inner{0x20, 0x82, 0x00, 0x02, 'P', 'T', 0x21, 0x81, 200};
    inner.insert(inner.end(), text.begin(), text.end());
    // The inner part is 9 + 200 = 209 bytes, too long for the one-byte form but within what 0x81
    // can say.
    Bytes body{0x10, 0x81, static_cast<std::uint8_t>(inner.size())};
    body.insert(body.end(), inner.begin(), inner.end());
    WtsSerRequest request;
    ASSERT_EQ(ParseWtsSerRequest(Frame(body), request), WtsFrameStatus::kOk);
    EXPECT_EQ(request.name, "PT");
    EXPECT_EQ(request.text, "yyy");
    // The tag matches, but the length form is refused before tags are compared.
    EXPECT_EQ(FindTlvItem(Bytes{0x20, 0x83, 0, 0, 0}, 0x20), std::nullopt) << "no 3-byte lengths";
}

TEST(WtsSerFrame, AnswerTooLongIsNotCut) {
    FakeDispatcher dispatcher;
    RecordingOutput log;
    const auto answer = AnswerWtsSerRequest(Frame({0x10, 0x08, 0x20, 0x04, 'L', 'O', 'N', 'G', 0x21, 0x00}), dispatcher, log);
    ASSERT_TRUE(answer);
    // 28 04 00 00 is 1064 with its low byte first.
    EXPECT_EQ(*answer, Frame({0x10, 0x08, 0x22, 0x04, 0x28, 0x04, 0, 0, 0x21, 0x00})) << "1064 and no text";
    // The longest text that still fits is sent whole.
    const std::string fits(65535 - 4 - 6 - 4, 'z');
    const Bytes frame = BuildWtsSerAnswer(0, fits);
    EXPECT_EQ(frame.size(), 6u + 65535u);
    EXPECT_EQ(frame[4], 0xFF);
    EXPECT_EQ(frame[5], 0xFF);
    // With 65522 the inner part is 65532 and still fits, but the body becomes 65536, so it is the
    // check on the whole body that replaces the answer.
    EXPECT_EQ(BuildWtsSerAnswer(0, fits + "z").size(), 6u + 10u) << "one byte more: 1064";
}

}  // namespace
