// The reader a build of the signature API's end-to-end tests runs against: the pass-through test
// reader, or, where the build defines KVTEST_SERVED_READER, a simulated vinta through the installed
// PC/SC service (the same tests once more on the product's road).
#pragma once

#include <filesystem>
#include <memory>

#ifdef KVTEST_SERVED_READER
#include "testing/served_signature_reader.h"
#else
#include "testing/ctapi_reader_fixture.h"
#endif

namespace testing_support {

inline std::unique_ptr<SignatureTestReader> MakeSignatureTestReader([[maybe_unused]] const std::filesystem::path& root) {
#ifdef KVTEST_SERVED_READER
    return std::make_unique<ServedSignatureReader>(root);
#else
    return std::make_unique<CtApiReader>();
#endif
}

}  // namespace testing_support
