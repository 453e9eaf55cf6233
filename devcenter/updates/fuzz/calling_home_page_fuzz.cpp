// Fuzz target for the calling-home page a server sends: the digest check and the page parameters
// take any text, and a page that passes has a signed text that ends with "</HTML>".
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/data/exception_ext.h"
#include "devcenter/updates/online/calling_home_page.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x100000) return 0;
    const std::string page(reinterpret_cast<const char*>(data), size);
    try {
        const std::string signedText = CheckPageDigest(page);
        FUZZ_CHECK(signedText.size() >= 7 && signedText.compare(signedText.size() - 7, 7, "</HTML>") == 0);
        FUZZ_CHECK(page.compare(0, signedText.size(), signedText) == 0);
    } catch (const CExceptionExt& e) {
        FUZZ_CHECK(e.GetCode() == 30000);
    }
    const CallingHomePageParameters parameters = ReadPageParameters(page);
    FUZZ_CHECK(parameters.restart >= 60);
    FUZZ_CHECK(parameters.growStep != 0);
    // The screen mode decides whether the page gets a window.
    (void)parameters.WantsWindow();
    return 0;
}
