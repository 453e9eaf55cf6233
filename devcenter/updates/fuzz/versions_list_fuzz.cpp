// Fuzz target for the update list a server sends ("versions.dat"): the offers of a few components,
// the GENERAL section and the version texts in it take any text. A list that reads leaves each
// entry either unread (state 7, nothing offered) or read (state 0).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/data/file_exception.h"
#include "devcenter/updates/software/update_list.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    static testing_support::ScopedRoot root;
    static const bool ready = std::filesystem::create_directories(root.path() / "c") || true;
    (void)ready;
    std::ofstream(root.path() / "c" / "versions.dat", std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char*>(data), size);

    std::vector<CUpdateListEntry> entries = {{"cardsvc", "", {}}, {"CTFIRM_A", "", {}}, {"", "", {}}};
    try {
        LoadUpdateInfo("C:\\versions.dat", "EN", entries);
        for (const auto& entry : entries) {
            const auto& offer = entry.m_offer;
            FUZZ_CHECK(offer.m_nState == 0 || offer.m_nState == CComponentUpdateInfo::kStateNotRead);
            if (offer.m_nState == CComponentUpdateInfo::kStateNotRead) FUZZ_CHECK(offer.m_strVersion.empty());
            CSuVersion version;
            ParseVersion3(offer.m_strVersion, version);
            CheckFileCrc32("C:\\versions.dat", offer.m_strCrc);
        }
    } catch (const CFileException&) {
    }
    CUpdateListGeneral general;
    try {
        ReadGeneralSection("C:\\versions.dat", general);
    } catch (const CFileException& e) {
        FUZZ_CHECK(e.m_cause == CFileException::badSeek);
    }
    return 0;
}
