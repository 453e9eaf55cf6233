// JZkaSig's native methods for the signature PIN and the CSA password: change, reset, retry counters,
// verification and the reset of the card.
#include "quillet/api/zka_sig_api.h"
#include "quillet/jni/jni_call.h"

using zkasig_jni::ErrorBytesOnly;
using zkasig_jni::JniCall;
using zkasig_jni::NativeBytes;

namespace {

// The retry counters: one byte, 0 before the call, handed over after the error bytes.
template <int (*Export)(int, unsigned char*, int*, unsigned char*)>
jint RetryCounter(JNIEnv* env, jobject self, jint cardHandle, const char* setter) {
    // The error bytes go first, so if their setter throws, the counter is not delivered. The
    // counter is set after a failed call too, so a 0 in Java means an exhausted counter only if
    // the result reports success. As an unsigned byte it arrives as 0 to 255.
    JniCall call(env, self);
    unsigned char counter = 0;
    const int result = Export(cardHandle, &counter, call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    call.SetInt(setter, counter);
    return result;
}

}  // namespace

extern "C" {

// Only the card handle goes in and only the result and error bytes come out: no PIN passes through
// Java or this layer. The other methods built on ErrorBytesOnly work the same way.
JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_changeSignaturePIN(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_change_signature_PIN>(env, self, cardHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_resetSignaturePin(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_reset_signature_PIN>(env, self, cardHandle);
}

// The setter's name has to match a Java method taking an int; otherwise the lookup leaves a
// NoSuchMethodError pending.
JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_getFbzSignaturePin(JNIEnv* env, jobject self, jint cardHandle) {
    return RetryCounter<zka_sig_get_fbz_signature_pin>(env, self, cardHandle, "setFbzSignaturePin");
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_verifyCsaPassword(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_verify_CSA_password>(env, self, cardHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_changeCSAPassword(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_change_CSA_password>(env, self, cardHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_changeAlphanumCSAPassword(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_change_alphanum_CSA_password>(env, self, cardHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_resetCSAInit(JNIEnv* env, jobject self, jint cardHandle) {
    JniCall call(env, self);
    // Zeroed beforehand, because the eight bytes are handed to Java whatever the result is.
    unsigned char rnd[8] = {};
    const int result = zka_sig_reset_CSA_init(cardHandle, rnd, call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    call.SetBytes("setRndResetCSA", rnd, sizeof rnd, sizeof rnd);
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_resetCSAPassword(JNIEnv* env, jobject self, jint cardHandle, jbyteArray data1,
                                                            jbyteArray data2) {
    JniCall call(env, self);
    NativeBytes first, second;
    // The second array is touched only if the first was copied, as no further copying may be tried
    // with an exception pending. Both copies are wiped when the method returns.
    if (!call.Bytes(data1, first) || !call.Bytes(data2, second)) return 0;
    const int result = zka_sig_reset_CSA_password(cardHandle, first.length(), first.data(), second.length(),
                                                  second.data(), call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

// Same path as the signature PIN's counter, with its own export and setter, so the two values stay
// apart in the Java object.
JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_getFbzCsaPassword(JNIEnv* env, jobject self, jint cardHandle) {
    return RetryCounter<zka_sig_get_fbz_csa_password>(env, self, cardHandle, "setFbzCsaPassword");
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_resetSignatureCard(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_reset_signature_card>(env, self, cardHandle);
}

}  // extern "C"
