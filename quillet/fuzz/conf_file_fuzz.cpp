// Fuzz target for the signature API's configuration file: any text gives a value or the exception that
// names the missing key, never more than the text held.
#include <cstddef>
#include <cstdint>

#include "quillet/config/conf_var.h"
#include "quillet/config/zka_sig_home.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ZkaSigConfFile file{"zka_sig.conf", std::string(reinterpret_cast<const char*>(data), size)};
    for (const char* key : {"API_LOG_FILE", "API_LOG_LEVEL", "KT_NAME", "KT_LOG_LEVEL"}) {
        try {
            const std::string value = gConfVar(file, key[0] == 'K' && key[3] == 'L' ? "KTEMU" : "SIGAPI", key);
            FUZZ_CHECK(value.size() <= size);
            FUZZ_CHECK(value.find('\n') == std::string::npos);
            if (const auto components = NameInsideFolder(value)) {
                for (const std::string& component : *components)
                    FUZZ_CHECK(!component.empty() && component != ".." && component.find(':') == std::string::npos);
            }
        } catch (const gConfVarException&) {
        }
    }
    return 0;
}
