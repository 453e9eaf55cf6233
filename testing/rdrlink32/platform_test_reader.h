// Test support: a reader object whose device is a platform reader of a given kind on a given
// device, as the USB reader object drives one, and the installation of the padcore32 stand-in into
// the root. Only as much reader object as the platform reader's tests need.
#pragma once

#include <filesystem>
#include <string>

#include "rdrlink32/platforms/platform_reader.h"
#include "rdrlink32/reader/ct_api_tcos.h"

namespace rdrlink_test {

// A reader object whose device is a platform reader of a fixed kind on a fixed device.
class PlatformTestReader : public CCtApiTcos, public CPlatformReaderHost {
public:
    PlatformTestReader(DWORD kind, const std::string& device) : CCtApiTcos(eReaderTypeUsbFirst), platform_(*this) {
        platform_.SetKind(kind);
        platform_.SetDeviceName(device);
    }
    ~PlatformTestReader() override { platform_.ClosePlatformReader(); }

    CPlatformReader& Platform() { return platform_; }
    // The kind the next open finds (as the USB object's type detection would).
    DWORD detectedKind = 0;

    BOOL OpenDevice() override {
        FileSystem().SetOwnerReader(this);
        if (detectedKind != 0) platform_.SetKind(detectedKind);
        if (!CPlatformReader::IsPlatformKind(platform_.GetKind())) return TRUE;
        return platform_.OpenPlatformReader();
    }
    void CloseDevice() override { platform_.ClosePlatformReader(); }
    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response, WORD& lenr) override {
        signed char result = 0;
        platform_.TransmitRaw(dad, sad, command, lenc, response, lenr, result);
        return result;
    }
    void TransmitRequest(CCtRequestObj& request) override { platform_.TransmitRequest(request); }
    BOOL HandleCtRequest(CCtRequestObj& request) override { return platform_.HandleCtRequest(request); }
    std::string GetReaderTag() override { return "KVUSB"; }

    CCtApiBcs& Reader() override { return *this; }
    BOOL BlockProtocolHandleCtRequest(CCtRequestObj& request) override { return CCtApiTcos::HandleCtRequest(request); }
    std::array<BYTE, 8> VersionBlockHead() override { return {1, 0, 0, 0, 6, 1, 0, 0}; }

private:
    CPlatformReader platform_;
};

// Puts a padcore32 stand-in where the root's programs find it by name.
inline void InstallPadcore(const std::filesystem::path& root, const char* file) {
    const auto system32 = root / "c" / "Windows" / "System32";
    std::filesystem::create_directories(system32);
    std::filesystem::copy_file(file, system32 / "libpadcore32.so", std::filesystem::copy_options::overwrite_existing);
}

}  // namespace rdrlink_test
