// The bridge's Java test program in a VM of this process, against the pass-through test reader with the
// simulated signature card in it, through the emulated terminal: the PIN typed on the reader's PIN pad
// from a Java thread, a reader wait cancelled from a second Java thread, and one that taking the card
// out ends (Java's hand on the reader, zkasigtest.TestReader, is built into this program).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/api/zka_sig_library.h"
#include "testing/ctapi_reader_fixture.h"
#include "testing/quillet/jvm_in_process.h"
#include "testing/quillet/quillet_fixture.h"
#include "testing/quillet/screen_user.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using zkasig_jni_testing::Env;
using zkasig_jni_testing::StringArray;
using zkasig_jni_testing::TakeException;

class ReaderProgramTest : public quillet_testing::QuilletTest {
protected:
    void SetUp() override {
        QuilletTest::SetUp();
        ASSERT_EQ(reader_.Start(), "");
        ASSERT_EQ(reader_.Insert(KvCtApiCard::kSignature), 0u);
        ZkaSigLibraryUnload();
        WriteConf(quillet_testing::ConfText(reader_.Name()));
        ZkaSigLibraryLoad();
        kt_.reset();  // the product's transport: the emulated terminal over the reader
    }

    testing_support::CtApiReader reader_;
    // The terminal's display on the test driver's offscreen desktop, made and waited on by the VM's
    // thread (this process's main thread), with the user at it answering OK.
    platform::ui::testing::UiTestDriver ui_;
};

TEST_F(ReaderProgramTest, CardRunWithThePinTypedOnThePinPadThenTheWaits) {
    JNIEnv* env = Env();
    ASSERT_EQ(env->PushLocalFrame(32), JNI_OK);
    jclass program = env->FindClass("zkasigtest/BridgeProgram");
    ASSERT_NE(program, nullptr) << TakeException(env);
    jmethodID run = env->GetStaticMethodID(program, "run", "([Ljava/lang/String;)I");
    quillet_testing::ScreenUser user;
    const int exitCode =
        env->CallStaticIntMethod(program, run, StringArray(env, {"reader", reader_.Name(), reader_.DevicePath()}));
    EXPECT_EQ(TakeException(env), "");
    EXPECT_EQ(exitCode, 0) << "see the program's output above";
    // The consent asked on the screen, and the keypad entries' messages.
    EXPECT_EQ(user.Seen(), (std::vector<std::string>{"Signatur erzeugen?->Ok", "PIN OK!", "CSA-PIN OK!"}));
    env->PopLocalFrame(nullptr);
}

}  // namespace
