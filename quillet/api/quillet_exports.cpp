// The C exports of the signature API: each finds its object, runs one operation and hands the result
// back by the buffer conventions. All but the reader-event wait and its cancel run under the API's lock
// (ZkaSigApiLock), since a Java VM calls from any thread; the wait takes it only to find what to watch
// and waits without it. No exception leaves an export, and lengths and buffers the caller gives are
// checked before anything reaches the card.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "quillet/api/zka_sig_api.h"
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/display/csa_password_dialog.h"
#include "quillet/kt/kt_command.h"
#include "quillet/object/zka_sig.h"
#include "quillet/pcsc/readerpick_binding.h"

namespace {

// The longest reader name a caller's text is read for.
constexpr std::size_t kMaxReaderName = 1024;

// errLen and errCode from the result: the full length, at most 6 bytes. Without both, the code alone.
int Finish(const C_ZkaSigResult& result, int* errLen, unsigned char* errCode) {
    // Here *errLen is written and not read, so the caller's errCode must have room for 6 bytes
    // whatever *errLen holds on entry.
    if (errLen != nullptr && errCode != nullptr) {
        const std::size_t n = result.errorBytes.size();
        // A result with 8 error bytes copies 6 and reports 8, so a reported length above 6 tells
        // the caller that the bytes were cut. With 2 error bytes, 2 are copied and 2 reported.
        std::memcpy(errCode, result.errorBytes.data(), std::min<std::size_t>(6, n));
        *errLen = static_cast<int>(n);
    }
    return result.code;
}

// The answer for a card handle no object has: errLen on entry is the capacity of errCode.
int UnknownCardHandle(int* errLen, unsigned char* errCode) {
    const C_ZkaSigResult result = zka_result::UnknownCardHandle();
    if (errLen != nullptr && errCode != nullptr) {
        // The clamp keeps a negative capacity from turning into a huge size in memcpy. With
        // *errLen 1 on entry one byte is copied and 2 is still reported; with 0 or less nothing is
        // copied. Unlike in Finish, the caller has to set *errLen before the call.
        const int capacity = std::clamp(*errLen, 0, 2);
        std::memcpy(errCode, result.errorBytes.data(), static_cast<std::size_t>(capacity));
        *errLen = 2;
    }
    return result.code;
}

// Runs an export's body under the lock; whatever it throws becomes 3, 03 01.
template <typename Body>
int Guarded(int* errLen, unsigned char* errCode, Body body) {
    try {
        // The lock is taken inside the try, so a failure to lock also becomes an error code
        // instead of an exception. It is held until the body has returned, so everything the body
        // writes to the caller is written under it.
        std::lock_guard lock(ZkaSigApiLock());
        return body();
    } catch (...) {
        // The lock is already released here, because unwinding destroys the guard before the
        // handler runs. Outputs the body wrote before it threw stay as they are.
        return Finish(zka_result::Unexpected(), errLen, errCode);
    }
}

// The same for an export that takes a card handle: an unknown one ends the call before the body.
template <typename Body>
int WithCardHandle(int cardHandle, int* errLen, unsigned char* errCode, Body body) {
    // Lookup and body run under one hold of the lock. The object pointer is therefore used without
    // another locked export, such as a close on a second thread, running in between. A body must
    // not keep the reference after it returns.
    return Guarded(errLen, errCode, [&] {
        C_ZKASIG* object = C_ZKASIG::GETZKASIGBYCARDHANDLE(cardHandle);
        if (object == nullptr) return UnknownCardHandle(errLen, errCode);
        return body(*object);
    });
}

// A caller's in/out length with its buffer: a usable capacity, or none (3, 00 02).
bool UsableBuffer(const int* length, const void* buffer) {
    // A null buffer is accepted with a length of 0, which lets a caller ask for the size: an
    // output of 5 bytes then comes back through CopyOutput as length 5 and the too-small result. A
    // null length pointer or a negative length is refused.
    return length != nullptr && *length >= 0 && (buffer != nullptr || *length == 0);
}

// The general output rule: too small a buffer gets the needed length and 3, 00 01 (the card work
// stands); otherwise the output, its length and the operation's result.
C_ZkaSigResult CopyOutput(const C_ZkaSigResult& result, const ByteString& output, int* length, unsigned char* buffer) {
    // The cast relies on *length not being negative, so callers run UsableBuffer first; -1 would
    // turn into a huge capacity and pass this test. With a capacity of 100 and 128 bytes of
    // output, *length becomes 128 and the buffer is left untouched.
    if (static_cast<std::size_t>(*length) < output.size()) {
        *length = static_cast<int>(output.size());
        // This replaces the operation's own result, so a code the operation gave is not seen when
        // the buffer is too small.
        return zka_result::BufferTooSmall();
    }
    // An empty output may come with a null buffer, which memcpy must not be given even for a size
    // of 0. An operation that failed without output thus sets *length to 0 and keeps its own
    // result.
    if (!output.empty()) std::memcpy(buffer, output.data(), output.size());
    *length = static_cast<int>(output.size());
    return result;
}

// A fixed character field: zero-filled, then at most its width of the text.
void CopyText(char* field, std::size_t width, const std::string& text) {
    // Text that fills the field leaves no terminating zero: 20 characters in a field of 20 end
    // without one. Whoever reads such a field has to stop at its width.
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// The caller's input bytes; none for a negative length or a missing buffer (3, 00 02).
bool InputBytes(int length, const unsigned char* data, ByteString& bytes) {
    // The sign is tested before the length is cast to an unsigned size. A length of 0 gives empty
    // bytes whether or not data is null. On false, bytes keeps what it held before.
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    return true;
}

// The caller's list of blobs; none for a bad element.
bool InputList(unsigned count, const ZkaSigBlob* blobs, std::vector<ByteString>& list) {
    // A count of 0 is a valid, empty list whatever blobs points to; an export that needs at least
    // one element has to test the count itself.
    if (count > 0 && blobs == nullptr) return false;
    // Starting from empty lets a caller run this twice on the same vector without doubling the
    // elements, as zka_sig_load_certificate does.
    list.clear();
    for (unsigned i = 0; i < count; ++i) {
        ByteString bytes;
        // One bad element fails the whole call. The elements before it remain in list, so list
        // must not be used after false.
        if (!InputBytes(blobs[i].len, blobs[i].data, bytes)) return false;
        list.push_back(std::move(bytes));
    }
    return true;
}

// A fixed output of exactly `size` bytes, else 3, 00 01.
C_ZkaSigResult CopyFixed(const C_ZkaSigResult& result, const ByteString& output, std::size_t size, unsigned char* buffer) {
    // A failed operation is passed on before its output is looked at, so the caller's buffer stays
    // unchanged and the operation's own error is not hidden behind a length error.
    if (result.code != 0) return result;
    // An output that is too long is refused as well as one that is too short: for a field of 8,
    // both 6 and 10 bytes end here. The copy below always reads exactly size bytes.
    if (output.size() != size) return zka_result::BufferTooSmall();
    std::memcpy(buffer, output.data(), size);
    return result;
}

}  // namespace

extern "C" {

// The terminal handle is what this call produces, so it runs under Guarded without any object
// lookup. readerName goes both ways: it carries the wanted name in and the name as OPEN leaves it
// out, so it must be a writable field of 80 bytes.
int zka_sig_open(int* ctHandle, char readerName[80], char apiVersion[20], char ktVersion[20], char vendor[80],
                 int* errLen, unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        if (ctHandle == nullptr || readerName == nullptr || apiVersion == nullptr || ktVersion == nullptr ||
            vendor == nullptr)
            return Finish(zka_result::WrongLength(), errLen, errCode);
        // The field may be filled to its last byte without a zero, so the length search stops at
        // 80.
        std::string name(readerName, strnlen(readerName, 80));
        std::string api, kt, vend;
        int handle = 0;
        // OPEN works on local strings and a local handle, and the caller's fields are filled from
        // them afterwards whatever the result code. On a failure the handle is the 0 set above
        // unless OPEN changed it.
        const C_ZkaSigResult result = C_ZKASIG::OPEN(handle, name, api, kt, vend);
        *ctHandle = handle;
        // All four text fields are rewritten on failure too, with zeros after the text, so nothing
        // the caller had in them survives the call.
        CopyText(readerName, 80, name);
        CopyText(apiVersion, 20, api);
        CopyText(ktVersion, 20, kt);
        CopyText(vendor, 80, vend);
        // A failure whose cause is a configuration that could not be used says so.
        const std::string problem = result.code != 0 ? C_ZkaSigConfig::Instance().Problem() : std::string();
        // The configuration problem goes only into the log line; the caller gets the result code
        // and error bytes of OPEN alone.
        ApiLog("C_ZKASIG OPEN - result", ResultText(result) + (problem.empty() ? "" : " , " + problem));
        return Finish(result, errLen, errCode);
    });
}

