// Stand-in for the CCID platform's reader library: a CReader is one reader link (serial port) to
// its reader; the reader's own requests are vendor commands to the terminal.
#include "standins/rdrcore32/rdrcore32.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standins/platformlink/reader_link.h"

using standin::Bytes;

// Turns the calls on a CReader into commands to the reader's terminal and the answers into return
// codes and caller records. Most requests go through Impl::Terminal, which checks and strips the
// status word; CtData and IfdIoControl call the link's Exchange directly because their callers get
// the raw answer. Module-store requests that carry data first fill the reader's transfer buffer
// piece by piece, then trigger the work. Card and key events run the other way, from the link's
// thread to the callbacks, guarded by callbackMutex. Commands need a successful Connect first;
// reading a module file needs CreateVirtualReaderObject instead.
struct CReader::Impl {
    std::string device;
    standin::ReaderLink link;
    std::mutex callbackMutex;
    ReaderInterruptCallback onCard = nullptr, onKey = nullptr;
    void* cardContext = nullptr;
    void* keyContext = nullptr;

    // Runs on the link's thread for keypad events and on the caller's thread for the PIN codes
    // from CtData. The callback is called with callbackMutex held, so it must not set a callback
    // itself: the mutex is not recursive and the thread would wait for itself.
    void Key(std::uint8_t code) {
        std::lock_guard guard(callbackMutex);
        if (onKey != nullptr) onKey(keyContext, code);
    }
    // A terminal command; the answer without its status word when that is 90 00.
    bool Terminal(const Bytes& command, Bytes& answer) {
        std::uint8_t source = 0;
        if (link.Exchange(1, source, command, answer) != 0 || answer.size() < 2) return false;
        const bool ok = answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
        // The status word is cut off on a refusal too, so the caller must go by the return value.
        // An answer of just 90 00 gives true and an empty answer.
        answer.resize(answer.size() - 2);
        return ok;
    }
    // Set by CreateVirtualReaderObject and kept for the object's life; CtGetModuleInfoFromFile
    // fails without it.
    bool virtualObject = false;

    // A module-store request: the parts into the reader's transfer buffer, then the request; the
    // reader's one-byte result.
    int Request(std::uint8_t request, const std::vector<std::pair<const unsigned char*, std::uint32_t>>& parts,
                bool prefixed, std::uint32_t* result) {
        Bytes buffer;
        for (const auto& [data, length] : parts) {
            // With several parts the reader needs to know where each ends, so each gets its length
            // in four bytes, low byte first: 300 becomes 2C 01 00 00.
            if (prefixed)
                for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
            buffer.insert(buffer.end(), data, data + length);
        }
        constexpr std::size_t kPiece = 240;
        std::size_t at = 0;
        // Pieces hold at most 240 bytes so that the length fits the command's single length byte.
        // 500 bytes go as 240, 240 and 20, the first with 00 in the third byte and the rest with
        // 01. The loop tests at its end, so an empty buffer still sends one empty first piece. If
        // a piece fails, the request itself is not sent.
        do {
            const std::size_t n = std::min(kPiece, buffer.size() - at);
            Bytes command(5 + n);
            command[0] = 0xFF;
            command[1] = 0xB3;
            command[2] = at == 0 ? 0x00 : 0x01;
            command[4] = static_cast<std::uint8_t>(n);
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(at), n, command.begin() + 5);
            Bytes answer;
            if (!Terminal(command, answer)) return -1;
            at += n;
        } while (at < buffer.size());
        return ResultOf({0xFF, 0xB4, request, 0x00}, result);
    }
    int ResultOf(const Bytes& command, std::uint32_t* result) {
        Bytes answer;
        // A return of 0 means just that the reader answered with exactly one byte; whether it did
        // the work is in that byte.
        if (!Terminal(command, answer) || answer.size() != 1) return -1;
        if (result != nullptr) *result = answer[0];
        return 0;
    }

    // The reader takes the display's values as bytes: contrast (6 - level) * 8, back-light
    // 48 - 8 * level; a level beyond the reader's range is refused by the reader.
    void InterfaceParameter(std::uint8_t tag, std::uint32_t level, std::uint32_t* error) {
        // Both scales run from 48 at level 0 down to 0 at level 6. Level 2 gives 32 for either
        // tag; level 7 gives -8, which fails the range test below, so no command is sent and the
        // error is 1.
        const int value = tag == 0x20 ? (6 - static_cast<int>(level)) * 8 : 48 - 8 * static_cast<int>(level);
        Bytes answer;
        const bool ok = value >= 0 && value <= 48 &&
                        Terminal({0x80, 0x60, 0x00, 0x00, 0x04, 0x7F, tag, 0x01, static_cast<std::uint8_t>(value)},
                                 answer);
        if (error != nullptr) *error = ok ? 0 : 1;
    }
};

