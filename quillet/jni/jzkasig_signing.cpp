// JZkaSig's native methods for hashing, signing, decipher, client authentication, the card's challenge
// and the device authentication between card and terminal.
#include "quillet/api/zka_sig_api.h"
#include "quillet/jni/jni_call.h"

using zkasig_jni::JniCall;
using zkasig_jni::NativeBytes;

namespace {

// Fixed capacity for signatures. Unlike the certificate reads there is no second attempt, so an
// export that finds it too small simply has its error returned.
constexpr int kSignatureCapacity = 3072;

// Client authentication with a padding selector: the signature, then the error bytes.
jint CsAuthentication(JNIEnv* env, jobject self, jint cardHandle, jint padSelector, jbyteArray data) {
    JniCall call(env, self);
    NativeBytes input;
    if (!call.Bytes(data, input)) return 0;
    NativeBytes signature(kSignatureCapacity, kSignatureCapacity);
    // In and out: the export reads the capacity here and leaves the signature's length. SetBytes
    // then limits that to the buffer, and hands it over after an error as well.
    int length = signature.length();
    const int result = zka_sig_cs_authentication_selPad(cardHandle, padSelector, input.length(), input.data(), &length,
                                                        signature.data(), call.ErrLen(), call.ErrCode());
    call.SetBytes("setSignature", signature.data(), length, signature.length());
    call.SetErrorCode();
    return result;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_hash(JNIEnv* env, jobject self, jint cardHandle, jbyteArray hashOid,
                                                jbyteArray data, jbyteArray ihv, jbyteArray counter) {
    JniCall call(env, self);
    NativeBytes oid, input, interim, count;
    // All four arrays are required: a caller with no `ihv` to pass gives an empty array, not null.
    // A short counter is filled with zeros behind its bytes, so 01 02 becomes 01 02 00 00 00 00 00
    // 00 and not a right-aligned number.
    if (!call.Bytes(hashOid, oid) || !call.Bytes(data, input) || !call.Bytes(ihv, interim) ||
        !call.Field(counter, 8, count))
        return 0;
    unsigned char hash[64] = {};
    int length = sizeof hash;
    const int result = zka_sig_hash(cardHandle, oid.length(), oid.text(), input.length(), input.data(), interim.length(),
                                    interim.data(), count.data(), &length, hash, call.ErrLen(), call.ErrCode());
    // Only a successful call touches the Java object's hash, whereas the signature setters in this
    // file are called after errors too.
    if (result == 0) call.SetBytes("setHash", hash, length, sizeof hash);
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_digitalSignature(JNIEnv* env, jobject self, jint cardHandle,
                                                            jbyteArray sigAlgOid, jbyteArray hash) {
    JniCall call(env, self);
    NativeBytes oid, input;
    // Both inputs are copied before the export is called, so a null array means no card operation
    // is started.
    if (!call.Bytes(sigAlgOid, oid) || !call.Bytes(hash, input)) return 0;
    NativeBytes signature(kSignatureCapacity, kSignatureCapacity);
    int length = signature.length();
    const int result = zka_sig_digital_signature(cardHandle, oid.length(), oid.text(), input.length(), input.data(),
                                                 &length, signature.data(), call.ErrLen(), call.ErrCode());
    call.SetBytes("setSignature", signature.data(), length, signature.length());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_decrypt(JNIEnv* env, jobject self, jint cardHandle, jbyteArray crypt) {
    JniCall call(env, self);
    NativeBytes cryptogram;
    if (!call.Bytes(crypt, cryptogram)) return 0;
    // The plaintext buffer follows the size of the input: a cryptogram of 256 bytes gets 257. As
    // the caller decides this size, Allocate is used, which turns a lack of memory into a Java
    // OutOfMemoryError.
    const std::size_t capacity = static_cast<std::size_t>(cryptogram.length()) + 1;
    NativeBytes plaintext;
    if (!call.Allocate(capacity, capacity, plaintext)) return 0;
    int length = plaintext.length();
    const int result = zka_sig_decrypt(cardHandle, cryptogram.length(), cryptogram.data(), &length, plaintext.data(),
                                       call.ErrLen(), call.ErrCode());
    // Java receives its own copy; the native plaintext is wiped when `plaintext` goes out of
    // scope.
    call.SetBytes("setPlaintext", plaintext.data(), length, plaintext.length());
    call.SetErrorCode();
    return result;
}

// The padding-selector export with selector 5, as the plain export would call it.
JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_csAuthentication(JNIEnv* env, jobject self, jint cardHandle,
                                                            jbyteArray data) {
    return CsAuthentication(env, self, cardHandle, 5, data);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_csAuthenticationSelPad(JNIEnv* env, jobject self, jint cardHandle,
                                                                  jint padSelector, jbyteArray data) {
    // The selector is passed on unchanged, without a range check here, so judging its value is
    // left to the export.
    return CsAuthentication(env, self, cardHandle, padSelector, data);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_getChallenge(JNIEnv* env, jobject self, jint cardHandle) {
    JniCall call(env, self);
    unsigned char challenge[8] = {};
    const int result = zka_sig_get_challenge(cardHandle, challenge, call.ErrLen(), call.ErrCode());
    // The length is fixed at eight, so after a failed call Java still gets eight bytes, zero where
    // nothing was written.
    call.SetBytes("setChallenge", challenge, sizeof challenge, sizeof challenge);
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_iccIfdInit(JNIEnv* env, jobject self, jint cardHandle) {
    JniCall call(env, self);
    NativeBytes certificate(512, 512);
    int length = certificate.length();
    const int result = zka_sig_icc_ifd_init(cardHandle, &length, certificate.data(), call.ErrLen(), call.ErrCode());
    // The setter is the one readCertificate uses, so a Java object receives both results through
    // the same method.
    call.SetBytes("setCertificate", certificate.data(), length, certificate.length());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_iccAut(JNIEnv* env, jobject self, jint cardHandle, jbyteArray in1,
                                                  jbyteArray in2, jbyteArray in3) {
    JniCall call(env, self);
    NativeBytes first, second, third;
    // Only the first array travels with its length. The other two are brought to exactly 12 and 8
    // bytes, because the export gets bare pointers for them: 20 bytes in `in2` are cut to the
    // first 12.
    if (!call.Bytes(in1, first) || !call.Field(in2, 12, second) || !call.Field(in3, 8, third)) return 0;
    unsigned char rnd[8] = {};
    NativeBytes token(512, 512);
    int length = token.length();
    const int result = zka_sig_icc_aut(cardHandle, first.length(), first.data(), second.data(), third.data(), rnd,
                                       &length, token.data(), call.ErrLen(), call.ErrCode());
    // Two outputs, the token with its reported length and the eight bytes of `rnd`, come before
    // the error bytes. If one setter throws, those after it are skipped.
    call.SetBytes("setIccAutToken", token.data(), length, token.length());
    call.SetBytes("setRndIfdAut", rnd, sizeof rnd, sizeof rnd);
    call.SetErrorCode();
    return result;
}

// Gives no data back: the outcome is in the return value and the error bytes alone.
JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_ifdAut(JNIEnv* env, jobject self, jint cardHandle, jbyteArray data) {
    JniCall call(env, self);
    NativeBytes input;
    if (!call.Bytes(data, input)) return 0;
    const int result = zka_sig_ifd_aut(cardHandle, input.length(), input.data(), call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

}  // extern "C"