// As it does not go through Guarded, this export has its own try block to keep exceptions from
// crossing the C boundary.
int zka_sig_wait_reader_event(const char* readerName, int timeoutMs, int* event, int* errLen, unsigned char* errCode) {
    // Without the API's lock: the wait takes it itself while it looks up the reader, then blocks
    // without it, so that other threads open, sign, read and close meanwhile.
    try {
        if (readerName == nullptr || event == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        // The event goes in as well as out: the wait starts from the caller's value, so *event
        // must be set before the call. The local copy is written back whatever the result code; if
        // the wait throws, the caller's value stays as it was.
        int value = *event;
        // The name is read up to its first zero byte or 1024 bytes, whichever comes first. It is
        // copied into a string of its own, which lasts for the whole wait.
        const C_ZkaSigResult result =
            C_ZKASIG::wait_reader_event(std::string(readerName, strnlen(readerName, kMaxReaderName)), timeoutMs, value);
        *event = value;
        ApiLog("C_ZKASIG wait_reader_event - result", ResultText(result));
        return Finish(result, errLen, errCode);
    } catch (...) {
        return Finish(zka_result::Unexpected(), errLen, errCode);
    }
}

// This must be able to run while another thread sits in the wait, so like the wait it takes no API
// lock here and catches exceptions itself. The name is cut by the same limit as in the wait, so
// the same text gives the same reader name in both.
int zka_sig_cancel_wait_reader_event(const char* readerName, int* errLen, unsigned char* errCode) {
    try {
        if (readerName == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        const C_ZkaSigResult result =
            C_ZKASIG::cancel_wait_reader_event(std::string(readerName, strnlen(readerName, kMaxReaderName)));
        return Finish(result, errLen, errCode);
    } catch (...) {
        return Finish(zka_result::Unexpected(), errLen, errCode);
    }
}

// The terminal handle goes to CLOSE unchecked, and what happens with an unknown one is decided
// there. UnknownCardHandle is only for card handles.
int zka_sig_close(int ctHandle, int* errLen, unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        const C_ZkaSigResult result = C_ZKASIG::CLOSE(ctHandle);
        ApiLog("C_ZKASIG CLOSE - result", ResultText(result));
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_alive(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode,
                          [&](C_ZKASIG& object) { return Finish(object.ALIVE(), errLen, errCode); });
}

// The needed length counts the terminating zero, unlike the byte outputs that go through
// CopyOutput.
int zka_sig_get_info(int ctHandle, int* infoLen, char* info, int* errLen, unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        if (!UsableBuffer(infoLen, info)) return Finish(zka_result::WrongLength(), errLen, errCode);
        // An object that is not found does not end the call: the pointer goes to GETINFO as it is,
        // which supplies the text in either case.
        C_ZKASIG* object = C_ZKASIG::GETZKASIGBYCTHANDLE(ctHandle);
        const std::string text = C_ZKASIG::GETINFO(object);
        const int needed = static_cast<int>(text.size()) + 1;
        // The comparison has to come before *infoLen is overwritten with the needed length. A text
        // of 40 characters needs 41: a capacity of 40 gets 41 back and the too-small result, and
        // nothing is copied.
        const bool fits = *infoLen >= needed;
        *infoLen = needed;
        if (!fits) return Finish(zka_result::BufferTooSmall(), errLen, errCode);
        std::memcpy(info, text.c_str(), text.size() + 1);
        // Success is reported without Finish: *errLen becomes 0 even when errCode is null, and
        // errCode is not touched.
        if (errLen != nullptr) *errLen = 0;
        return 0;
    });
}

