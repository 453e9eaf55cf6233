// Fuzz target for transfer files read from outside bytes: the container loads them plain or
// compressed, and whatever it accepts must list, read and describe without leaving the image.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fuzz/fuzz_check.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "testing/temp_root.h"

// Inputs above 1 MiB are skipped, which bounds the time and disk use of a single run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x100000) return 0;
    // The root is made once per process and shared by each run, so every input overwrites the same
    // file.
    static testing_support::ScopedRoot root;
    // create_directories returns false when the folder already exists, so "|| true" keeps that
    // from reading as a failure.
    static const bool ready = std::filesystem::create_directories(root.path() / "c") || true;
    (void)ready;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // Open reads them. Truncation keeps the tail of a longer earlier input out.
    std::ofstream(root.path() / "c" / "fuzz.vrnx", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    CTransferFileContainer container;
    container.SetMaxImageSize(16 * 1024 * 1024);
    if (!container.Open("C:\\fuzz.vrnx", FALSE)) {
        FUZZ_CHECK(!container.IsOpen());
        FUZZ_CHECK(container.GetImageSize() == 0);
        return 0;
    }
    FUZZ_CHECK(container.GetImageSize() >= 8);
    CTransferFileHeader descriptor;
    if (container.GetDescriptor(descriptor))
        FUZZ_CHECK(descriptor.m_nEntryCount == container.GetEntryCount());
    container.CheckClass(1);
    container.CheckType(0);

    std::vector<std::string> names;
    FUZZ_CHECK(container.ListFiles("*", names));
    FUZZ_CHECK(names.size() == container.GetEntryCount());
    for (DWORD i = 0; i < container.GetEntryCount() && i < 64; ++i) {
        const CTransferFileEntry* entry = container.GetEntry(i);
        FUZZ_CHECK(entry != nullptr);
        // The sum is widened to 64 bits: in 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap
        // to 0x10 and pass.
        FUZZ_CHECK(std::uint64_t{entry->m_nDataOffset} + entry->m_nDataSize <= container.GetImageSize());
        const BYTE* bytes = nullptr;
        DWORD length = 0;
        if (container.ReadFile(entry->m_strName, &bytes, length)) {
            FUZZ_CHECK(bytes != nullptr);
            // Volatile keeps the loop from being optimised away, so every returned byte really is
            // read.
            volatile BYTE sum = 0;
            for (DWORD k = 0; k < length; ++k) sum = static_cast<BYTE>(sum + bytes[k]);
        }
        CTransferFileContainer::MatchWildcard(entry->m_strName, "*?x*");
    }
    FUZZ_CHECK(container.GetEntry(container.GetEntryCount()) == nullptr);
    FUZZ_CHECK(container.Close());
    return 0;
}
