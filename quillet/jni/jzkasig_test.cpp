// The bridge's native methods called from Java in a VM of this process, over the scripted card terminal:
// what each hands to the object's setters, in which order, what reaches the card, and how null arguments
// and throwing setters end a call.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "quillet/api/zka_sig_library.h"
#include "quillet/base/byte_string.h"
#include "quillet/kt/kt_command.h"
#include "testing/quillet/jvm_in_process.h"
#include "testing/quillet/quillet_fixture.h"

namespace {

using quillet_testing::CardAnswer;
using quillet_testing::Hex;
using quillet_testing::HexOf;
using quillet_testing::KtAnswer;
using quillet_testing::Number;
using zkasig_jni_testing::Env;
using zkasig_jni_testing::TakeException;
using Strings = std::vector<std::string>;

// The fixture's card data and an authentication template 05 (padding selector 5).
ByteString CardDataWithAuthentication() {
    // The 80 object holds a complete card command. The csAuthentication case below expects exactly
    // these bytes on the card between the selection and the 00 88 command.
    const ByteString a1 = EncodeTlv(0x81, Hex("05")) + EncodeTlv(0x80, Hex("00 22 41 A4 03 84 01 82"));
    return quillet_testing::CardData() + EncodeTlv(0xA1, a1);
}

// Holds one Java recorder object per test. Call runs a native method on it, the native method
// calls the recorder's setters, and Calls fetches their log as text, so a test can compare values
// and order in one string.
class JZkaSigTest : public quillet_testing::QuilletTest {
protected:
    void SetUp() override {
        QuilletTest::SetUp();
        env_ = Env();
        // The test calls into the VM from native code and does not return to Java, so local
        // references would pile up on this thread. The frame collects them, and TearDown drops
        // them together.
        ASSERT_EQ(env_->PushLocalFrame(512), JNI_OK);
        jclass type = env_->FindClass("zkasigtest/Recorder");
        ASSERT_NE(type, nullptr) << TakeException(env_);
        zka_ = env_->NewObject(type, env_->GetMethodID(type, "<init>", "()V"));
        ASSERT_NE(zka_, nullptr) << TakeException(env_);
    }
    void TearDown() override {
        // Ends every local reference made since SetUp, zka_ included, so nothing may use the
        // recorder after this.
        env_->PopLocalFrame(nullptr);
        QuilletTest::TearDown();
    }

    // Calls the Java method of the recorder; its int result (-1 after an exception, kept in thrown_).
    int Call(const char* method, const char* signature, ...) {
        // The arguments pass through C varargs unchecked: their number and types must match the
        // JNI signature string, or the VM reads wrong values.
        jmethodID id = env_->GetMethodID(env_->GetObjectClass(zka_), method, signature);
        EXPECT_NE(id, nullptr) << method << TakeException(env_);
        if (id == nullptr) return -1;
        va_list arguments;
        va_start(arguments, signature);
        const int result = env_->CallIntMethodV(zka_, id, arguments);
        va_end(arguments);
        // The exception has to be taken before the next JNI call, as most of them must not run
        // while one is pending. The int returned by a call that threw has no meaning, hence the
        // -1.
        thrown_ = TakeException(env_);
        return thrown_.empty() ? result : -1;
    }
    void CallVoid(const char* method, const char* signature, jobject argument) {
        env_->CallVoidMethod(zka_, env_->GetMethodID(env_->GetObjectClass(zka_), method, signature), argument);
        // A failed ASSERT leaves only this helper; the test that called it runs on.
        ASSERT_EQ(TakeException(env_), "");
    }
    // The setter calls since the last look ("setErrorCode(00 06); ...").
    std::string Calls() {
        jmethodID take = env_->GetMethodID(env_->GetObjectClass(zka_), "takeCalls", "()Ljava/lang/String;");
        auto text = static_cast<jstring>(env_->CallObjectMethod(zka_, take));
        // The exception is returned as text, so the comparison in the test fails and shows it.
        if (env_->ExceptionCheck()) return "exception: " + TakeException(env_);
        const char* utf = env_->GetStringUTFChars(text, nullptr);
        // Copied before the release below, after which utf is no longer valid.
        std::string out = utf;
        env_->ReleaseStringUTFChars(text, utf);
        return out;
    }
    jbyteArray Bytes(const ByteString& bytes) {
        jbyteArray array = env_->NewByteArray(static_cast<jsize>(bytes.size()));
        env_->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
        return array;
    }
    jobjectArray ByteArrays(const std::vector<ByteString>& list) {
        // The elements start as null and are then filled one by one, so an empty list gives an
        // array of length 0 and not a null reference.
        jobjectArray arrays = env_->NewObjectArray(static_cast<jsize>(list.size()), env_->FindClass("[B"), nullptr);
        for (std::size_t i = 0; i < list.size(); ++i) env_->SetObjectArrayElement(arrays, static_cast<jsize>(i), Bytes(list[i]));
        return arrays;
    }
    jstring Text(const std::string& text) { return env_->NewStringUTF(text.c_str()); }

