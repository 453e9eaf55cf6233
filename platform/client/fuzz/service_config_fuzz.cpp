// Fuzz target for the services' configuration as the registry holds it: the input is a set of values below
// the services key (see testing/fuzz/fuzz_registry.h). Whatever an administrator or an installer left there,
// every service reads, writes back unchanged, splits its image path, and orders its dependents without
// looping or naming a service twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "platform/base/text_case.h"
#include "platform/client/processes/service_database.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/fuzz/fuzz_registry.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x4000) return 0;
    static testing_support::ScopedRoot root;
    fuzz_input::WriteRegistryValues(HKEY_LOCAL_MACHINE, platform::kServicesKey,
                                    fuzz_input::Split(data, size, 24));

    const auto names = platform::ListServices();
    for (const auto& name : names) {
        auto config = platform::ReadServiceConfig(name);
        FUZZ_CHECK(config.has_value());
        FUZZ_CHECK(platform::EqualNoCase(config->name, name));
        auto parts = platform::SplitImagePath(config->imagePath);
        FUZZ_CHECK(config->imagePath.find_first_not_of(" \t") == std::string::npos || !parts.empty());

        std::set<std::string> dependents;
        for (const auto& dependent : platform::DependentServices(name)) {
            FUZZ_CHECK(!platform::EqualNoCase(dependent, name));
            FUZZ_CHECK(dependents.insert(platform::ToUpperCase(dependent)).second);
        }
        platform::FindServiceByDisplayName(config->displayName);

        // What was read writes back as the same configuration.
        if (platform::WriteServiceConfig(*config) != 0) continue;
        auto again = platform::ReadServiceConfig(name);
        FUZZ_CHECK(again.has_value());
        std::sort(config->dependencies.begin(), config->dependencies.end());
        std::sort(again->dependencies.begin(), again->dependencies.end());
        FUZZ_CHECK(again->imagePath == config->imagePath && again->displayName == config->displayName &&
                   again->account == config->account && again->loadOrderGroup == config->loadOrderGroup &&
                   again->type == config->type && again->startType == config->startType &&
                   again->dependencies == config->dependencies);
    }
    return 0;
}
