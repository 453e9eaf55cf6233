// The bridge's Java test program in a VM of this process, against the pass-through test reader with the
// simulated signature card in it, through the emulated terminal: the PIN typed on the reader's PIN pad
// from a Java thread, a reader wait cancelled from a second Java thread, and one that taking the card
// out ends (Java's hand on the reader, zkasigtest.TestReader, is built into this program).
#include <gtest/gtest.h>

#include "quillet/jni/jvm_in_process.h"
#include "quillet/quillet_fixture.h"
#include "quillet/scripted_display.h"
#include "quillet/zka_sig_library.h"
#include "testing/ctapi_reader_fixture.h"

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
    // The program runs as where no desktop can be reached: the keypad entry is its consent, and no
    // on-screen display waits for a user the test does not play.
    quillet_testing::NoDesktop noDesktop_;
};

TEST_F(ReaderProgramTest, CardRunWithThePinTypedOnThePinPadThenTheWaits) {
    JNIEnv* env = Env();
    ASSERT_EQ(env->PushLocalFrame(32), JNI_OK);
    jclass program = env->FindClass("zkasigtest/BridgeProgram");
    ASSERT_NE(program, nullptr) << TakeException(env);
    jmethodID run = env->GetStaticMethodID(program, "run", "([Ljava/lang/String;)I");
    const int exitCode =
        env->CallStaticIntMethod(program, run, StringArray(env, {"reader", reader_.Name(), reader_.DevicePath()}));
    EXPECT_EQ(TakeException(env), "");
    EXPECT_EQ(exitCode, 0) << "see the program's output above";
    env->PopLocalFrame(nullptr);
}

}  // namespace
