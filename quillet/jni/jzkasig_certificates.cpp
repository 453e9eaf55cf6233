// JZkaSig's native methods for certificates and keys: reading and loading certificates and their
// references, public keys, the key-agreement commands and the key usage counter.
#include <algorithm>
#include <new>
#include <vector>

#include "quillet/api/zka_sig_api.h"
#include "quillet/jni/jni_call.h"

using zkasig_jni::CallWithRetry;
using zkasig_jni::JniCall;
using zkasig_jni::NativeBlobs;
using zkasig_jni::NativeBytes;

namespace {

// Size of the first attempt only. If the export reports its buffer as too small and asks for 4000
// bytes, CallWithRetry makes the second call with a capacity of 4000.
constexpr int kCertificateCapacity = 3072;

// The reads that retry once with a larger buffer: the output, then the error bytes.
template <int (*Export)(int, int, int*, unsigned char*, int*, unsigned char*)>
jint ReadWithRetry(JNIEnv* env, jobject self, jint cardHandle, jint selector, const char* setter) {
    JniCall call(env, self);
    NativeBytes output;
    int length = 0, capacity = kCertificateCapacity;
    // The lambda may run twice and uses the same error fields both times, which is why
    // CallWithRetry resets them in between. Afterwards `output`, `length` and `capacity` all
    // describe the last attempt.
    const int result = CallWithRetry(call, output, length, capacity, 0, [&](int* outLen, unsigned char* buffer) {
        return Export(cardHandle, selector, outLen, buffer, call.ErrLen(), call.ErrCode());
    });
    // Called whatever the result is, with the length the export left. If that length is over the
    // retry limit, no second call was made and `capacity` is still 3072, so SetBytes cuts the
    // array there.
    call.SetBytes(setter, output.data(), length, capacity);
    call.SetErrorCode();
    return result;
}

}  // namespace

extern "C" {

// The export is a template argument, so this method and the next two differ only in the export,
// the meaning of the selector and the setter that receives the output.
JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_readCertificate(JNIEnv* env, jobject self, jint cardHandle, jint certNo) {
    return ReadWithRetry<zka_sig_read_certificate>(env, self, cardHandle, certNo, "setCertificate");
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_readCertificateReference(JNIEnv* env, jobject self, jint cardHandle,
                                                                    jint certNo) {
    return ReadWithRetry<zka_sig_read_certificate_reference>(env, self, cardHandle, certNo, "setCertificateReference");
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_readPublicKey(JNIEnv* env, jobject self, jint cardHandle, jint keySel) {
    return ReadWithRetry<zka_sig_read_public_key>(env, self, cardHandle, keySel, "setKeydata");
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_loadCertificate(JNIEnv* env, jobject self, jint cardHandle, jint certNo,
                                                           jobjectArray certs) {
    JniCall call(env, self);
    NativeBlobs list;
    // A null array or a null element ends the method here. Java does not see the 0, because the
    // pending exception is thrown as soon as the native method returns. An empty array passes and
    // reaches the export as count 0 with a null list.
    if (!call.Blobs(certs, list)) return 0;
    const int result =
        zka_sig_load_certificate(cardHandle, certNo, list.count(), list.data(), call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_loadCertificateReference(JNIEnv* env, jobject self, jint cardHandle,
                                                                    jint certNo, jbyteArray ref) {
    JniCall call(env, self);
    NativeBytes reference;
    // An empty array is accepted and goes on as length 0 with a valid address, since Bytes
    // allocates one byte more than it copies.
    if (!call.Bytes(ref, reference)) return 0;
    const int result = zka_sig_load_certificate_reference(cardHandle, certNo, reference.length(), reference.data(),
                                                          call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_readPublicKeyKA(JNIEnv* env, jobject self, jint cardHandle,
                                                           jobjectArray in) {
    JniCall call(env, self);
    NativeBlobs list;
    if (!call.Blobs(in, list)) return 0;
    // One answer buffer per command but the last; an empty list goes as count 0 with no buffers, which the
    // export refuses before any card traffic. A length of -1 marks a buffer the export left alone.
    const std::size_t answers = list.count() > 0 ? list.count() - 1 : 0;
    std::vector<ZkaSigKeyBuf> out;
    try {
        // At least one entry, so that a single command, which has no answer, still comes with a
        // non-null buffer pointer.
        out.resize(std::max<std::size_t>(answers, 1));
    } catch (const std::bad_alloc&) {
        return call.NoMemory();
    }
    for (ZkaSigKeyBuf& entry : out) entry.len = -1;
    const int result = zka_sig_read_public_key_ka(cardHandle, list.count(), list.data(),
                                                  list.count() > 0 ? out.data() : nullptr, call.ErrLen(), call.ErrCode());
    // Answers are handed over on success only; after a failure Java gets just the error bytes.
    if (result == 0) {
        int handedOver = 0;
        for (std::size_t i = 0; i < answers; ++i) {
            if (out[i].len < 0) continue;
            const int length = std::min(out[i].len, static_cast<int>(sizeof out[i].data));
            // The setter is chosen by the number of answers already delivered, not by the index.
            // With lengths -1, 65 and 65, entry 0 is skipped, entry 1 goes to setSecuredKeyData
            // and entry 2 to appendSecuredKeyData. A length of 0 counts as an answer and arrives
            // as an empty array.
            call.SetBytes(handedOver++ == 0 ? "setSecuredKeyData" : "appendSecuredKeyData", out[i].data, length, length);
        }
    }
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_writePublicKeyKA(JNIEnv* env, jobject self, jint cardHandle,
                                                            jobjectArray keys) {
    JniCall call(env, self);
    NativeBlobs list;
    // The copies in `list` must outlive the export call, because the blobs passed to it only point
    // into them.
    if (!call.Blobs(keys, list)) return 0;
    const int result =
        zka_sig_write_public_key_ka(cardHandle, list.count(), list.data(), call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_readKeyUsageCounter(JNIEnv* env, jobject self, jint cardHandle,
                                                               jint keySel) {
    JniCall call(env, self);
    int counter = 0;
    const int result = zka_sig_read_key_usage_counter(cardHandle, keySel, &counter, call.ErrLen(), call.ErrCode());
    // Handed over even after an error, then as 0 unless the export wrote something. The setter
    // takes a Java long, so the int is widened with its sign.
    call.SetLong("setKeyUsageCounter", counter);
    call.SetErrorCode();
    return result;
}

}  // extern "C"
