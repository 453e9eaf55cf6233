#include "testing/quillet/jvm_in_process.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

// The bridge is linked into the test program: a VM takes a library whose JNI_OnLoad_<name> the process
// already holds as built in, and finds its native methods among the process's own symbols.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad_quillet(JavaVM*, void*) { return JNI_VERSION_1_8; }

namespace zkasig_jni_testing {

namespace {

JavaVM* StartVm() {
    std::string classPath = "-Djava.class.path=" ZKASIG_JAR ":" ZKASIG_TEST_PROGRAMS_JAR;
    std::string checks = "-Xcheck:jni";
    std::string heap = "-Xmx128m";
    // A crash in native code ends the test at once: no core file, and the VM's report, bounded in
    // time, goes to the temporary folder rather than the working one.
    std::string noCore = "-XX:-CreateCoredumpOnCrash";
    std::string report = "-XX:ErrorFile=" + (std::filesystem::temp_directory_path() / "quillet_jni_test_hs_err_%p.log").string();
    std::string reportBound = "-XX:ErrorLogTimeout=10";
    JavaVMOption options[] = {{classPath.data(), nullptr}, {checks.data(), nullptr}, {heap.data(), nullptr},
                              {noCore.data(), nullptr},    {report.data(), nullptr}, {reportBound.data(), nullptr}};
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = sizeof options / sizeof options[0];
    arguments.options = options;
    arguments.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &arguments) != JNI_OK)
        throw std::runtime_error("the Java VM did not start");
    return vm;
}

}  // namespace

JNIEnv* Env() {
    static JavaVM* vm = StartVm();
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
        throw std::runtime_error("no Java VM for this thread");
    return env;
}

std::string TakeException(JNIEnv* env) {
    jthrowable thrown = env->ExceptionOccurred();
    if (thrown == nullptr) return "";
    env->ExceptionClear();
    jclass type = env->GetObjectClass(thrown);
    jmethodID toString = env->GetMethodID(type, "toString", "()Ljava/lang/String;");
    auto text = static_cast<jstring>(env->CallObjectMethod(thrown, toString));
    std::string out = "(no text)";
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    } else if (text != nullptr) {
        const char* utf = env->GetStringUTFChars(text, nullptr);
        out = utf;
        env->ReleaseStringUTFChars(text, utf);
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(type);
    env->DeleteLocalRef(thrown);
    return out;
}

jobjectArray StringArray(JNIEnv* env, const std::vector<std::string>& texts) {
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        jstring text = env->NewStringUTF(texts[i].c_str());
        env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(stringClass);
    return array;
}

}  // namespace zkasig_jni_testing
