// The bridge's Java test program in a VM of this process, against the simulated signature card behind a
// small terminal in process: open, init, certificates, hash, signature and authentication, checked in Java.
#include <gtest/gtest.h>

#include <optional>

#include "testing/quillet/jvm_in_process.h"
#include "testing/quillet/quillet_fixture.h"
#include "testing/quillet/sim_card_terminal.h"

namespace {

using zkasig_jni_testing::Env;
using zkasig_jni_testing::StringArray;
using zkasig_jni_testing::TakeException;

class BridgeProgramTest : public quillet_testing::QuilletTest {
protected:
    void TearDown() override {
        QuilletTest::TearDown();
        terminal_.reset();
    }
    std::optional<quillet_testing::SimCardTerminal> terminal_;
};

TEST_F(BridgeProgramTest, CardRunPassesAgainstTheSimulatedSignatureCard) {
    terminal_.emplace();
    JNIEnv* env = Env();
    ASSERT_EQ(env->PushLocalFrame(32), JNI_OK);
    jclass program = env->FindClass("zkasigtest/BridgeProgram");
    ASSERT_NE(program, nullptr) << TakeException(env);
    jmethodID run = env->GetStaticMethodID(program, "run", "([Ljava/lang/String;)I");
    const int exitCode = env->CallStaticIntMethod(program, run, StringArray(env, {"card"}));
    EXPECT_EQ(TakeException(env), "");
    EXPECT_EQ(exitCode, 0) << "see the program's output above";
    EXPECT_EQ((*terminal_)->pinEntries, 1) << "the signature asked for the PIN once";
    env->PopLocalFrame(nullptr);
}

}  // namespace
