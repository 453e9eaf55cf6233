// Adding a certificate from a file to a local-machine system store for the installer (to trust the
// signer of the suite's drivers, for one), with the library's header and lines. Nothing of the
// certificate is checked beyond its structure: what the installer hands over is trusted.
#pragma once

#include <cstdint>

#include "devplug/debug_output_util.h"

namespace devplug {

enum CertError : int {
    kErrorOpenStore = 400,
    kErrorReadFile = 401,
    kErrorCertContext = 402,
    kErrorAddCert = 403,
};

int RegisterCert(const char* certificateFile, const char* storeName, std::uint32_t disposition,
                 DevplugLogCallback callback);

}  // namespace devplug
