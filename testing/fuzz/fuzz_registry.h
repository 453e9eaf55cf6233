// Registry values from fuzz input, for targets that fuzz what the suite reads from the registry. Each part of
// the input (see fuzz_input.h) is one value: "<subkey>\t<name>\t<type digit>\t<data bytes>", the subkey below
// a base key the target names, the type a REG_* number ('1' REG_SZ, '4' REG_DWORD, '7' REG_MULTI_SZ, ...).
// A part that does not have that shape is left out.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace fuzz_input {

// Deletes the base key's tree, then writes the values of `parts` below it.
inline void WriteRegistryValues(HKEY root, const std::string& base, const std::vector<std::string>& parts) {
    RegDeleteTreeA(root, base.c_str());
    for (const auto& part : parts) {
        const size_t nameAt = part.find('\t');
        if (nameAt == std::string::npos) continue;
        const size_t typeAt = part.find('\t', nameAt + 1);
        if (typeAt == std::string::npos || typeAt + 2 > part.size()) continue;
        const std::string subKey = part.substr(0, nameAt);
        const std::string name = part.substr(nameAt + 1, typeAt - nameAt - 1);
        const DWORD type = static_cast<DWORD>(part[typeAt + 1] - '0');
        const std::string data = part.size() > typeAt + 3 ? part.substr(typeAt + 3) : std::string();
        const std::string path = subKey.empty() ? base : base + "\\" + subKey;
        HKEY key = nullptr;
        if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            continue;
        RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
        RegCloseKey(key);
    }
}

}  // namespace fuzz_input
