// Stand-in for the CCID platform's reader library: a CReader is one reader link (serial port) to
// its reader; the reader's own requests are vendor commands to the terminal.
#include "standins/rdrcore32/rdrcore32.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "standins/platformlink/reader_link.h"

using standin::Bytes;

struct CReader::Impl {
    std::string device;
    standin::ReaderLink link;
    std::mutex callbackMutex;
    ReaderInterruptCallback onCard = nullptr, onKey = nullptr;
    void* cardContext = nullptr;
    void* keyContext = nullptr;

    void Key(std::uint8_t code) {
        std::lock_guard guard(callbackMutex);
        if (onKey != nullptr) onKey(keyContext, code);
    }
    // A terminal command; the answer without its status word when that is 90 00.
    bool Terminal(const Bytes& command, Bytes& answer) {
        std::uint8_t source = 0;
        if (link.Exchange(1, source, command, answer) != 0 || answer.size() < 2) return false;
        const bool ok = answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
        answer.resize(answer.size() - 2);
        return ok;
    }
    // The reader takes the display's values as bytes: contrast (6 - level) * 8, back-light
    // 48 - 8 * level; a level beyond the reader's range is refused by the reader.
    void InterfaceParameter(std::uint8_t tag, std::uint32_t level, std::uint32_t* error) {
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

CReader::~CReader() { impl_->link.Close(); }

int CReader::Connect() {
    Impl* impl = impl_.get();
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
    if (dad == nullptr || sad == nullptr || lenr == nullptr || command == nullptr || lenc == 0 ||
        (response == nullptr && *lenr > 0))
        return -1;
    // A PIN entry on the reader's keypad: its start and end are reported as the key codes 160 and 161.
    const bool pinEntry = *dad == 1 && lenc >= 2 && command[0] == 0x20 && (command[1] == 0x18 || command[1] == 0x19);
    if (pinEntry) impl_->Key(kKeyPinEntryStarts);
    std::uint8_t source = 0;
    Bytes answer;
    const int result = impl_->link.Exchange(*dad, source, Bytes(command, command + lenc), answer);
    if (pinEntry) impl_->Key(kKeyPinEntryEnds);
    if (result != 0 || answer.size() > *lenr) {
        *lenr = 0;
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
    const std::uint32_t room = outputLength != nullptr ? *outputLength : 0;
    if (outputLength != nullptr) *outputLength = 0;
    if (code != kIoctlTerminalCommand || input == nullptr || inputLength == 0) return kStatusNotSupported;
    std::uint8_t source = 0;
    Bytes answer;
    if (impl_->link.Exchange(1, source, Bytes(input, input + inputLength), answer) != 0) return 0xC0000001;
    if (answer.size() > room || (output == nullptr && !answer.empty())) return 0xC0000023;  // buffer too small
    std::copy(answer.begin(), answer.end(), output);
    *outputLength = static_cast<std::uint32_t>(answer.size());
    return 0;
}

int CReader::CtListModules(std::uint32_t* count, unsigned char* records) {
    if (count == nullptr || records == nullptr) return -1;
    Bytes answer;
    if (!impl_->Terminal({0xFF, 0x80, 0x00, 0x00, 0x00}, answer)) return -1;
    const std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(answer.size() / kModuleRecordSize));
    std::memcpy(records, answer.data(), n * kModuleRecordSize);
    *count = n;
    return 0;
}

int CReader::CtGetReaderInfo(unsigned char* record) {
    if (record == nullptr) return -1;
    std::uint32_t size = 0;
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

void CReader::SetChangeInterruptCallback(ReaderInterruptCallback callback, void* context) {
    std::lock_guard guard(impl_->callbackMutex);
    impl_->onCard = callback;
    impl_->cardContext = context;
}

void CReader::SetKeyInterruptCallback(ReaderInterruptCallback callback, void* context) {
    std::lock_guard guard(impl_->callbackMutex);
    impl_->onKey = callback;
    impl_->keyContext = context;
}
