/*
 * Carries data over the JNI boundary for one native method: Java arrays and strings are copied
 * into NativeBytes, and results return through setters found by name on the calling object. An
 * argument reader that fails returns false with a Java exception pending, so that the method can
 * return at once. Each setter wraps its value in a jvalue for CallSetter, which does nothing while
 * an exception is pending. The export writes its error bytes through pointers into the JniCall, so
 * SetErrorCode belongs after the export.
 */
#include "quillet/jni/jni_call.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zkasig_jni {

// `length` is only recorded, while `size` decides the storage: (5, 6) gives six zero bytes and a
// length() of 5.
NativeBytes::NativeBytes(std::size_t length, std::size_t size)
    : storage_(std::max<std::size_t>(size, 1), 0), length_(length) {}

NativeBytes::~NativeBytes() { Wipe(); }

// The old bytes are wiped before their storage is given up, and the source gets one zero byte back
// so that its data() still has an address.
NativeBytes& NativeBytes::operator=(NativeBytes&& other) noexcept {
    if (this != &other) {
        Wipe();
        storage_ = std::move(other.storage_);
        length_ = other.length_;
        other.storage_.assign(1, 0);
        other.length_ = 0;
    }
    return *this;
}

void NativeBytes::Wipe() {
    // Without volatile the compiler could drop these writes, since the memory is freed right after
    // them.
    volatile unsigned char* bytes = storage_.data();
    for (std::size_t i = 0; i < storage_.size(); ++i) bytes[i] = 0;
}

void JniCall::ResetError() {
    errLen_ = 6;
    std::memset(errCode_, 0, sizeof errCode_);
}

// Reads what the last call of the export left, so it has to be asked before ResetError clears it.
bool JniCall::BufferTooSmall(int result) const {
    return result == 3 && errLen_ == 2 && errCode_[0] == 0x00 && errCode_[1] == 0x01;
}

bool JniCall::NullArgument() {
    jclass npe = env_->FindClass("java/lang/NullPointerException");
    if (npe != nullptr) {
        env_->ThrowNew(npe, "JZkaSig: null argument");
        env_->DeleteLocalRef(npe);
    }
    return false;
}

bool JniCall::NoMemory() {
    jclass error = env_->FindClass("java/lang/OutOfMemoryError");
    if (error != nullptr) {
        env_->ThrowNew(error, "JZkaSig: no memory for a native copy");
        env_->DeleteLocalRef(error);
    }
    return false;
}

// The exception must not leave through the JNI frame; when it is thrown the assignment has not run
// and `out` is unchanged.
bool JniCall::Allocate(std::size_t length, std::size_t size, NativeBytes& out) {
    try {
        out = NativeBytes(length, size);
        return true;
    } catch (const std::bad_alloc&) {
        return NoMemory();
    }
}

bool JniCall::Bytes(jbyteArray array, NativeBytes& out) {
    if (array == nullptr) return NullArgument();
    const auto length = static_cast<std::size_t>(env_->GetArrayLength(array));
    NativeBytes copy;
    // The extra byte stays zero, so text() of the copy is terminated: three Java bytes take four
    // here, with length() 3.
    if (!Allocate(length, length + 1, copy)) return false;
    env_->GetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<jbyte*>(copy.data()));
    if (Stopped()) return false;
    out = std::move(copy);
    return true;
}

bool JniCall::Field(jbyteArray array, std::size_t width, NativeBytes& out) {
    if (array == nullptr) return NullArgument();
    const jsize taken = std::min<jsize>(env_->GetArrayLength(array), static_cast<jsize>(width));
    // No spare byte here: with width 8, five Java bytes are followed by three zeros, and length()
    // is 8 in either case.
    NativeBytes field(width, width);
    env_->GetByteArrayRegion(array, 0, taken, reinterpret_cast<jbyte*>(field.data()));
    if (Stopped()) return false;
    out = std::move(field);
    return true;
}

