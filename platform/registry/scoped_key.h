// A registry key handle that is closed when it goes out of scope. Only the ownership of one handle;
// opening the key and reading it stay with the registry functions.
#pragma once

#include "platform/registry/registry.h"

namespace platform {

class ScopedKey {
public:
    ScopedKey() = default;
    ~ScopedKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    // Where RegOpenKeyExA and RegCreateKeyExA put the handle.
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }
    // Hands the handle over to the caller, who closes it.
    HKEY Release() {
        HKEY key = key_;
        key_ = nullptr;
        return key;
    }

private:
    HKEY key_ = nullptr;
};

}  // namespace platform