int zka_sig_card_available(int ctHandle, int* errLen, unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        const C_ZkaSigResult result = C_ZKASIG::CARD_AVAILABLE(ctHandle);
        ApiLog("C_ZKASIG CARD_AVAILABLE - result", ResultText(result));
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_card_account_connected(int cardHandle, unsigned char* connected, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (connected == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        // The flag starts at 0 and is handed over whatever the result, so after a failure
        // *connected no longer holds the caller's earlier value. It means something only together
        // with code 0.
        std::uint8_t flag = 0;
        const C_ZkaSigResult result = object.CARD_ACCOUNT_CONNECTED(flag);
        *connected = flag;
        return Finish(result, errLen, errCode);
    });
}

// This takes a terminal handle and yields the card handle that the card exports below expect, so
// it cannot use WithCardHandle.
int zka_sig_init_signature_application(int ctHandle, int* cardHandle, unsigned char efId[24],
                                       unsigned char efGdo[12], unsigned char* keyFlag, int* errLen,
                                       unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        // All four outputs are checked before the card is touched, so a missing pointer cannot
        // leave an application started whose handle the caller never receives.
        if (cardHandle == nullptr || efId == nullptr || efGdo == nullptr || keyFlag == nullptr)
            return Finish(zka_result::WrongLength(), errLen, errCode);
        int handle = 0;
        ByteString id, gdo;
        std::uint8_t flag = 0;
        const C_ZkaSigResult result = C_ZKASIG::INIT_SIGNATURE_APPLICATION(ctHandle, handle, id, gdo, flag);
        // The two data fields are written only on success, while the card handle and the key flag
        // are written in any case, as 0 unless the call set them.
        if (result.code == 0) {
            // A longer value is cut to the 24 bytes of the field. A shorter one leaves the rest of
            // the caller's field as it was, since it is not zero-filled here.
            std::memcpy(efId, id.data(), std::min<std::size_t>(24, id.size()));
            std::memcpy(efGdo, gdo.data(), std::min<std::size_t>(12, gdo.size()));
        }
        *cardHandle = handle;
        *keyFlag = flag;
        ApiLog("C_ZKASIG INIT_SIGNATURE_APPLICATION - result", ResultText(result));
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_fini_signature_application(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        const C_ZkaSigResult result = object.FINI_SIGNATURE_APPLICATION();
        ApiLog("C_ZKASIG FINI_SIGNATURE_APPLICATION - result", ResultText(result));
        return Finish(result, errLen, errCode);
    });
}

