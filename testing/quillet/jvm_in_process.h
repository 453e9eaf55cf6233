// For the bridge's tests: one Java VM in the test process, started through the invocation API with
// zkasig.jar and the Java test programs on its class path, and with the bridge's native methods built
// into the test program itself (System.loadLibrary("quillet") finds them there, no library file).
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace zkasig_jni_testing {

// The calling thread's JNIEnv, attached as a daemon thread; the VM is started on first use and lives
// until the process ends (a VM cannot be started twice in one process).
JNIEnv* Env();

// The pending Java exception as "class: message", cleared; "" when none is pending.
std::string TakeException(JNIEnv* env);

// A Java string array of the texts.
jobjectArray StringArray(JNIEnv* env, const std::vector<std::string>& texts);

}  // namespace zkasig_jni_testing
