// Fuzz target for the INF reader: any text is refused with a reason or read into sections whose
// driver lookups end, a found driver with services names one as its function driver, and the files
// its install section copies are plain names bound for the root's system folders, or refused with a
// reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/setup/inf_file.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why;
    const auto inf = platform::setup::CInfFile::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &why);
    if (!inf) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(inf->Section("Version") != nullptr);
    (void)inf->ClassName();
    for (std::string_view id : {"VARNOX PC/SC\\PC/SC Device", "A", "B"}) {
        auto driver = inf->FindDriver(id);
        if (!driver) continue;
        FUZZ_CHECK(driver->services.empty() == (driver->FunctionDriver() == nullptr));
        std::string refusal;
        const auto copies = inf->CopyFiles(driver->installSection, &refusal);
        FUZZ_CHECK(copies.has_value() || !refusal.empty());
        for (const auto& copy : copies.value_or(std::vector<platform::setup::InfFileCopy>{})) {
            FUZZ_CHECK(copy.destinationFolder.rfind("C:\\Windows", 0) == 0);
            for (std::size_t at = 0; at != std::string::npos;) {
                const std::size_t next = copy.destinationFolder.find('\\', at);
                const std::string part = copy.destinationFolder.substr(at, next == std::string::npos ? next : next - at);
                FUZZ_CHECK(part != ".." && part != ".");
                at = next == std::string::npos ? next : next + 1;
            }
            for (const std::string* name : {&copy.sourceName, &copy.destinationName})
                FUZZ_CHECK(!name->empty() && name->find_first_of("\\/:") == std::string::npos && *name != ".." && *name != ".");
        }
    }
    return 0;
}