CReader::CReader(const char* deviceName) : impl_(std::make_unique<Impl>()) {
    impl_->device = deviceName != nullptr ? deviceName : "";
}

// The link is closed, and its thread joined, before the members go. Otherwise callbackMutex and
// the callback fields, declared after the link and so destroyed before it, would vanish while an
// event could still use them.
CReader::~CReader() { impl_->link.Close(); }

int CReader::Connect() {
    Impl* impl = impl_.get();
    // The handlers look up the callback at each event, so one set or replaced after Connect takes
    // effect without reconnecting.
    auto card = [impl](bool present) {
        std::lock_guard guard(impl->callbackMutex);
        if (impl->onCard != nullptr) impl->onCard(impl->cardContext, present ? 1 : 0);
    };
    auto key = [impl](std::uint8_t code) { impl->Key(code); };
    switch (impl->link.Open(impl->device, card, key)) {
        case standin::ReaderLink::OpenResult::kOk:
            return 0;
        case standin::ReaderLink::OpenResult::kBusy:
            return kConnectRefused;
        default:
            return -1;
    }
}

signed char CReader::CtData(unsigned char* dad, unsigned char* sad, unsigned short lenc, const unsigned char* command,
                            unsigned short* lenr, unsigned char* response) {
    // A null response is accepted as long as the caller also announces no room for it.
    if (dad == nullptr || sad == nullptr || lenr == nullptr || command == nullptr || lenc == 0 ||
        (response == nullptr && *lenr > 0))
        return -1;
    // A PIN entry on the reader's keypad: its start and end are reported as the key codes 160 and 161.
    const bool pinEntry = *dad == 1 && lenc >= 2 && command[0] == 0x20 && (command[1] == 0x18 || command[1] == 0x19);
    if (pinEntry) impl_->Key(kKeyPinEntryStarts);
    std::uint8_t source = 0;
    Bytes answer;
    const int result = impl_->link.Exchange(*dad, source, Bytes(command, command + lenc), answer);
    // Reported before the result is looked at, so a PIN entry that failed or timed out still gets
    // its end code and the two codes stay paired.
    if (pinEntry) impl_->Key(kKeyPinEntryEnds);
    if (result != 0 || answer.size() > *lenr) {
        *lenr = 0;
        // An answer too long for the caller's buffer is not cut: nothing is copied, the length
        // becomes 0 and the code is -11. The link's own codes, down to -11, fit a signed char.
        return static_cast<signed char>(result != 0 ? result : -11);
    }
    std::copy(answer.begin(), answer.end(), response);
    *lenr = static_cast<unsigned short>(answer.size());
    *dad = 2;
    *sad = source;
    return 0;
}

std::uint32_t CReader::IfdIoControl(std::uint32_t code, const unsigned char* input, std::uint32_t inputLength,
                                    unsigned char* output, std::uint32_t* outputLength) {
    // outputLength carries the room in and the used length out, so the room is saved before the
    // field is zeroed. The error returns below then leave a length of 0.
    const std::uint32_t room = outputLength != nullptr ? *outputLength : 0;
    if (outputLength != nullptr) *outputLength = 0;
    if (input == nullptr && inputLength > 0) return kStatusInvalidParameter;
    std::uint32_t status = 0;
    std::uint8_t source = 0;
    Bytes answer;
    if (code == kIoctlTerminalCommand) {
        if (inputLength == 0) return kStatusNotSupported;
        // The answer keeps its status word here, and a refusal by the terminal still returns
        // status 0: the caller has to read the last two bytes of the output.
        if (impl_->link.Exchange(1, source, Bytes(input, input + inputLength), answer) != 0) return kStatusDeviceError;
    } else {
        // The reader's own escape, in the frame its terminal takes: FF 80 04 00 04, the code and the room for
        // the output (both low byte first), the input. It answers the status (low byte first) and the output.
        Bytes frame{0xFF, 0x80, 0x04, 0x00, 0x04};
        for (std::uint32_t word : {code, room})
            for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        frame.insert(frame.end(), input, input + inputLength);
        if (impl_->link.Exchange(1, source, frame, answer) != 0 || answer.size() < 4) return kStatusDeviceError;
        // Built from the highest byte down: 23 00 00 C0 becomes 0xC0000023. A non-zero status does
        // not stop the copy below, so output can come with it.
        for (int i = 3; i >= 0; --i) status = status << 8 | answer[static_cast<std::size_t>(i)];
        answer.erase(answer.begin(), answer.begin() + 4);
    }
    // The room is checked again here although the escape frame already told it to the reader,
    // because the copy below relies on it.
    if (answer.size() > room || (output == nullptr && !answer.empty())) return kStatusBufferTooSmall;
    std::copy(answer.begin(), answer.end(), output);
    *outputLength = static_cast<std::uint32_t>(answer.size());
    return status;
}

