// For the bridge's Java tests only: the natives of zkasigtest.TestReader, which type on the pass-through
// test reader's PIN pad and take its card out through its control device while Java waits for them.
// Built as the library zkasig_test_reader and into the test program that hosts a VM; never part of quillet.
#include <jni.h>

#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/objects/synch.h"
#include "testing/kvctapi_codes.h"

namespace {

std::mutex gDeviceMutex;
std::string gDevice;

DWORD Control(DWORD code, const void* in = nullptr, DWORD inLength = 0, void* out = nullptr, DWORD outLength = 0) {
    std::string device;
    {
        std::lock_guard lock(gDeviceMutex);
        device = gDevice;
    }
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    const DWORD rc = DeviceIoControl(handle, code, const_cast<void*>(in), inLength, out, outLength, &returned, nullptr)
                         ? ERROR_SUCCESS
                         : GetLastError();
    CloseHandle(handle);
    return rc;
}

}  // namespace

extern "C" {

// A test program that hosts the VM has the library built in.
JNIEXPORT jint JNICALL JNI_OnLoad_zkasig_test_reader(JavaVM*, void*) { return JNI_VERSION_1_8; }

JNIEXPORT void JNICALL Java_zkasigtest_TestReader_use(JNIEnv* env, jclass, jstring devicePath) {
    if (devicePath == nullptr) return;
    const char* text = env->GetStringUTFChars(devicePath, nullptr);
    if (text == nullptr) return;
    {
        std::lock_guard lock(gDeviceMutex);
        gDevice = text;
    }
    env->ReleaseStringUTFChars(devicePath, text);
}

JNIEXPORT jint JNICALL Java_zkasigtest_TestReader_keys(JNIEnv* env, jclass, jstring keys) {
    if (keys == nullptr) return static_cast<jint>(ERROR_INVALID_PARAMETER);
    const char* text = env->GetStringUTFChars(keys, nullptr);
    if (text == nullptr) return static_cast<jint>(ERROR_NOT_ENOUGH_MEMORY);
    const std::string typed = text;
    env->ReleaseStringUTFChars(keys, text);
    return static_cast<jint>(Control(IOCTL_KVCTAPI_KEYS, typed.data(), static_cast<DWORD>(typed.size())));
}

JNIEXPORT jboolean JNICALL Java_zkasigtest_TestReader_entryPending(JNIEnv*, jclass) {
    unsigned char pending = 0;
    return Control(IOCTL_KVCTAPI_PENDING, nullptr, 0, &pending, 1) == ERROR_SUCCESS && pending == 1 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_zkasigtest_TestReader_remove(JNIEnv*, jclass) {
    return static_cast<jint>(Control(IOCTL_KVCTAPI_REMOVE));
}

}  // extern "C"
