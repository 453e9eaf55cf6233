// The C exports of the signature API: each finds its object, runs one operation and hands the result
// back by the buffer conventions. All but the reader-event wait and its cancel run under one lock, since
// a Java VM calls from any thread; no exception leaves an export, and lengths and buffers the caller
// gives are checked before anything reaches the card.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "quillet/byte_string.h"
#include "quillet/zka_sig.h"
#include "quillet/zka_sig_api.h"
#include "quillet/zka_sig_log.h"

namespace {

std::mutex gExportMutex;

// errLen and errCode from the result: the full length, at most 6 bytes. Without both, the code alone.
int Finish(const C_ZkaSigResult& result, int* errLen, unsigned char* errCode) {
    if (errLen != nullptr && errCode != nullptr) {
        const std::size_t n = result.errorBytes.size();
        std::memcpy(errCode, result.errorBytes.data(), std::min<std::size_t>(6, n));
        *errLen = static_cast<int>(n);
    }
    return result.code;
}

// The answer for a card handle no object has: errLen on entry is the capacity of errCode.
int UnknownCardHandle(int* errLen, unsigned char* errCode) {
    const C_ZkaSigResult result = zka_result::UnknownCardHandle();
    if (errLen != nullptr && errCode != nullptr) {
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
        std::lock_guard lock(gExportMutex);
        return body();
    } catch (...) {
        return Finish(zka_result::Unexpected(), errLen, errCode);
    }
}

// The same for an export that takes a card handle: an unknown one ends the call before the body.
template <typename Body>
int WithCardHandle(int cardHandle, int* errLen, unsigned char* errCode, Body body) {
    return Guarded(errLen, errCode, [&] {
        C_ZKASIG* object = C_ZKASIG::GETZKASIGBYCARDHANDLE(cardHandle);
        if (object == nullptr) return UnknownCardHandle(errLen, errCode);
        return body(*object);
    });
}

// A caller's in/out length with its buffer: a usable capacity, or none (3, 00 02).
bool UsableBuffer(const int* length, const void* buffer) {
    return length != nullptr && *length >= 0 && (buffer != nullptr || *length == 0);
}

// The general output rule: too small a buffer gets the needed length and 3, 00 01 (the card work
// stands); otherwise the output, its length and the operation's result.
C_ZkaSigResult CopyOutput(const C_ZkaSigResult& result, const ByteString& output, int* length, unsigned char* buffer) {
    if (static_cast<std::size_t>(*length) < output.size()) {
        *length = static_cast<int>(output.size());
        return zka_result::BufferTooSmall();
    }
    if (!output.empty()) std::memcpy(buffer, output.data(), output.size());
    *length = static_cast<int>(output.size());
    return result;
}

// A fixed character field: zero-filled, then at most its width of the text.
void CopyText(char* field, std::size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

extern "C" {

int zka_sig_open(int* ctHandle, char readerName[80], char apiVersion[20], char ktVersion[20], char vendor[80],
                 int* errLen, unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        if (ctHandle == nullptr || readerName == nullptr || apiVersion == nullptr || ktVersion == nullptr ||
            vendor == nullptr)
            return Finish(zka_result::WrongLength(), errLen, errCode);
        std::string name(readerName, strnlen(readerName, 80));
        std::string api, kt, vend;
        int handle = 0;
        const C_ZkaSigResult result = C_ZKASIG::OPEN(handle, name, api, kt, vend);
        *ctHandle = handle;
        CopyText(readerName, 80, name);
        CopyText(apiVersion, 20, api);
        CopyText(ktVersion, 20, kt);
        CopyText(vendor, 80, vend);
        ApiLog("C_ZKASIG OPEN - result", ResultText(result));
        return Finish(result, errLen, errCode);
    });
}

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

int zka_sig_get_info(int ctHandle, int* infoLen, char* info, int* errLen, unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        if (!UsableBuffer(infoLen, info)) return Finish(zka_result::WrongLength(), errLen, errCode);
        C_ZKASIG* object = C_ZKASIG::GETZKASIGBYCTHANDLE(ctHandle);
        const std::string text = C_ZKASIG::GETINFO(object);
        const int needed = static_cast<int>(text.size()) + 1;
        const bool fits = *infoLen >= needed;
        *infoLen = needed;
        if (!fits) return Finish(zka_result::BufferTooSmall(), errLen, errCode);
        std::memcpy(info, text.c_str(), text.size() + 1);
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
        std::uint8_t flag = 0;
        const C_ZkaSigResult result = object.CARD_ACCOUNT_CONNECTED(flag);
        *connected = flag;
        return Finish(result, errLen, errCode);
    });
}

int zka_sig_init_signature_application(int ctHandle, int* cardHandle, unsigned char efId[24],
                                       unsigned char efGdo[12], unsigned char* keyFlag, int* errLen,
                                       unsigned char* errCode) {
    return Guarded(errLen, errCode, [&] {
        if (cardHandle == nullptr || efId == nullptr || efGdo == nullptr || keyFlag == nullptr)
            return Finish(zka_result::WrongLength(), errLen, errCode);
        int handle = 0;
        ByteString id, gdo;
        std::uint8_t flag = 0;
        const C_ZkaSigResult result = C_ZKASIG::INIT_SIGNATURE_APPLICATION(ctHandle, handle, id, gdo, flag);
        if (result.code == 0) {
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

int zka_sig_get_key_info(int cardHandle, int keySel1, int keySel2, int* keyInfoLen, unsigned char* keyInfo,
                         int* errLen, unsigned char* errCode) {
    return WithCardHandle(cardHandle, errLen, errCode, [&](C_ZKASIG& object) {
        if (!UsableBuffer(keyInfoLen, keyInfo)) return Finish(zka_result::WrongLength(), errLen, errCode);
        ByteString output;
        const C_ZkaSigResult result = object.GET_KEY_INFO(static_cast<std::uint8_t>(keySel1),
                                                          static_cast<std::uint8_t>(keySel2), output);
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

}  // extern "C"