    // The application open on the scripted card; the setters it called are forgotten.
    int OpenCard() {
        // The commands sent while opening are cleared afterwards, so checks of the card traffic
        // see only what the test itself causes.
        const int card = OpenApplication(CardDataWithAuthentication());
        (*kt_)->sent.clear();
        return card;
    }

    // Valid only on the thread that fetched it, so these helpers must not be called from another
    // thread.
    JNIEnv* env_ = nullptr;
    // A local reference in the frame pushed by SetUp.
    jobject zka_ = nullptr;
    // Overwritten by each Call that reaches its method; empty when that call threw nothing.
    std::string thrown_;
};

TEST_F(JZkaSigTest, OpenAndInitHandTheirOutputsOverInOrder) {
    // With an empty name the configured reader is opened, and its name comes back through
    // setReaderName.
    EXPECT_EQ(Call("open", "(Ljava/lang/String;)I", Text("")), 0);
    std::string calls = Calls();
    // The whole log must match, so an additional or reordered setter fails too. The API version
    // must have text, while the reader version and the vendor may be empty.
    EXPECT_TRUE(std::regex_match(calls, std::regex("setCardReader\\(1\\); setReaderName\\(\"" +
                                                   std::string(quillet_testing::kReader) +
                                                   "\"\\); setApiVersion\\(\"[^\"]+\"\\); setReaderVersion\\(\"[^\"]*\"\\); "
                                                   "setVendorString\\(\"[^\"]*\"\\); setErrorCode\\(\\)")))
        << calls;
    // A name of 100 characters is not the configured reader; it comes back cut to its 80-byte field.
    const std::string longName(100, 'N');
    // Open fails with 1 and 00 05, yet the setters still run, which is how the cut name can be
    // seen.
    EXPECT_EQ(Call("open", "(Ljava/lang/String;)I", Text(longName)), 1);
    calls = Calls();
    EXPECT_NE(calls.find("setReaderName(\"" + std::string(80, 'N') + "\")"), std::string::npos) << calls;
    EXPECT_NE(calls.find("setErrorCode(00 05)"), std::string::npos) << calls;

    // Scripts the answer to terminal command 1, which init sends; the card data in it carries the
    // 24 bytes 11 and the 12 bytes 22 expected below.
    Answer({}, {{kKtInitSignatureApplication, KtAnswer(quillet_testing::InitAnswer(quillet_testing::CardData()))}});
    EXPECT_EQ(Call("init", "(I)I", 1), 0);
    EXPECT_EQ(Calls(), "setCard(1); setEfId(" + HexOf(ByteString(24, '\x11')) + "); setEfGdo(" +
                           HexOf(ByteString(12, '\x22')) + "); setKeyFlag(0); setErrorCode()");
}

TEST_F(JZkaSigTest, InfoLongerThanItsFirstBufferComesWholeAndOpenCutsTheVendor) {
    // Longer than the 1024 bytes getInfo offers first and than the 80 bytes open has for the
    // vendor, so one value exercises both the retry and the cut.
    const std::string vendor(1100, 'V');
    // The library is unloaded while its configuration is rewritten and loaded again after that, so
    // the calls below work with the new vendor string.
    ZkaSigLibraryUnload();
    std::string conf = quillet_testing::ConfText();
    // 22 is the length of the text searched for: 16 characters up to and including the equals sign
    // and 6 for the name. Changing that text means changing the number.
    conf.replace(conf.find("KT_VENDORSTRING=Varnox"), 22, "KT_VENDORSTRING=" + vendor);
    WriteConf(conf);
    ZkaSigLibraryLoad();
    EXPECT_EQ(Call("open", "(Ljava/lang/String;)I", Text("")), 0);
    EXPECT_NE(Calls().find("setVendorString(\"" + std::string(80, 'V') + "\")"), std::string::npos);
    EXPECT_EQ(Call("getInfo", "(I)I", 1), 0);
    const std::string calls = Calls();
    // A search from the end limited to position 0 finds only a prefix: the error bytes must come
    // first, then the info.
    EXPECT_EQ(calls.rfind("setErrorCode(); setInfo(\"", 0), 0u) << calls;
    EXPECT_NE(calls.find("KTVENDOR=" + vendor + "\r\n"), std::string::npos) << "the whole text after one retry";
    EXPECT_EQ(calls.back(), ')');
}

TEST_F(JZkaSigTest, ReadCertificateOf4000BytesRetriesOnce) {
    const int card = OpenCard();
    // The header's length 0F 9C is 3996, so with its 4 bytes the file is 4000 bytes long.
    ByteString file = Hex("30 82 0F 9C") + ByteString(3996, '\x5A');
    (*kt_)->answer = [file](const ByteString& command) {
        if (Number(command) != kKtTransparentCmd) return KtAnswer({});
        // Drops the terminal's framing, one number byte and two length bytes, which leaves the
        // card command.
        const ByteString apdu = command.substr(3);
        const auto at = [&apdu](std::size_t i) { return static_cast<std::uint8_t>(apdu[i]); };
        // Anything but READ BINARY, such as a file selection, simply succeeds.
        if (apdu.size() < 5 || at(1) != 0xB0) return CardAnswer("90 00");
        // The offset is sent high byte first, so 0F 00 is 3840, and a length byte of 0 asks for
        // 256 bytes.
        const std::size_t offset = at(2) * 256u + at(3), wanted = at(4) ? at(4) : 256;
        // A read of 256 bytes at 3840 gets the last 160, and one at or past the end gets only the
        // status 90 00.
        return CardAnswer(HexOf(offset < file.size() ? file.substr(offset, wanted) : ByteString()) + " 90 00");
    };
    EXPECT_EQ(Call("readCertificate", "(II)I", card, 0), 0);
    EXPECT_EQ(Calls(), "setCertificate(" + HexOf(file) + "); setErrorCode()");
    int reads = 0;
    // Every pass over the file starts with a read at offset 0, so counting those commands counts
    // the passes, however many blocks each takes.
    for (const std::string& apdu : kt_->ApdusHex()) reads += apdu.rfind("00 B0 00 00", 0) == 0;
    EXPECT_EQ(reads, 2) << "the file is read once more with a buffer large enough";
}

TEST_F(JZkaSigTest, EachMethodsSettersAndCardTraffic) {
    const int card = OpenCard();
    // One row per call: the scripted card answers go in; the result, the setter log and, where
    // given, the commands sent are compared.
    struct Case {
        const char* name;
        std::function<int()> call;
        Strings cardAnswers;
        int result;
        std::string calls;
        Strings apdus;  // the card commands sent; empty: none checked
        Strings kt = {};  // the other KT commands sent, when checked
    };
    const ByteString hash32(32, '\x07');
    const auto anyAnswer = Strings{};
    // Some numbers to follow: the counter bytes 00 00 01 2C are 256 + 44 = 300. The display
    // frame's length 00 0C is 12, made of the four bytes 00 00 00 01 and 8 of text, which is why
    // ABC gets five blanks. 4711 serves as a handle that nothing opened.
    const Case cases[] = {
        {"getChallenge of an unknown handle: the 8 bytes still handed over",
         [&] { return Call("getChallenge", "(I)I", 4711); }, anyAnswer, 3,
         "setChallenge(00 00 00 00 00 00 00 00); setErrorCode(00 06)", {}},
        {"getChallenge", [&] { return Call("getChallenge", "(I)I", card); }, {"90 00", "01 02 03 04 05 06 07 08 90 00"}, 0,
         "setChallenge(01 02 03 04 05 06 07 08); setErrorCode()", {"00 22 F3 01", "00 84 00 00 00"}},
        {"hash failing with 3, 00 03: no setHash",
         [&] { return Call("hash", "(I[B[B[B[B)I", card, Bytes("1.2.3"), Bytes("abc"), Bytes({}), Bytes({})); }, anyAnswer, 3,
         "setErrorCode(00 03)", {}},
        {"readKeyUsageCounter of 300", [&] { return Call("readKeyUsageCounter", "(II)I", card, 0); },
         {"90 00", "90 00", "A0 02 01 02 91 04 00 00 01 2C 90 00"}, 0, "setKeyUsageCounter(300); setErrorCode()", {}},
        {"csAuthentication goes through padding selector 5",
         [&] { return Call("csAuthentication", "(I[B)I", card, Bytes("data")); }, {"90 00", "90 00", "AB CD 90 00"}, 0,
         "setSignature(AB CD); setErrorCode()",
         {"00 A4 04 0C 06 D2 76 00 00 66 01", "00 22 41 A4 03 84 01 82", "00 88 00 00 04 64 61 74 61 00"}},
        {"readPublicKeyKA without commands: 3, 00 02 and no card traffic",
         [&] { return Call("readPublicKeyKA", "(I[[B)I", card, ByteArrays({})); }, anyAnswer, 3, "setErrorCode(00 02)", {}, {}},
        {"readPublicKeyKA: the first answer set, the next appended",
         [&] {
             // Three commands give two setter calls: the first answer is a bare 90 00 and is not
             // handed over, AA goes to the setter and BB CC to the appending one.
             return Call("readPublicKeyKA", "(I[[B)I", card,
                         ByteArrays({Hex("0C A4 02 0C 05 01 02 03 04 05"), Hex("0C B0 00 00 04 99"), Hex("0C B0 00 00 04 99")}));
         },
         {"90 00", "AA 90 00", "BB CC 90 00"}, 0, "setSecuredKeyData(AA); appendSecuredKeyData(BB CC); setErrorCode()", {}},
        {"changeDisplayMessage \"ABC\": five blanks behind it",
         [&] { return Call("changeDisplayMessage", "(I[B)I", card, Bytes("ABC")); }, anyAnswer, 0, "setErrorCode()", {},
         {"08 00 0C 00 00 00 01 41 42 43 20 20 20 20 20"}},
        {"changeDisplayMessage of 10 bytes: cut to 8",
         [&] { return Call("changeDisplayMessage", "(I[B)I", card, Bytes("ABCDEFGHIJ")); }, anyAnswer, 0, "setErrorCode()", {},
         {"08 00 0C 00 00 00 01 41 42 43 44 45 46 47 48"}},
        {"getFbzSignaturePin: the counter after the error bytes", [&] { return Call("getFbzSignaturePin", "(I)I", 4711); },
         anyAnswer, 3, "setErrorCode(00 06); setFbzSignaturePin(0)", {}},
        {"digitalSignature of an unknown handle: the untouched buffer first",
         [&] { return Call("digitalSignature", "(I[B[B)I", 4711, Bytes("1.2.840.113549.1.1.11"), Bytes(hash32)); }, anyAnswer, 3,
         "setSignature(" + HexOf(ByteString(3072, '\0')) + "); setErrorCode(00 06)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers and sent commands start afresh for each row, but all rows share the one open
        // application, so what a call changes there is still in place for the next.
        Answer(c.cardAnswers);
        (*kt_)->sent.clear();
        EXPECT_EQ(c.call(), c.result) << thrown_;
        EXPECT_EQ(Calls(), c.calls);
        if (!c.apdus.empty()) {
            EXPECT_EQ(kt_->ApdusHex(), c.apdus);
        }
        // The row's name is part of the check: a row containing "no card traffic" is compared even
        // though its kt list is empty. Rewording that name would drop the check.
        if (!c.kt.empty() || std::string(c.name).find("no card traffic") != std::string::npos) {
            Strings kt;
            // Frames starting with 0E are card commands in transit, which ApdusHex covers; only
            // the terminal's other commands are collected here.
            for (const std::string& sent : kt_->SentHex())
                if (sent.rfind("0E", 0) != 0) kt.push_back(sent);
            EXPECT_EQ(kt, c.kt);
            if (c.kt.empty()) {
                EXPECT_TRUE(kt_->ApdusHex().empty());
            }
        }
    }
}

TEST_F(JZkaSigTest, NullArgumentsThrowAndReachNothing) {
    const int card = OpenCard();
    // The nulls stand in different places: as first and as last argument, as a whole array, and as
    // an element of one.
    const std::vector<std::function<int()>> calls = {
        [&] { return Call("hash", "(I[B[B[B[B)I", card, nullptr, Bytes("abc"), Bytes({}), Bytes({})); },
        [&] { return Call("hash", "(I[B[B[B[B)I", card, Bytes("1.2.3"), Bytes("abc"), Bytes({}), nullptr); },
        [&] { return Call("digitalSignature", "(I[B[B)I", card, Bytes("1.2.840.113549.1.1.11"), nullptr); },
        [&] {
            jobjectArray arrays = ByteArrays({Hex("01"), Hex("02")});
            // The array itself is valid and only its second element is null, so the elements have
            // to be checked before anything is sent.
            env_->SetObjectArrayElement(arrays, 1, nullptr);
            return Call("loadCertificate", "(II[[B)I", card, 0, arrays);
        },
        [&] { return Call("readPublicKeyKA", "(I[[B)I", card, nullptr); },
        [&] { return Call("open", "(Ljava/lang/String;)I", nullptr); },
        [&] { return Call("iccAut", "(I[B[B[B)I", card, Bytes("x"), Bytes({}), nullptr); },
        [&] { return Call("writeNotepad", "(II[B)I", card, 1, nullptr); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](), -1);
        // Only the start is compared, as a message may follow the class name.
        EXPECT_EQ(thrown_.rfind("java.lang.NullPointerException", 0), 0u) << thrown_;
        EXPECT_EQ(Calls(), "");
        // Together with the empty setter log this shows that the arguments are checked before the
        // terminal is used.
        EXPECT_TRUE((*kt_)->sent.empty());
    }
}

TEST_F(JZkaSigTest, AThrowingSetterEndsTheCallWithItsException) {
    const int card = OpenCard();
    // Arms the recorder to throw from this one setter.
    CallVoid("throwIn", "(Ljava/lang/String;)V", Text("setChallenge"));
    Answer({"90 00", "01 02 03 04 05 06 07 08 90 00"});
    EXPECT_EQ(Call("getChallenge", "(I)I", card), -1);
    EXPECT_EQ(thrown_, "java.lang.IllegalStateException: thrown by setChallenge");
    // The recorder logs a call before it throws, so setChallenge is in the log while the
    // setErrorCode that normally follows is missing.
    EXPECT_EQ(Calls(), "setChallenge(01 02 03 04 05 06 07 08)") << "nothing after the setter that threw";
    CallVoid("throwIn", "(Ljava/lang/String;)V", Text(""));
    // The same object and card handle still work, so the earlier exception left nothing pending
    // that would disturb a later call.
    EXPECT_EQ(Call("alive", "(I)I", card), 0) << thrown_;
    EXPECT_EQ(Calls(), "setErrorCode()");
}

}  // namespace