// Only the low 8 bits of each selector reach the object, so 257 selects the same as 1.
int zka_sig_get_key_info(int cardHandle, int keySel1, int keySel2, int* keyInfoLen, unsigned char* keyInfo,
                         int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(keyInfoLen, keyInfo)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString output;
        const C_ZkaSigResult result = object.GET_KEY_INFO(static_cast<std::uint8_t>(keySel1),
                                                          static_cast<std::uint8_t>(keySel2), output);
        // The copy runs for failed operations too. An operation that fails without output sets
        // *keyInfoLen to 0 and returns its own code.
        return Finish(CopyOutput(result, output, keyInfoLen, keyInfo), errLen, errCode);
    });
}

int zka_sig_get_prot_data(int cardHandle, int* protLen, unsigned char* protData, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(protLen, protData)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString output;
        const C_ZkaSigResult result = object.GET_PROTDATA(output);
        return Finish(CopyOutput(result, output, protLen, protData), errLen, errCode);
    });
}

int zka_sig_read_key_usage_counter(int cardHandle, int keySel, int* counter, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (counter == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        std::uint32_t value = 0;
        const C_ZkaSigResult result = object.READ_KEY_USAGE_COUNTER(keySel, value);
        // The counter is written only on success, so after an error the caller's value is
        // unchanged.
        if (result.code == 0) *counter = static_cast<int>(value);
        return Finish(result, errLen, errCode);
    });
}

// No PIN passes through this interface: the export has no parameter for one, and obtaining it is
// left to the object. The lock is held throughout, so other locked exports wait until the change
// has ended.
int zka_sig_change_signature_PIN(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode,
                          [&](C_ZKASIG& object) { return Finish(object.CHANGE_SIGNATURE_PIN(), errLen, errCode); });
}

int zka_sig_reset_signature_PIN(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode,
                          [&](C_ZKASIG& object) { return Finish(object.RESET_SIGNATURE_PIN(), errLen, errCode); });
}

int zka_sig_get_fbz_signature_pin(int cardHandle, unsigned char* retryCounter, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (retryCounter == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        std::uint8_t value = 0;
        const C_ZkaSigResult result = object.GET_FBZ_SIGNATURE_PIN(value);
        // On failure *retryCounter is left alone, so a 0 the caller finds there is a real counter
        // only when the call returned code 0.
        if (result.code == 0) *retryCounter = value;
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_verify_CSA_password(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode,
                          [&](C_ZKASIG& object) { return Finish(object.VERIFY_CSA_PASSWORD(), errLen, errCode); });
}

// This and the alphanumeric variant differ only in the flag given to CHANGE_CSA_PASSWORD, false
// here and true there.
int zka_sig_change_CSA_password(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode,
                          [&](C_ZKASIG& object) { return Finish(object.CHANGE_CSA_PASSWORD(false), errLen, errCode); });
}