bool JniCall::Text(jstring text, NativeBytes& out, std::size_t minimum) {
    if (text == nullptr) return NullArgument();
    const char* utf = env_->GetStringUTFChars(text, nullptr);
    if (utf == nullptr) return false;  // OutOfMemoryError pending
    const std::size_t length = std::strlen(utf);
    NativeBytes copy;
    const bool copied = Allocate(length, std::max(length + 1, minimum), copy);
    if (copied) std::memcpy(copy.data(), utf, length);
    // Needed on the failure path too; JNI allows this release while an exception is pending.
    env_->ReleaseStringUTFChars(text, utf);
    if (copied) out = std::move(copy);
    return copied;
}

bool JniCall::Blobs(jobjectArray arrays, NativeBlobs& out) {
    if (arrays == nullptr) return NullArgument();
    const jsize count = env_->GetArrayLength(arrays);
    NativeBlobs list;
    try {
        list.copies.reserve(static_cast<std::size_t>(count));
        list.blobs.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return NoMemory();
    }
    for (jsize i = 0; i < count; ++i) {
        auto element = static_cast<jbyteArray>(env_->GetObjectArrayElement(arrays, i));
        if (Stopped()) return false;
        NativeBytes copy;
        const bool copied = Bytes(element, copy);
        // Local references would otherwise pile up until the native method returns, one per
        // element.
        if (element != nullptr) env_->DeleteLocalRef(element);
        if (!copied) return false;
        list.copies.push_back(std::move(copy));
    }
    // The blobs point into the copies' heap storage, which stays in place when the list is moved,
    // so they are valid as long as `out` keeps its copies.
    for (const NativeBytes& copy : list.copies) list.blobs.push_back({copy.length(), copy.data()});
    out = std::move(list);
    return true;
}

void JniCall::CallSetter(const char* setter, const char* signature, jvalue argument) {
    if (Stopped()) return;
    jclass type = env_->GetObjectClass(self_);
    jmethodID method = env_->GetMethodID(type, setter, signature);
    env_->DeleteLocalRef(type);
    if (method == nullptr) return;  // NoSuchMethodError pending
    env_->CallVoidMethodA(self_, method, &argument);
}

void JniCall::SetBytes(const char* setter, const unsigned char* data, int length, int capacity) {
    if (Stopped()) return;
    // With capacity 256, a length of 300 becomes 256 and -1 becomes 0, so nothing behind the
    // buffer is read.
    const jsize n = std::clamp(length, 0, std::max(capacity, 0));
    jbyteArray array = env_->NewByteArray(n);
    if (array == nullptr) return;
    env_->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte*>(data));
    jvalue argument;
    argument.l = array;
    CallSetter(setter, "([B)V", argument);
    env_->DeleteLocalRef(array);
}

void JniCall::SetInt(const char* setter, int value) {
    jvalue argument;
    argument.i = value;
    CallSetter(setter, "(I)V", argument);
}

void JniCall::SetLong(const char* setter, int value) {
    jvalue argument;
    argument.j = static_cast<jlong>(value);
    CallSetter(setter, "(J)V", argument);
}

void JniCall::SetText(const char* setter, const char* text, std::size_t width) {
    if (Stopped()) return;
    const std::size_t length = text == nullptr ? 0 : strnlen(text, width);
    // ISO-8859-1, as the system's texts are: every byte one character, so nothing is lost or refused.
    std::vector<jchar> characters(length);
    // Through unsigned char, byte E4 becomes character 00E4; a signed char would be extended to
    // FFE4.
    for (std::size_t i = 0; i < length; ++i) characters[i] = static_cast<unsigned char>(text[i]);
    jstring string = env_->NewString(characters.data(), static_cast<jsize>(length));
    if (string == nullptr) return;
    jvalue argument;
    argument.l = string;
    CallSetter(setter, "(Ljava/lang/String;)V", argument);
    env_->DeleteLocalRef(string);
}

void JniCall::SetErrorCode() { SetBytes("setErrorCode", errCode_, errLen_, 6); }

}  // namespace zkasig_jni
