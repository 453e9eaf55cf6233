// One call of a JZkaSig native method: the Java arguments copied into native buffers, the error bytes of
// the export, and the setters of the calling object that receive the outputs. Keeps no state between calls.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quillet/api/zka_sig_api.h"

namespace zkasig_jni {

// A native copy of Java bytes or text. It holds one byte more than its length, so that even an empty one
// has an address, and it is wiped when released: the caller's data may be secret.
class NativeBytes {
public:
    NativeBytes() = default;
    NativeBytes(std::size_t length, std::size_t size);
    ~NativeBytes();
    NativeBytes(NativeBytes&&) noexcept = default;
    NativeBytes& operator=(NativeBytes&&) noexcept;
    NativeBytes(const NativeBytes&) = delete;
    NativeBytes& operator=(const NativeBytes&) = delete;

    unsigned char* data() { return storage_.data(); }
    const unsigned char* data() const { return storage_.data(); }
    const char* text() const { return reinterpret_cast<const char*>(storage_.data()); }
    char* text() { return reinterpret_cast<char*>(storage_.data()); }
    int length() const { return static_cast<int>(length_); }
    std::size_t size() const { return storage_.size(); }

private:
    void Wipe();

    std::vector<unsigned char> storage_ = std::vector<unsigned char>(1, 0);
    std::size_t length_ = 0;
};

// The input list of the certificate and key-agreement methods: one copy per Java array, in order.
struct NativeBlobs {
    std::vector<NativeBytes> copies;
    std::vector<ZkaSigBlob> blobs;
    unsigned count() const { return static_cast<unsigned>(blobs.size()); }
    const ZkaSigBlob* data() const { return blobs.empty() ? nullptr : blobs.data(); }
};

class JniCall {
public:
    JniCall(JNIEnv* env, jobject self) : env_(env), self_(self) {}
    JniCall(const JniCall&) = delete;
    JniCall& operator=(const JniCall&) = delete;

    // The export's errLen (6 on entry) and errCode.
    int* ErrLen() { return &errLen_; }
    unsigned char* ErrCode() { return errCode_; }
    // errLen back at 6, for a second call of the export.
    void ResetError();
    // The export said its output buffer was too small (3, 00 01).
    bool BufferTooSmall(int result) const;

    // Java arguments. Each gives false, with a NullPointerException pending in Java, for a null reference
    // (and whatever the JVM raised when it cannot copy); the method then calls no export.
    bool Bytes(jbyteArray array, NativeBytes& out);
    // A field of `width` bytes: the array's first bytes, zero-filled behind a shorter one.
    bool Field(jbyteArray array, std::size_t width, NativeBytes& out);
    // The string's modified UTF-8 text with its terminating zero, in at least `minimum` bytes.
    bool Text(jstring text, NativeBytes& out, std::size_t minimum = 0);
    bool Blobs(jobjectArray arrays, NativeBlobs& out);
    // An output buffer whose size the caller's data decides: false with an OutOfMemoryError pending when
    // there is no memory for it.
    bool Allocate(std::size_t length, std::size_t size, NativeBytes& out);
    // Raises OutOfMemoryError in Java; false.
    bool NoMemory();

    // The setters, by name and signature on the object's class. Once a Java exception is pending (a
    // missing setter, one that threw, no memory for an array), every further one is left out, so that
    // Java sees the first exception as the method's.
    void SetBytes(const char* setter, const unsigned char* data, int length, int capacity);
    void SetInt(const char* setter, int value);
    void SetLong(const char* setter, int value);
    // A text up to its terminating zero or the end of its field, each 8-bit character kept as it is.
    void SetText(const char* setter, const char* text, std::size_t width);
    void SetErrorCode();

    bool Stopped() const { return env_->ExceptionCheck() == JNI_TRUE; }

private:
    bool NullArgument();
    void CallSetter(const char* setter, const char* signature, jvalue argument);

    JNIEnv* env_;
    jobject self_;
    int errLen_ = 6;
    unsigned char errCode_[6] = {};
};

// Above this a second buffer is not tried: no output of the API comes near it.
inline constexpr int kMaxRetryCapacity = 1 << 20;

// The retry rule of the methods whose output can be larger than their first buffer: a call that says
// its buffer was too small is made once more with a buffer of the length it asked for (+ 1). `export_`
// gets the capacity in `length` and the buffer; `capacity` ends as the capacity of the call that counts.
template <typename Export>
int CallWithRetry(JniCall& call, NativeBytes& buffer, int& length, int& capacity, std::size_t spare, Export export_) {
    buffer = NativeBytes(static_cast<std::size_t>(capacity), static_cast<std::size_t>(capacity) + spare);
    length = capacity;
    int result = export_(&length, buffer.data());
    if (call.BufferTooSmall(result) && length > capacity && length <= kMaxRetryCapacity) {
        capacity = length;
        buffer = NativeBytes(static_cast<std::size_t>(capacity), static_cast<std::size_t>(capacity) + 1);
        call.ResetError();
        result = export_(&length, buffer.data());
    }
    return result;
}

// The methods that take one handle and give the error bytes alone.
template <int (*Export)(int, int*, unsigned char*)>
jint ErrorBytesOnly(JNIEnv* env, jobject self, jint handle) {
    JniCall call(env, self);
    const int result = Export(handle, call.ErrLen(), call.ErrCode());
    call.SetErrorCode();
    return result;
}

}  // namespace zkasig_jni
