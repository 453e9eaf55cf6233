// JZkaSig's native methods for the card's display message and its notepad.
#include "quillet/api/zka_sig_api.h"
#include "quillet/jni/jni_call.h"

using zkasig_jni::JniCall;
using zkasig_jni::NativeBytes;

extern "C" {

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_readDisplayMessage(JNIEnv* env, jobject self, jint cardHandle) {
    JniCall call(env, self);
    char message[8] = {};
    const int result = zka_sig_read_display_message(cardHandle, message, call.ErrLen(), call.ErrCode());
    // The export reports no length, so Java gets all eight bytes each time, as raw bytes without
    // any character conversion; bytes the export did not write are zero.
    call.SetBytes("setDisplayMessage", reinterpret_cast<const unsigned char*>(message), sizeof message, sizeof message);
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_changeDisplayMessage(JNIEnv* env, jobject self, jint cardHandle,
                                                                jbyteArray message) {
    JniCall call(env, self);
    NativeBytes field;
    // A message of five bytes is followed by three zeros, and one of ten loses its last two. When
    // all eight bytes are used, no terminating zero follows them.
    if (!call.Field(message, 8, field)) return 0;
    const int result = zka_sig_change_display_message(cardHandle, field.text(), call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_readNotepad(JNIEnv* env, jobject self, jint cardHandle, jint noteSel) {
    JniCall call(env, self);
    NativeBytes notepad(256, 256);
    // Capacity on entry, length of the note on return; SetBytes limits it to the 256 bytes of the
    // buffer.
    int length = notepad.length();
    const int result = zka_sig_read_notepad(cardHandle, noteSel, &length, notepad.data(), call.ErrLen(), call.ErrCode());
    call.SetBytes("setNotepad", notepad.data(), length, notepad.length());
    call.SetErrorCode();
    return result;
}

JNIEXPORT jint JNICALL Java_zkasig_JZkaSig_writeNotepad(JNIEnv* env, jobject self, jint cardHandle, jint noteSel,
                                                        jbyteArray data) {
    JniCall call(env, self);
    NativeBytes input;
    // The whole array is passed on with its own length; unlike the display message it is neither
    // cut nor padded here.
    if (!call.Bytes(data, input)) return 0;
    const int result =
        zka_sig_write_notepad(cardHandle, noteSel, input.length(), input.data(), call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

}  // extern "C"
