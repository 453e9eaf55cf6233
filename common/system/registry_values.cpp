/*
 * Turns each call into one operation on a short-lived CRegistry for the chosen root, so no state
 * is kept between calls. The Get functions build on the Read functions, which leave their output
 * alone on failure.
 */
#include "common/system/registry_values.h"

#include "common/system/registry.h"

namespace registry_values {
namespace {

CRegistry Open(Root root) { return CRegistry(root == Root::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE); }

}  // namespace

BOOL ReadDword(Root root, const std::string& key, const std::string& name, DWORD& out) {
    return Open(root).ReadDword(key.c_str(), name.c_str(), out);
}

// `fallback` is this function's own copy and doubles as the output: a successful read overwrites
// it, a failed one leaves the default to be returned.
DWORD GetDword(Root root, const std::string& key, const std::string& name, DWORD fallback) {
    ReadDword(root, key, name, fallback);
    return fallback;
}

BOOL ReadText(Root root, const std::string& key, const std::string& name, std::string& out) {
    return Open(root).ReadString(key.c_str(), name.c_str(), out);
}

std::string GetText(Root root, const std::string& key, const std::string& name, const std::string& fallback) {
    std::string text = fallback;
    ReadText(root, key, name, text);
    return text;
}

BOOL WriteDword(Root root, const std::string& key, const std::string& name, DWORD value) {
    return Open(root).WriteDword(key.c_str(), name.c_str(), &value);
}

BOOL WriteText(Root root, const std::string& key, const std::string& name, const std::string& text) {
    return Open(root).WriteString(key.c_str(), name.c_str(), text.c_str());
}

BOOL DeleteValue(Root root, const std::string& key, const std::string& name) {
    return Open(root).DeleteEntry(key.c_str(), name.c_str());
}

// The null name is what makes DeleteEntry remove the key tree instead of a single value.
BOOL DeleteKey(Root root, const std::string& key) { return Open(root).DeleteEntry(key.c_str(), nullptr); }

BOOL SetWow64Flag(BOOL on) { return CRegistry::SetWow64Flag(on); }

}  // namespace registry_values