int zka_sig_change_alphanum_CSA_password(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode,
                          [&](C_ZKASIG& object) { return Finish(object.CHANGE_CSA_PASSWORD(true), errLen, errCode); });
}

int zka_sig_reset_CSA_init(int cardHandle, unsigned char rnd[8], int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (rnd == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString challenge;
        const C_ZkaSigResult result = object.RESET_CSA_INIT(challenge);
        // A challenge that is not exactly 8 bytes long is refused, and rnd is written only when
        // the whole call succeeds.
        return Finish(CopyFixed(result, challenge, 8, rnd), errLen, errCode);
    });
}

int zka_sig_reset_CSA_password(int cardHandle, int len1, const unsigned char* data1, int len2,
                               const unsigned char* data2, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString reset, newPassword;
        // The second input is read only when the first was good. If it is the second that fails,
        // the first has already been copied, so that copy is wiped before the call returns;
        // newPassword is still empty then.
        if (!InputBytes(len1, data1, reset) || !InputBytes(len2, data2, newPassword)) {
            WipeSecret(reset);
            return Finish(zka_result::WrongLength(), errLen, errCode);
        }
        return Finish(object.RESET_CSA_PASSWORD(reset, newPassword), errLen, errCode);
    });
}

int zka_sig_get_fbz_csa_password(int cardHandle, unsigned char* retryCounter, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (retryCounter == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        std::uint8_t value = 0;
        const C_ZkaSigResult result = object.GET_FBZ_CSA_PASSWORD(value);
        if (result.code == 0) *retryCounter = value;
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_reset_signature_card(int cardHandle, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode,
                          [&](C_ZKASIG& object) { return Finish(object.RESET_SIGNATURE_CARD(), errLen, errCode); });
}

// An interim value of length 0 means the hash starts from nothing. Only with a longer one is
// counter required, and then exactly 8 bytes of it are read, so a caller without an interim value
// may pass null for both.
int zka_sig_hash(int cardHandle, int oidLen, const char* hashOid, int dataLen, const unsigned char* data, int ihvLen,
                 const unsigned char* ihv, const unsigned char counter[8], int* hashLen, unsigned char* hash,
                 int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString oid, input, interim, count;
        if (!InputBytes(oidLen, reinterpret_cast<const unsigned char*>(hashOid), oid) || !InputBytes(dataLen, data, input) ||
            !InputBytes(ihvLen, ihv, interim) || !UsableBuffer(hashLen, hash) || (ihvLen > 0 && counter == nullptr))
            return Finish(zka_result::WrongLength(), errLen, errCode);
        if (ihvLen > 0) count.assign(reinterpret_cast<const char*>(counter), 8);
        ByteString output;
        // The capacity goes to HASH in a variable of its own, which HASH may change to the length
        // it needs; *hashLen stays untouched until the outcome is known.
        int capacity = *hashLen;
        const C_ZkaSigResult result = object.HASH(oid, input, interim, count, capacity, output);
        // This catches the case where HASH itself refused the buffer and gave no output.
        // CopyOutput would set *hashLen to 0 from the empty output and lose the needed length, so
        // the length HASH left in capacity is returned instead.
        if (result.code == 3 && result.errorBytes == zka_result::BufferTooSmall().errorBytes && output.empty()) {
            *hashLen = capacity;
            return Finish(result, errLen, errCode);
        }
        return Finish(CopyOutput(result, output, hashLen, hash), errLen, errCode);
    });
}

int zka_sig_digital_signature(int cardHandle, int oidLen, const char* sigAlgOid, int hashLen, const unsigned char* hash,
                              int* sigLen, unsigned char* sig, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString oid, input;
        if (!InputBytes(oidLen, reinterpret_cast<const unsigned char*>(sigAlgOid), oid) || !InputBytes(hashLen, hash, input) ||
            !UsableBuffer(sigLen, sig))
            return Finish(zka_result::WrongLength(), errLen, errCode);
        // The capacity is compared with the key length before the card is asked to sign, because
        // CopyOutput would notice a small buffer only after a signature had been made. With a key
        // length of 256 and *sigLen 128, *sigLen becomes 256 and DIGITAL_SIGNATURE is not called.
        if (*sigLen < object.SignatureKeyLength()) {
            *sigLen = object.SignatureKeyLength();
            return Finish(zka_result::BufferTooSmall(), errLen, errCode);
        }
        ByteString signature;
        const C_ZkaSigResult result = object.DIGITAL_SIGNATURE(oid, input, signature);
        return Finish(CopyOutput(result, signature, sigLen, sig), errLen, errCode);
    });
}

