#include "testing/quillet/quillet_fixture.h"

#include <fstream>
#include <sstream>

#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "quillet/base/byte_string.h"
#include "quillet/kt/kt_command.h"
#include "quillet/pcsc/readerpick_binding.h"

namespace quillet_testing {

std::string ConfText(const std::string& reader, int apiLogLevel, const std::string& apiLogFile) {
    return "[SIGAPI]\nAPI_LOG_LEVEL=" + std::to_string(apiLogLevel) + "\nAPI_LOG_FILE=" + apiLogFile +
           "\nKT_NAME=" + reader + "\nKT_VENDORSTRING=Varnox\nKT_VERSION=2.1\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
}

// Fixed fields of 4, 24 and 12 bytes, three key lengths of two bytes, one more byte and the card
// data's length make 49 bytes before the card data. Three bytes of card data thus give 52. The
// fillers 11 and 22 differ so that a test can tell the two fields apart.
ByteString InitAnswer(const ByteString& cardData, int signatureKeyLength, int authenticationKeyLength,
                      int decryptionKeyLength) {
    ByteString answer = Hex("00 00 00 01") + ByteString(24, '\x11') + ByteString(12, '\x22');
    AppendBigEndian(answer, static_cast<std::uint64_t>(signatureKeyLength), 2);
    AppendBigEndian(answer, static_cast<std::uint64_t>(authenticationKeyLength), 2);
    AppendBigEndian(answer, static_cast<std::uint64_t>(decryptionKeyLength), 2);
    answer += '\x03';
    AppendBigEndian(answer, cardData.size(), 2);
    return answer + cardData;
}

ByteString CardData(const std::string& referenceHex) {
    const ByteString a4 = EncodeTlv(0x81, Hex("12")) + EncodeTlv(0x80, Hex("00 2A 9E 9A")) +
                          EncodeTlv(0x80, Hex("00 2A 9E 9B")) + EncodeTlv(0x85, Hex("0E 04"));
    const ByteString aa = EncodeTlv(0x85, Hex("0E 06")) + EncodeTlv(0x87, Hex(referenceHex));
    return EncodeTlv(0xA4, a4) + EncodeTlv(0xAA, aa);
}

// The length is held to 0 to 6 before the bytes are read: 9 gives six bytes, -1 none.
std::string Outcome::Err() const {
    return HexOf(ByteString(reinterpret_cast<const char*>(err), static_cast<std::size_t>(std::clamp(errLen, 0, 6))));
}

void QuilletTest::Answer(std::vector<std::string> cardAnswers, std::map<int, ByteString> ktAnswers) {
    // Shared, because the lambda's own captures are const in its call and copies of the function
    // must use up one queue.
    auto queue = std::make_shared<std::vector<std::string>>(std::move(cardAnswers));
    (*kt_)->answer = [queue, ktAnswers](const ByteString& command) {
        // Card answers are used up in order, then 90 00 follows for good. Terminal answers, looked
        // up by command number below, are not used up.
        if (Number(command) == kKtTransparentCmd) {
            if (queue->empty()) return CardAnswer("90 00");
            const std::string next = queue->front();
            queue->erase(queue->begin());
            return CardAnswer(next);
        }
        const auto found = ktAnswers.find(Number(command));
        return found != ktAnswers.end() ? found->second : KtAnswer({});
    };
}

void QuilletTest::SetUp() {
    std::filesystem::create_directories(Home());
    // Set outright, as the mode of a newly made folder depends on the umask.
    std::filesystem::permissions(Home(), std::filesystem::perms(0755));
    home_.emplace("ZKA_SIG_HOME", "C:\\zka");
    WriteConf(ConfText());
    ui_.emplace();
    readerpick_binding::SetLibraryNameForTest("fakereaderpick.dll");
    readerpick_.emplace("fakereaderpick.dll", "fake reader selection");
    // Also sets the fake's call counts to zero, so a test does not see those of an earlier one.
    PickReader(0, "");
    kt_.emplace();
    ZkaSigLibraryLoad();
}

void QuilletTest::TearDown() {
    ZkaSigLibraryUnload();
    kt_.reset();
    readerpick_binding::SetLibraryNameForTest(nullptr);
    ui_.reset();
    home_.reset();
}

std::filesystem::path QuilletTest::Home() const { return root() / "c" / "zka"; }

void QuilletTest::WriteConf(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // anything reads the file.
    std::ofstream(Home() / "zka_sig.conf", std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(Home() / "zka_sig.conf", std::filesystem::perms(0644));
}

std::optional<std::string> QuilletTest::ReadConf() const {
    std::ifstream in(Home() / "zka_sig.conf", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> QuilletTest::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(Home() / "quillet.log");
    // Cuts the 17 characters before the message; a line no longer than that is kept whole.
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 17 ? line.substr(17) : line);
    return lines;
}

void QuilletTest::ClearLog() const { std::filesystem::remove(Home() / "quillet.log"); }

void QuilletTest::PickReader(int result, const std::string& reader) {
    readerpick_->Need<void (*)(int, const char*)>("FakeReaderPickSet")(result, reader.c_str());
}

int QuilletTest::PickCalls(int which) const { return readerpick_->Need<int (*)(int)>("FakeReaderPickCalls")(which); }

int QuilletTest::Open() {
    int ct = 0, errLen = 6;
    char name[80] = {}, api[20], kt[20], vendor[80];
    unsigned char err[6];
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // test goes on.
    EXPECT_EQ(zka_sig_open(&ct, name, api, kt, vendor, &errLen, err), 0);
    return ct;
}

int QuilletTest::OpenApplication(const ByteString& cardData) { return OpenApplicationWith(InitAnswer(cardData)); }

// Replaces the terminal's answer function and afterwards clears it along with the record of sent
// commands, so a test calls Answer after this, not before, and then sees only its own commands.
int QuilletTest::OpenApplicationWith(const ByteString& initAnswer) {
    const int ct = Open();
    (*kt_)->answer = [initAnswer](const ByteString& command) {
        if (static_cast<std::uint8_t>(command[0]) == kKtInitSignatureApplication) return KtAnswer(initAnswer);
        if (static_cast<std::uint8_t>(command[0]) == kKtTransparentCmd) return CardAnswer("90 00");
        return KtAnswer({});
    };
    int card = 0, errLen = 6;
    unsigned char efId[24], efGdo[12], keyFlag = 0, err[6];
    EXPECT_EQ(zka_sig_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &errLen, err), 0);
    (*kt_)->answer = nullptr;
    (*kt_)->sent.clear();
    return card;
}

}  // namespace quillet_testing
