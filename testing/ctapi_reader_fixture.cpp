/*
 * Drives the test reader by device control requests, each of which opens the reader's interface,
 * sends one code and closes the handle again. Start comes first, because the other calls need the
 * path and name held in reader_. Insert and Remove also wait for the card state to change, so a
 * test can go on against the new state. The DWORD methods hand back a Win32 error, while the
 * methods that read something turn a failed request into an empty, false or zeroed result.
 */
#include "testing/ctapi_reader_fixture.h"

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"

namespace testing_support {

std::string CtApiReader::Start(bool keyboard) {
    HKEY key = nullptr;
    DWORD type = keyboard ? 1 : 0;
    // Opens the key if it already exists, so a later Start overwrites the type. The value is
    // written before the reader is started.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\KvCtApi\\Parameters", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return "the driver's parameters cannot be written";
    RegSetValueExA(key, "ReaderType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegCloseKey(key);
    return StartTestReader(reader_, "KvCtApi", "kvctapi");
}

DWORD CtApiReader::Send(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
    HANDLE device = CreateFileA(reader_.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD got = 0;
    DWORD rc = DeviceIoControl(device, code, const_cast<void*>(in), inLength, out, outLength, &got, nullptr)
                   ? ERROR_SUCCESS
                   : GetLastError();
    // The error is already in rc here, since closing the handle could change what GetLastError
    // returns.
    CloseHandle(device);
    if (returned != nullptr) *returned = got;
    return rc;
}

DWORD CtApiReader::Insert(KvCtApiCard kind, const std::string& options) {
    // The input is one byte for the kind, then the options without a terminator; with no options
    // it is exactly one byte.
    std::string in(1, static_cast<char>(kind));
    in += options;
    if (DWORD rc = Send(IOCTL_KVCTAPI_INSERT, in.data(), static_cast<DWORD>(in.size())); rc != ERROR_SUCCESS) return rc;
    return WaitForCardState(reader_.name, true) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

DWORD CtApiReader::Remove() {
    if (DWORD rc = Send(IOCTL_KVCTAPI_REMOVE, nullptr, 0); rc != ERROR_SUCCESS) return rc;
    return WaitForCardState(reader_.name, false) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

DWORD CtApiReader::Keys(const std::string& keys) {
    return Send(IOCTL_KVCTAPI_KEYS, keys.data(), static_cast<DWORD>(keys.size()));
}

DWORD CtApiReader::TimeOutEntry() { return Send(IOCTL_KVCTAPI_TIMEOUT, nullptr, 0); }

DWORD CtApiReader::PowerDown() {
    const DWORD kind = scard::SCARD_POWER_DOWN;
    return Send(scard::IOCTL_SMARTCARD_POWER, &kind, sizeof kind);
}

DWORD CtApiReader::FailNextExchange() { return Send(IOCTL_KVCTAPI_FAIL_NEXT, nullptr, 0); }

std::string CtApiReader::Display() {
    char text[128];
    DWORD got = 0;
    if (Send(IOCTL_KVCTAPI_DISPLAY, nullptr, 0, text, sizeof text, &got) != ERROR_SUCCESS) return {};
    return std::string(text, got);
}

bool CtApiReader::ExchangePending() {
    unsigned char pending = 0;
    // False also covers a failed request, so it does not prove that no exchange is pending.
    return Send(IOCTL_KVCTAPI_PENDING, nullptr, 0, &pending, 1) == ERROR_SUCCESS && pending == 1;
}

KvCtApiCounts CtApiReader::Counts() {
    KvCtApiCounts counts{};
    Send(IOCTL_KVCTAPI_COUNTS, nullptr, 0, &counts, sizeof counts);
    return counts;
}

}  // namespace testing_support

namespace testing_support {

std::vector<std::string> CtApiReader::TakeExchanges() {
    std::string record(64 * 320, '\0');
    DWORD got = 0;
    std::vector<std::string> exchanges;
    if (Send(IOCTL_KVCTAPI_TAKE_EXCHANGES, nullptr, 0, record.data(), static_cast<DWORD>(record.size()), &got) !=
        ERROR_SUCCESS)
        return exchanges;
    for (std::size_t at = 0; at + 2 <= got;) {
        // The length is two bytes, high byte first: 01 04 gives 260, and the next record then
        // starts 262 bytes on.
        const std::size_t length = static_cast<std::uint8_t>(record[at]) << 8 | static_cast<std::uint8_t>(record[at + 1]);
        // A record cut off by the end of the data is dropped, and those before it are kept.
        if (at + 2 + length > got) break;
        exchanges.push_back(record.substr(at + 2, length));
        at += 2 + length;
    }
    return exchanges;
}

}  // namespace testing_support