int zka_sig_decrypt(int cardHandle, int cryptLen, const unsigned char* crypt, int* plainLen, unsigned char* plain,
                    int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString cryptogram, plaintext;
        // Both branches set the result instead of returning early, so refused lengths reach the
        // log line at the end as well.
        C_ZkaSigResult result;
        // Up to 256 bytes: a 2048-bit key's cryptogram goes in the extended form.
        if (!InputBytes(cryptLen, crypt, cryptogram) || !UsableBuffer(plainLen, plain) ||
            cryptogram.size() != object.DecryptionKeyLength() || cryptogram.size() > 256) {
            // The cryptogram must be exactly as long as the key: with a key length of 256, one of
            // 255 bytes ends here and the card is not asked.
            result = zka_result::WrongLength();
        } else {
            result = object.DECRYPT(cryptogram, plaintext);
            result = CopyOutput(result, plaintext, plainLen, plain);
            // The wipe comes after the copy, which still needs the plaintext, and also runs when
            // the buffer was too small. The caller then has only the needed length and must
            // decrypt again.
            WipeSecret(plaintext);
        }
        ApiLog("C_ZKASIG DECRYPT - result", ResultText(result));
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_cs_authentication_selPad(int cardHandle, int padSelector, int dataLen, const unsigned char* data,
                                     int* sigLen, unsigned char* sig, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString input;
        if (!InputBytes(dataLen, data, input) || !UsableBuffer(sigLen, sig))
            return Finish(zka_result::WrongLength(), errLen, errCode);
        // As with the digital signature, the buffer is judged before the card signs. Any failure
        // of this check also puts the authentication key length into *sigLen, so the caller can
        // repeat the call with a fitting buffer.
        const C_ZkaSigResult check = object.CHECK_LENGTHSKCHAUT(*sigLen);
        if (check.code != 0) {
            *sigLen = object.AuthenticationKeyLength();
            return Finish(check, errLen, errCode);
        }
        ByteString signature;
        const C_ZkaSigResult result = object.CS_AUTHENTICATION_SELPAD(padSelector, input, signature);
        return Finish(CopyOutput(result, signature, sigLen, sig), errLen, errCode);
    });
}

int zka_sig_cs_authentication(int cardHandle, int dataLen, const unsigned char* data, int* sigLen, unsigned char* sig,
                              int* errLen, unsigned char* errCode) {
    // This is the selPad variant with the selector fixed at 5. It takes no lock and looks up no
    // object itself, since the called export does both; locking here would take the same lock
    // twice on one thread.
    return zka_sig_cs_authentication_selPad(cardHandle, 5, dataLen, data, sigLen, sig, errLen, errCode);
}

int zka_sig_get_challenge(int cardHandle, unsigned char challenge[8], int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (challenge == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString output;
        const C_ZkaSigResult result = object.GET_CHALLENGE(output);
        // Exactly 8 bytes or an error: challenge is not written in part.
        return Finish(CopyFixed(result, output, 8, challenge), errLen, errCode);
    });
}

int zka_sig_icc_ifd_init(int cardHandle, int* certLen, unsigned char* cert, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(certLen, cert)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString certificate;
        const C_ZkaSigResult result = object.ICC_IFD_INIT(certificate);
        return Finish(CopyOutput(result, certificate, certLen, cert), errLen, errCode);
    });
}

int zka_sig_icc_aut(int cardHandle, int len1, const unsigned char* in1, const unsigned char in2[12],
                    const unsigned char in3[8], unsigned char rnd[8], int* tokenLen, unsigned char* token, int* errLen,
                    unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString certificate, keyReference, random;
        // A missing fixed-size input is given the length -1, which InputBytes refuses. Present
        // ones are read as exactly 12 and 8 bytes, so the caller's arrays must be that long.
        if (!InputBytes(len1, in1, certificate) || !InputBytes(in2 ? 12 : -1, in2, keyReference) ||
            !InputBytes(in3 ? 8 : -1, in3, random) || rnd == nullptr || !UsableBuffer(tokenLen, token))
            return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString challenge, cardToken;
        C_ZkaSigResult result = object.ICC_AUT(certificate, keyReference, random, challenge, cardToken);
        // The challenge is handed over before the token. If the token buffer is then too small,
        // rnd is already filled although the call reports an error.
        if (result.code == 0) {
            // The memcpy below reads 8 bytes, so any other length ends the call here, with rnd and
            // *tokenLen still as the caller passed them.
            if (challenge.size() != 8) return Finish(zka_result::BufferTooSmall(), errLen, errCode);
            std::memcpy(rnd, challenge.data(), 8);
        }
        return Finish(CopyOutput(result, cardToken, tokenLen, token), errLen, errCode);
    });
}

