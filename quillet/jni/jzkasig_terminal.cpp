// JZkaSig's native methods for the card terminal and the application on its card: open, close, alive,
// info, card state, init, fini, key information and protocol data.
#include <cstring>

#include "quillet/api/zka_sig_api.h"
#include "quillet/jni/jni_call.h"

using zkasig_jni::CallWithRetry;
using zkasig_jni::ErrorBytesOnly;
using zkasig_jni::JniCall;
using zkasig_jni::NativeBytes;

extern "C" {

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_open(JNIEnv* env, jobject self, jstring readerName) {
    JniCall call(env, self);
    NativeBytes name;
    // A null name ends the call here with a NullPointerException pending, so no setter runs and
    // the 0 never reaches the Java caller as a result.
    if (!call.Text(readerName, name, 80)) return 0;
    int ctHandle = 0;
    char apiVersion[20] = {}, ktVersion[20] = {}, vendor[80] = {};
    // The name goes in and comes back: given an empty one, Java gets the name of the configured
    // reader. The setters below run whatever the result is, so the caller has to look at the
    // returned code before it uses the handle.
    const int result = zka_sig_open(&ctHandle, name.text(), apiVersion, ktVersion, vendor, call.ErrLen(), call.ErrCode());
    call.SetInt("setCardReader", ctHandle);
    call.SetText("setReaderName", name.text(), 80);
    call.SetText("setApiVersion", apiVersion, sizeof apiVersion);
    call.SetText("setReaderVersion", ktVersion, sizeof ktVersion);
    call.SetText("setVendorString", vendor, sizeof vendor);
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_close(JNIEnv* env, jobject self, jint ctHandle) {
    // ErrorBytesOnly takes the exported function as a template argument; it suits exports whose
    // only output besides the result is the error bytes.
    return ErrorBytesOnly<zka_sig_close>(env, self, ctHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_alive(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_alive>(env, self, cardHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_getInfo(JNIEnv* env, jobject self, jint ctHandle) {
    JniCall call(env, self);
    NativeBytes info;
    int length = 0, capacity = 1024;
    // The call may be made twice, the second time with a larger buffer, so the lambda must use the
    // length and buffer it is passed and not info itself. The 1 asks for the extra byte that the
    // terminating zero needs.
    const int result = CallWithRetry(call, info, length, capacity, 1, [&](int* infoLen, unsigned char* buffer) {
        return zka_sig_get_info(ctHandle, infoLen, reinterpret_cast<char*>(buffer), call.ErrLen(), call.ErrCode());
    });
    // The buffer holds one byte more than the capacity the export was given.
    info.data()[length >= 0 && length <= capacity ? length : capacity] = 0;
    call.SetErrorCode();
    // Here the error bytes are set before the value, the reverse of open and init; the test checks
    // for this order.
    call.SetText("setInfo", info.text(), static_cast<std::size_t>(capacity));
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_cardAvailable(JNIEnv* env, jobject self, jint ctHandle) {
    return ErrorBytesOnly<zka_sig_card_available>(env, self, ctHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_cardAccountConnected(JNIEnv* env, jobject self, jint cardHandle) {
    JniCall call(env, self);
    // Starts at 0, which is what Java is told when the export fails without writing it.
    unsigned char connected = 0;
    const int result = zka_sig_card_account_connected(cardHandle, &connected, call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    call.SetInt("setAccountConnected", connected);
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_init(JNIEnv* env, jobject self, jint ctHandle) {
    JniCall call(env, self);
    int cardHandle = 0;
    unsigned char efId[24] = {}, efGdo[12] = {}, keyFlag = 0;
    const int result =
        zka_sig_init_signature_application(ctHandle, &cardHandle, efId, efGdo, &keyFlag, call.ErrLen(), call.ErrCode());
    // The handle goes to Java first and the error bytes last. Both card fields are handed over at
    // full size, 24 and 12 bytes, also after a failure.
    call.SetInt("setCard", cardHandle);
    call.SetBytes("setEfId", efId, sizeof efId, sizeof efId);
    call.SetBytes("setEfGdo", efGdo, sizeof efGdo, sizeof efGdo);
    call.SetInt("setKeyFlag", keyFlag);
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_fini(JNIEnv* env, jobject self, jint cardHandle) {
    return ErrorBytesOnly<zka_sig_fini_signature_application>(env, self, cardHandle);
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_getKeyInfo(JNIEnv* env, jobject self, jint cardHandle, jint keySel1,
                                                      jint keySel2) {
    JniCall call(env, self);
    // One fixed buffer and no retry: length tells the export the 3072 bytes available and then
    // holds what it reports back, while keyInfo.length() remains the bound for the setter.
    NativeBytes keyInfo(3072, 3072);
    int length = keyInfo.length();
    const int result =
        zka_sig_get_key_info(cardHandle, keySel1, keySel2, &length, keyInfo.data(), call.ErrLen(), call.ErrCode());
    call.SetBytes("setKeyInfo", keyInfo.data(), length, keyInfo.length());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_getProtData(JNIEnv* env, jobject self, jint cardHandle) {
    JniCall call(env, self);
    NativeBytes protData;
    int length = 0, capacity = 1024;
    // The data is binary and its length is passed on with it, so no extra byte for a terminator is
    // asked for, unlike in getInfo.
    const int result = CallWithRetry(call, protData, length, capacity, 0, [&](int* protLen, unsigned char* buffer) {
        return zka_sig_get_prot_data(cardHandle, protLen, buffer, call.ErrLen(), call.ErrCode());
    });
    call.SetBytes("setProtData", protData.data(), length, capacity);
    call.SetErrorCode();
    return result;
}

}  // extern "C"
