// Fuzz target for the certificate recognition: any bytes give no certificate or a certificate
// that lies within them and is recognised again on its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/crypt/certificate_der.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    const auto certificate = platform::crypt::FindCertificate(bytes);
    if (!certificate) return 0;
    FUZZ_CHECK(certificate->size() <= size);
    FUZZ_CHECK(std::search(bytes.begin(), bytes.end(), certificate->begin(), certificate->end()) != bytes.end());
    FUZZ_CHECK(platform::crypt::IsCertificate(*certificate));
    return 0;
}