int zka_sig_ifd_aut(int cardHandle, int len, const unsigned char* data, int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString input;
        // A length of 0 is accepted and reaches IFD_AUT as empty input; only a negative length or
        // a missing buffer is refused here.
        if (!InputBytes(len, data, input)) return Finish(zka_result::WrongLength(), errLen, errCode);
        return Finish(object.IFD_AUT(input), errLen, errCode);
    });
}

int zka_sig_read_certificate(int cardHandle, int certNo, int* certLen, unsigned char* cert, int* errLen,
                             unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(certLen, cert)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString certificate;
        const C_ZkaSigResult result = object.READ_CERTIFICATE(certNo, certificate);
        // The certificate has been read from the card before its size is compared with the buffer,
        // so a caller that first asks for the length with a capacity of 0 has the card read twice.
        return Finish(CopyOutput(result, certificate, certLen, cert), errLen, errCode);
    });
}

int zka_sig_read_certificate_reference(int cardHandle, int certNo, int* refLen, unsigned char* ref, int* errLen,
                                       unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(refLen, ref)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString reference;
        const C_ZkaSigResult result = object.READ_CERTIFICATE_REFERENCE(certNo, reference);
        return Finish(CopyOutput(result, reference, refLen, ref), errLen, errCode);
    });
}

int zka_sig_load_certificate(int cardHandle, int certNo, unsigned count, const ZkaSigBlob* certs, int* errLen,
                             unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        std::vector<ByteString> commands;
        C_ZkaSigResult result;
        std::size_t total = 0;
        // The first pass builds the list only to add up its bytes; the condition below builds it
        // again and refuses a bad one. Two blobs of 5000 bytes make a total of 10000, which is
        // over the limit, so nothing is sent.
        if (InputList(count, certs, commands))
            for (const ByteString& command : commands) total += command.size();
        // The terminal's count byte would wrap past 255 commands, and it takes no more than 8192 bytes.
        if (!InputList(count, certs, commands) || count > 255 || total > kKtMaxCommandData) {
            result = zka_result::WrongLength();
        } else {
            // A count of 0 passes the test above and arrives here as an empty list. Only the low 8
            // bits of certNo are passed on.
            result = object.LOAD_CERTIFICATE(static_cast<std::uint8_t>(certNo), commands);
        }
        // The dialog is shown for each failure code, including lengths refused before the card was
        // asked. It is called with the API lock still held, so other locked exports wait until it
        // returns.
        if (result.code != 0) readerpick_binding::ShowLoadCertErrDlg();
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_load_certificate_reference(int cardHandle, int certNo, int refLen, const unsigned char* ref, int* errLen,
                                       unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString command;
        if (!InputBytes(refLen, ref, command)) return Finish(zka_result::WrongLength(), errLen, errCode);
        // The reference goes on as one command, with no limit on its length here; certNo is
        // reduced to its low 8 bits as in zka_sig_load_certificate.
        return Finish(object.LOAD_CERTIFICATE_REFERENCE(static_cast<std::uint8_t>(certNo), command), errLen, errCode);
    });
}

int zka_sig_read_public_key(int cardHandle, int keySel, int* keyLen, unsigned char* key, int* errLen,
                            unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(keyLen, key)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString output;
        const C_ZkaSigResult result = object.READ_PUBLIC_KEY(keySel, output);
        return Finish(CopyOutput(result, output, keyLen, key), errLen, errCode);
    });
}

