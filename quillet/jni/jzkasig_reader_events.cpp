// JZkaSig's native methods for the reader's card events: the wait, and its cancel from another Java
// thread. The exports keep these outside the library's lock, so a cancel ends a wait that blocks.
#include <cstdint>

#include "quillet/api/zka_sig_api.h"
#include "quillet/jni/jni_call.h"

using zkasig_jni::JniCall;
using zkasig_jni::NativeBytes;

extern "C" {

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_waitReaderEvent(JNIEnv* env, jobject self, jstring reader, jlong timeout,
                                                           jlong event) {
    JniCall call(env, self);
    NativeBytes name;
    if (!call.Text(reader, name)) return 0;
    // The export takes 32 bits: the low ones of each long.
    int readerEvent = static_cast<int>(static_cast<std::uint32_t>(event));
    const int result = zka_sig_wait_reader_event(name.text(), static_cast<int>(static_cast<std::uint32_t>(timeout)),
                                                 &readerEvent, call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    call.SetLong("setReaderEvent", readerEvent);
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_cancelWaitReaderEvent(JNIEnv* env, jobject self, jstring reader) {
    JniCall call(env, self);
    NativeBytes name;
    if (!call.Text(reader, name)) return 0;
    const int result = zka_sig_cancel_wait_reader_event(name.text(), call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

}  // extern "C"
