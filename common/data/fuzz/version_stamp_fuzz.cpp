// Fuzz target for version stamps of arbitrary files: any file the suite asks for its version (a reader's
// library, a file of an update) is read as an ELF file for its stamp note. Whatever the bytes, reading stays
// inside the file, and a stamp that is found reads back as it was decoded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/data/file_version_info.h"
#include "platform/base/version_stamp_note.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x20000) return 0;
    static testing_support::ScopedRoot root;
    static const bool ready = std::filesystem::create_directories(root.path() / "c") || true;
    (void)ready;
    std::ofstream(root.path() / "c" / "stamped.dll", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    // The note's own data as a stamp: what decodes must encode back to a stamp with the same content.
    if (auto stamp = platform::DecodeVersionStamp(data, size)) {
        const auto encoded = platform::EncodeVersionStamp(*stamp);
        auto again = platform::DecodeVersionStamp(encoded.data(), encoded.size());
        FUZZ_CHECK(again && again->fileVersion == stamp->fileVersion &&
                   again->productVersion == stamp->productVersion);
        stamp->strings.erase("");
        FUZZ_CHECK(again->strings == stamp->strings);
    }

    CFileVersionInfo info;
    const BOOL loaded = info.Load("C:\\STAMPED.DLL");
    FUZZ_CHECK(loaded == info.IsLoaded());
    VS_FIXEDFILEINFO fixed;
    FUZZ_CHECK(info.GetFixedInfo(fixed) == loaded);
    const std::string version = info.GetFileVersion();
    FUZZ_CHECK(loaded || version.empty());
    const std::string text = info.GetFileVersionText();
    FUZZ_CHECK(text.find_first_of(", ") == std::string::npos);
    FUZZ_CHECK(GetFileVersionText((root.path() / "c" / "stamped.dll").string()) == text);
    info.GetString("CompanyName", CFileVersionInfo::kStampTranslation);
    return 0;
}