// Each entry of in is one command, and out must have room for one entry fewer: with a count of 3,
// only out[0] and out[1] may be written.
int zka_sig_read_public_key_ka(int cardHandle, unsigned count, const ZkaSigBlob* in, ZkaSigKeyBuf* out, int* errLen,
                               unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        std::vector<ByteString> commands, answers;
        // out holds count - 1 buffers: a count of 0 would write before it.
        if (count == 0 || out == nullptr || !InputList(count, in, commands))
            return Finish(zka_result::WrongLength(), errLen, errCode);
        C_ZkaSigResult result = object.READ_PUBLIC_KEY_KA(commands, answers);
        // Writing i + 1 < count keeps the index inside the count - 1 buffers, and answers beyond
        // that are dropped. The loop does not look at the result code, so answers collected before
        // a failure are handed over too.
        for (std::size_t i = 0; i < answers.size() && i + 1 < count; ++i) {
            // The length is set before the size test, so for an answer that does not fit the
            // caller still learns how long it is.
            out[i].len = static_cast<int>(answers[i].size());
            if (answers[i].size() > sizeof out[i].data) {
                result = zka_result::BufferTooSmall();
                // Copying stops at the first answer that does not fit. Earlier buffers are
                // complete, this one has only its length, and later ones keep what the caller had
                // in them.
                break;
            }
            std::memcpy(out[i].data, answers[i].data(), answers[i].size());
        }
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_write_public_key_ka(int cardHandle, unsigned count, const ZkaSigBlob* keys, int* errLen,
                                unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        std::vector<ByteString> commands;
        // At least one command is required here, unlike in zka_sig_load_certificate, where an
        // empty list goes on to the object.
        if (count == 0 || !InputList(count, keys, commands)) return Finish(zka_result::WrongLength(), errLen, errCode);
        return Finish(object.WRITE_PUBLIC_KEY_KA(commands), errLen, errCode);
    });
}

int zka_sig_read_display_message(int cardHandle, char message[8], int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (message == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString output;
        C_ZkaSigResult result = object.READ_DISPLAY_MESSAGE(output);
        // The copy does not depend on the result code. The field gets no terminating zero, so the
        // caller has to treat it as 8 fixed characters.
        std::memcpy(message, output.data(), std::min<std::size_t>(8, output.size()));
        // An output of more than 8 bytes leaves its first 8 in the field, but the call reports the
        // too-small result in place of the operation's own.
        if (output.size() > 8) {
            result = zka_result::BufferTooSmall();
        } else {
            // From the first zero byte on, blanks.
            const std::size_t end = strnlen(message, std::min<std::size_t>(8, output.size()));
            // The search for the zero stops at the bytes just copied, so old content of the field
            // is not taken for text. An output of 5 characters is followed by 3 blanks; with a
            // zero as its third byte, 2 characters stay and 6 blanks follow. An empty output gives
            // 8 blanks.
            std::memset(message + end, ' ', 8 - end);
        }
        return Finish(result, errLen, errCode);
    });
}

// The lookup is done by hand instead of through WithCardHandle because the padding comes first:
// the caller's field is changed even when the card handle turns out to be unknown. For that reason
// message must be writable.
int zka_sig_change_display_message(int cardHandle, char message[8], int* errLen, unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        if (message == nullptr) return Finish(zka_result::WrongLength(), errLen, errCode);
        // The caller's own field is padded with blanks from its first zero byte on.
        const std::size_t end = strnlen(message, 8);
        // A field holding HI and a zero becomes HI and 6 blanks, whatever followed the zero. With
        // 8 characters and no zero, end is 8 and nothing is changed.
        std::memset(message + end, ' ', 8 - end);
        C_ZKASIG* object = C_ZKASIG::GETZKASIGBYCARDHANDLE(cardHandle);
        if (object == nullptr) return UnknownCardHandle(errLen, errCode);
        // After the padding the field has no zero before its end, so the object is given 8 bytes
        // in every case.
        return Finish(object->CHANGE_DISPLAY_MESSAGE(ByteString(message, 8)), errLen, errCode);
    });
}

int zka_sig_read_notepad(int cardHandle, int noteSel, int* len, unsigned char* data, int* errLen,
                         unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(len, data)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString output;
        const C_ZkaSigResult result = object.READ_NOTEPAD(static_cast<std::uint8_t>(noteSel), output);
        // The outcome of the copy is kept in a variable so that the local output can be wiped
        // before returning; wiping it earlier would destroy what is to be copied.
        const C_ZkaSigResult copied = CopyOutput(result, output, len, data);
        WipeSecret(output);
        return Finish(copied, errLen, errCode);
    });
}

int zka_sig_write_notepad(int cardHandle, int noteSel, int len, const unsigned char* data, int* errLen,
                          unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        ByteString input;
        if (!InputBytes(len, data, input)) return Finish(zka_result::WrongLength(), errLen, errCode);
        const C_ZkaSigResult result = object.WRITE_NOTEPAD(static_cast<std::uint8_t>(noteSel), input);
        // The local copy is wiped once the card has been served, whether or not the write
        // succeeded, which is why the result is held until after this step. The caller's own
        // buffer is not changed.
        WipeSecret(input);
        return Finish(result, errLen, errCode);
    });
}

}  // extern "C"
