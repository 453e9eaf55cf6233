// Fuzz target for the INF reader: any text is refused with a reason or read into sections whose
// driver lookups end, and a found driver with services names one as its function driver.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
        if (auto driver = inf->FindDriver(id)) FUZZ_CHECK(driver->services.empty() == (driver->FunctionDriver() == nullptr));
    }
    return 0;
}