int CReader::CtListModules(std::uint32_t* count, unsigned char* records) {
    if (count == nullptr || records == nullptr) return -1;
    Bytes answer;
    if (!impl_->Terminal({0xFF, 0x80, 0x00, 0x00, 0x00}, answer)) return -1;
    // Whole records count: an answer of 200 bytes holds two of 84, and the remaining 32 are
    // dropped. A caller with room for one gets the first and is not told of the other.
    const std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(answer.size() / kModuleRecordSize));
    std::memcpy(records, answer.data(), n * kModuleRecordSize);
    *count = n;
    return 0;
}

int CReader::CtGetReaderInfo(unsigned char* record) {
    if (record == nullptr) return -1;
    std::uint32_t size = 0;
    // Copied out instead of read through a pointer, since the caller's byte buffer need not be
    // aligned for a 32-bit read. A record announcing another size is refused before the 756 bytes
    // are written.
    std::memcpy(&size, record, 4);
    if (size != kReaderInfoSize) return -1;
    Bytes answer;
    if (!impl_->Terminal({0xFF, 0x80, 0x01, 0x00, 0x00}, answer) || answer.size() != kReaderInfoSize) return -1;
    std::memcpy(record, answer.data(), kReaderInfoSize);
    return 0;
}

void CReader::CtGetModulestoreInfo(unsigned char* buffer, std::uint32_t* length) {
    if (length == nullptr) return;
    Bytes answer;
    if (buffer == nullptr || !impl_->Terminal({0xFF, 0xB1, 0x00, 0x00, 0x00}, answer)) {
        *length = 0;
        return;
    }
    // A longer answer is cut to the caller's room without a sign; a length of 0 stands for failure
    // as well as for an empty answer.
    const std::uint32_t n = std::min<std::uint32_t>(*length, static_cast<std::uint32_t>(answer.size()));
    std::memcpy(buffer, answer.data(), n);
    *length = n;
}

void CReader::CtShowAuth() {
    Bytes answer;
    impl_->Terminal({0xFF, 0x80, 0x03, 0x00, 0x00}, answer);
}

void CReader::CtSetContrast(std::uint32_t level, std::uint32_t* error) { impl_->InterfaceParameter(0x20, level, error); }

void CReader::CtSetBacklight(std::uint32_t level, std::uint32_t* error) { impl_->InterfaceParameter(0x21, level, error); }

