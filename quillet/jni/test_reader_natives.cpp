// For the bridge's Java tests only: the natives of zkasigtest.TestReader, which take the card out of the
// pass-through test reader through its control device while Java waits for the reader's events. Built
// as the library zkasig_test_reader and into the test program that hosts a VM; never part of quillet.
#include <jni.h>

#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/client/device_io.h"
#include "platform/client/file_api.h"
#include "platform/client/synch.h"
#include "testing/kvctapi_codes.h"

namespace {

std::mutex gDeviceMutex;
std::string gDevice;

DWORD Control(DWORD code) {
    std::string device;
    {
        std::lock_guard lock(gDeviceMutex);
        device = gDevice;
    }
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    const DWORD rc = DeviceIoControl(handle, code, nullptr, 0, nullptr, 0, &returned, nullptr) ? ERROR_SUCCESS : GetLastError();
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

JNIEXPORT jint JNICALL Java_zkasigtest_TestReader_remove(JNIEnv*, jclass) {
    return static_cast<jint>(Control(IOCTL_KVCTAPI_REMOVE));
}

}  // extern "C"