namespace {

// The top byte is widened to unsigned before its shift, because a byte from 0x80 up would
// otherwise move into the sign bit of an int. 78 56 34 12 gives 0x12345678.
std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

int CReader::CreateVirtualReaderObject(const char* platform) {
    if (platform == nullptr || std::string(platform) != "vinta(a)") return -1;
    impl_->virtualObject = true;
    return 0;
}

int CReader::CtGetModuleInfoFromFile(const unsigned char* file, std::uint32_t length, unsigned char* info,
                                     std::uint32_t* downloadSeconds) {
    // A module file: "KVMB", id, variant, base, version, revision, kernel version and revision, heap,
    // description (17), date (12), time (7), code size, code.
    constexpr std::uint32_t kHeader = 76;
    // The size stored at offset 72 must match what follows the 76-byte header exactly, so a cut or
    // padded file is refused. The length test comes first because the later ones read inside the
    // header, and nothing is written to the record until all have passed.
    if (!impl_->virtualObject || file == nullptr || info == nullptr || length < kHeader ||
        std::memcmp(file, "KVMB", 4) != 0 || Le32(file + 72) != length - kHeader || Le32(info) != kModuleRecordSize)
        return -1;
    auto put = [info](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) info[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(4, 0xFFF);
    put(8, 0);
    for (std::size_t i = 0; i < 3; ++i) put(12 + 4 * i, Le32(file + 4 + 4 * i));  // id, variant, base
    put(24, Le32(file + 72));                                                          // code size
    // The order differs from the file's: there the code size comes last in the header, here it
    // sits at 24 between base and version, so the two runs are copied separately.
    for (std::size_t i = 0; i < 5; ++i) put(28 + 4 * i, Le32(file + 16 + 4 * i));  // version .. heap
    std::memcpy(info + 48, file + 36, 36);  // description, date, time
    // These are the last bytes of the three texts: 17 bytes from 48 end at 64, 12 from 65 end at
    // 76, 7 from 77 end at 83. Zeroing them ends each string even if the file filled its field.
    info[64] = info[76] = info[83] = 0;
    // The reader takes about 8 KB a second.
    if (downloadSeconds != nullptr) *downloadSeconds = 1 + length / 8192;
    return 0;
}

int CReader::Disonnect() {
    impl_->link.Close();
    return 0;
}

int CReader::CtSetSilentMode(bool silent, bool* previous, std::uint32_t* result) {
    if (previous != nullptr) *previous = false;
    Bytes answer;
    if (!impl_->Terminal({0xFF, 0xB5, 0x00, static_cast<std::uint8_t>(silent ? 1 : 0)}, answer)) return -1;
    // This command has no result byte, so an accepted command is reported as result 0.
    if (result != nullptr) *result = 0;
    return 0;
}

// Nothing has to be put into the transfer buffer, so this goes straight to ResultOf.
int CReader::CtDeleteALLModules(std::uint32_t* result) { return impl_->ResultOf({0xFF, 0xB2, 0x00, 0x00}, result); }

int CReader::CtKeyUpdate(const unsigned char* key, std::uint32_t keyLength, std::uint32_t* result) {
    if (key == nullptr) return -1;
    return impl_->Request(0x01, {{key, keyLength}}, false, result);
}

int CReader::CtLoadModule(const unsigned char* binary, std::uint32_t binaryLength, const unsigned char* signature,
                          std::uint32_t signatureLength, std::uint32_t* result) {
    if (binary == nullptr || signature == nullptr) return -1;
    // A binary of 1000 bytes and a signature of 128 make 1136 with their two length prefixes, sent
    // in five pieces. The single key of CtKeyUpdate goes without a prefix, as the whole buffer is
    // the key.
    return impl_->Request(0x02, {{binary, binaryLength}, {signature, signatureLength}}, true, result);
}

int CReader::CtCheckModule(const unsigned char* key, std::uint32_t keyLength, const unsigned char* binary,
                           std::uint32_t binaryLength, const unsigned char* signature, std::uint32_t signatureLength,
                           std::uint32_t* result) {
    if (key == nullptr || binary == nullptr || signature == nullptr) return -1;
    return impl_->Request(0x03, {{key, keyLength}, {binary, binaryLength}, {signature, signatureLength}}, true, result);
}

int CReader::CtGetModuleMemory(std::uint32_t* total, std::uint32_t* free) {
    Bytes answer;
    if (!impl_->Terminal({0xFF, 0x80, 0x05, 0x00, 0x00}, answer) || answer.size() != 8) return -1;
    if (total != nullptr) *total = Le32(answer.data());
    if (free != nullptr) *free = Le32(answer.data() + 4);
    return 0;
}

int CReader::CtSetModulestoreInfo(const unsigned char* record, unsigned char length) {
    if (record == nullptr || length != 12) return -1;
    Bytes command(5 + 12);
    command[0] = 0xFF;
    command[1] = 0xB1;
    command[2] = 0x01;
    command[4] = 12;
    std::copy_n(record, 12, command.begin() + 5);
    Bytes answer;
    return impl_->Terminal(command, answer) ? 0 : -1;
}

void CReader::SetChangeInterruptCallback(ReaderInterruptCallback callback, void* context) {
    // Function and context change under one lock, so an event cannot pair the new function with
    // the old context. Once this returns, the previous callback is no longer running. A null
    // callback turns the events off.
    std::lock_guard guard(impl_->callbackMutex);
    impl_->onCard = callback;
    impl_->cardContext = context;
}

void CReader::SetKeyInterruptCallback(ReaderInterruptCallback callback, void* context) {
    std::lock_guard guard(impl_->callbackMutex);
    impl_->onKey = callback;
    impl_->keyContext = context;
}
