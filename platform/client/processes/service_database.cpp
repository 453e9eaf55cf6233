/*
 * Keeps service configurations as registry values, one key per service below kServicesKey, and
 * splits image paths into a program and its arguments. Nothing is cached: each lookup goes back to
 * the registry, so a change is seen by the next call. ListServices picks the keys that hold an
 * image path, ReadServiceConfig turns one into a ServiceConfig, and the search by display name and
 * the walk over dependents are built on those two. Two services of the host have a fixed
 * configuration that stands in when the registry gives no image path for them. Services and groups
 * share one dependency list, where a leading '+' tells them apart; it is parted again on writing.
 */
#include "platform/client/processes/service_database.h"

#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/multi_string.h"
#include "platform/base/text_case.h"
#include "platform/registry/registry.h"
#include "platform/registry/scoped_key.h"

namespace platform {
namespace {

// Every registry error becomes nullopt, so callers treat an unreadable value like an absent one.
// They must still check `type` before they interpret the bytes.
std::optional<std::vector<BYTE>> QueryValue(HKEY key, const char* name, DWORD& type) {
    std::vector<BYTE> data;
    if (QueryRegistryValue(key, name, type, data) != ERROR_SUCCESS) return std::nullopt;
    return data;
}

// REG_EXPAND_SZ text comes back as stored, with its %variables% unexpanded.
std::optional<std::string> ReadText(HKEY key, const char* name) {
    DWORD type = 0;
    auto data = QueryValue(key, name, type);
    if (!data || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    std::string text(data->begin(), data->end());
    // Stored text may or may not carry its terminator. Cutting at the first NUL handles both:
    // without one, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find('\0'));
}

std::optional<DWORD> ReadNumber(HKEY key, const char* name) {
    DWORD type = 0;
    auto data = QueryValue(key, name, type);
    // The size check keeps the memcpy below from reading past the end of a value that is marked
    // REG_DWORD but is shorter.
    if (!data || type != REG_DWORD || data->size() != 4) return std::nullopt;
    DWORD value = 0;
    std::memcpy(&value, data->data(), 4);
    return value;
}

// A missing value and one of another type both give an empty list.
std::vector<std::string> ReadMulti(HKEY key, const char* name) {
    std::vector<std::string> names;
    DWORD type = 0;
    auto data = QueryValue(key, name, type);
    if (!data || type != REG_MULTI_SZ) return names;
    std::string current;
    for (BYTE b : *data) {
        if (b == 0) {
            // An empty string ends the list: "A\0B\0\0" gives A and B at their terminators, and
            // the second NUL after B stops the loop.
            if (current.empty()) break;
            names.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(b);
        }
    }
    // Data that ends without a NUL still yields its last name.
    if (!current.empty()) names.push_back(current);
    return names;
}

LSTATUS WriteText(HKEY key, const char* name, DWORD type, const std::string& text) {
    // The registry stores the terminator as part of a string value, hence size + 1.
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

LSTATUS WriteNumber(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS WriteMulti(HKEY key, const char* name, const std::vector<std::string>& names) {
    // The names are parted by NULs, so the length has to come from the joined string and not from
    // a C string function.
    const std::string multi = JoinMultiString(names);
    return RegSetValueExA(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                          static_cast<DWORD>(multi.size()));
}

// A service's name names one key right below the services key: not empty, no folder separators.
bool IsServiceKeyName(const std::string& name) {
    return !name.empty() && name.find_first_of("\\/") == std::string::npos;
}

std::string ServiceKeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// The names of the keys below the services key, as the keys spell them.
std::vector<std::string> ServiceKeyNames() {
    std::vector<std::string> names;
    ScopedKey services;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.Out()) != ERROR_SUCCESS)
        return names;
    char keyName[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExA takes the buffer size in and writes the name's length back, so the size
        // must be set anew for each key.
        DWORD size = sizeof keyName;
        if (RegEnumKeyExA(services.Get(), i, keyName, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(keyName);
    }
    return names;
}

}  // namespace

// The services the system host is itself (see BuiltInService).
std::optional<ServiceConfig> BuiltInConfig(const std::string& name) {
    const bool rpc = EqualNoCase(name, kRpcServiceName);
    if (!rpc && !EqualNoCase(name, kScardServiceName)) return std::nullopt;
    ServiceConfig config;
    // The constant's spelling replaces the caller's: "rpcss" gives "RpcSs". imagePath stays empty,
    // which tells such a configuration from one read out of a service key.
    config.name = rpc ? kRpcServiceName : kScardServiceName;
    config.type = 0x20;  // shares its process (the host's)
    config.startType = 2;
    // The account each runs under on the systems this one stands for: the smart-card service as the
    // local service account.
    config.account = rpc ? "LocalSystem" : "NT AUTHORITY\\LocalService";
    config.displayName = rpc ? "Remote Procedure Call (RPC)" : "Smart Card";
    return config;
}

// The registry wins over the built-in configuration as soon as the key holds an ImagePath. Without
// the key or that value, only the two host services give a result.
std::optional<ServiceConfig> ReadServiceConfig(const std::string& name) {
    if (!IsServiceKeyName(name)) return std::nullopt;
    ScopedKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ, key.Out()) !=
        ERROR_SUCCESS)
        return BuiltInConfig(name);
    auto image = ReadText(key.Get(), "ImagePath");
    if (!image) return BuiltInConfig(name);
    ServiceConfig config;
    // The key's own spelling of the name.
    for (const auto& keyName : ServiceKeyNames()) {
        if (EqualNoCase(keyName, name)) {
            config.name = keyName;
            break;
        }
    }
    // The enumeration may not have delivered the key, for instance when it was removed in the
    // meantime; the caller's spelling then serves as the name.
    if (config.name.empty()) config.name = name;
    config.imagePath = *image;
    // Values that are absent or of the wrong type fall back one by one, to the same numbers that
    // ServiceConfig starts with.
    config.type = ReadNumber(key.Get(), "Type").value_or(0x10);
    config.startType = ReadNumber(key.Get(), "Start").value_or(3);
    config.errorControl = ReadNumber(key.Get(), "ErrorControl").value_or(1);
    config.tag = ReadNumber(key.Get(), "Tag").value_or(0);
    config.loadOrderGroup = ReadText(key.Get(), "Group").value_or("");
    config.account = ReadText(key.Get(), "ObjectName").value_or("LocalSystem");
    // Needs config.name, so it must come after the name has been settled.
    config.displayName = ReadText(key.Get(), "DisplayName").value_or(config.name);
    config.description = ReadText(key.Get(), "Description").value_or("");
    config.dependencies = ReadMulti(key.Get(), "DependOnService");
    // '+' marks a group; no service's name starts with it, so such an entry names nothing.
    std::erase_if(config.dependencies, [](const std::string& d) { return d.starts_with("+"); });
    // Groups get back the '+' that WriteServiceConfig strips: a DependOnGroup entry "Net" becomes
    // "+Net", behind all the services.
    for (const auto& group : ReadMulti(key.Get(), "DependOnGroup"))
        config.dependencies.push_back("+" + group);
    return config;
}

DWORD WriteServiceConfig(const ServiceConfig& config) {
    if (!IsServiceKeyName(config.name) || config.name.size() > 256) return ERROR_INVALID_NAME;
    ScopedKey key;
    LSTATUS status =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(config.name).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, key.Out(), nullptr);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    // {"A", "+Net", "B"} is stored as A and B in DependOnService and Net in DependOnGroup. The
    // order within each kind is kept, but not the order between the two.
    std::vector<std::string> services;
    std::vector<std::string> groups;
    for (const auto& d : config.dependencies) {
        if (d.starts_with("+"))
            groups.push_back(d.substr(1));
        else
            services.push_back(d);
    }
    // All the writes are attempted even when an early one fails, and the first error in this order
    // is reported. Nothing is rolled back, so after an error the key can hold a mix of old and new
    // values.
    const LSTATUS results[] = {
        WriteNumber(key.Get(), "Type", config.type),
        WriteNumber(key.Get(), "Start", config.startType),
        WriteNumber(key.Get(), "ErrorControl", config.errorControl),
        WriteText(key.Get(), "ImagePath", REG_EXPAND_SZ, config.imagePath),
        WriteText(key.Get(), "DisplayName", REG_SZ, config.displayName),
        WriteText(key.Get(), "ObjectName", REG_SZ, config.account),
        WriteText(key.Get(), "Group", REG_SZ, config.loadOrderGroup),
        WriteNumber(key.Get(), "Tag", config.tag),
        WriteMulti(key.Get(), "DependOnService", services),
        WriteMulti(key.Get(), "DependOnGroup", groups),
    };
    for (LSTATUS r : results)
        if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
    // An empty description means none, so the value is deleted instead of left over from an
    // earlier configuration. If it was not there to begin with, that counts as success.
    if (!config.description.empty()) return static_cast<DWORD>(WriteText(key.Get(), "Description", REG_SZ, config.description));
    const LSTATUS removed = RegDeleteValueA(key.Get(), "Description");
    return removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(removed);
}

DWORD DeleteServiceConfig(const std::string& name) {
    // The name check matters most here: an empty name would leave the path of the services key
    // itself, and the call below removes a whole tree.
    if (!IsServiceKeyName(name)) return ERROR_INVALID_NAME;
    return static_cast<DWORD>(RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str()));
}

// The host's built-in services appear here only if the registry holds an ImagePath for them,
// although ReadServiceConfig knows them without one.
std::vector<std::string> ListServices() {
    std::vector<std::string> names;
    for (auto& keyName : ServiceKeyNames()) {
        // A key whose name could not name a service (another program's, with a '/' in it) is none.
        if (!IsServiceKeyName(keyName)) continue;
        ScopedKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(keyName).c_str(), 0, KEY_READ, key.Out()) ==
                ERROR_SUCCESS &&
            ReadText(key.Get(), "ImagePath"))
            names.push_back(std::move(keyName));
    }
    return names;
}

std::optional<std::string> FindServiceByDisplayName(const std::string& displayName) {
    // The first match in enumeration order wins. A service without a DisplayName is found by its
    // key name, which ReadServiceConfig puts in its place.
    for (const auto& name : ListServices()) {
        auto config = ReadServiceConfig(name);
        if (config && EqualNoCase(config->displayName, displayName)) return config->name;
    }
    return std::nullopt;
}

std::vector<std::string> DependentServices(const std::string& name) {
    // Who depends directly on whom, by upper-cased name.
    std::vector<ServiceConfig> all;
    // All configurations are loaded once up front, so the recursion below works on one list and
    // does not read the registry again.
    for (const auto& n : ListServices())
        if (auto config = ReadServiceConfig(n)) all.push_back(*config);
    std::vector<std::string> order;
    // Starting with the name itself keeps it out of the result when a dependency cycle leads back
    // to it.
    std::set<std::string> seen{ToUpperCase(name)};
    // Depth first: a dependent's own dependents come before it.
    std::function<void(const std::string&)> visit = [&](const std::string& target) {
        for (const auto& config : all) {
            bool depends = false;
            for (const auto& d : config.dependencies)
                if (EqualNoCase(d, target)) depends = true;
            // Marking a service before visiting it ends the recursion on cycles and lists a
            // service reached by two ways only once.
            if (!depends || !seen.insert(ToUpperCase(config.name)).second) continue;
            visit(config.name);
            // Added only after the visit: if B depends on A and C on B, asking for A visits B,
            // then C, and gives C, B.
            order.push_back(config.name);
        }
    };
    visit(name);
    return order;
}

std::vector<std::string> SplitImagePath(const std::string& imagePath) {
    std::vector<std::string> parts;
    size_t pos = imagePath.find_first_not_of(" \t");
    // A path of nothing but blanks gives an empty list; any other result has the program as its
    // first element.
    if (pos == std::string::npos) return parts;
    std::string program;
    if (imagePath[pos] == '"') {
        const size_t end = imagePath.find('"', pos + 1);
        // Without a closing quote the rest of the path is the program, and no arguments follow.
        program = imagePath.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end == std::string::npos ? imagePath.size() : end + 1;
    } else {
        // The upper-cased copy is only searched; the positions found in it are applied to the
        // original text.
        const std::string upper = ToUpperCase(imagePath);
        size_t exe = upper.find(".EXE", pos);
        // A ".exe" counts only before a blank or at the end, so "C:\a.exe.d\b.exe -x" runs on to
        // b.exe. In "C:\Program Files\x.exe -k" the match is at 18, which makes the first 22
        // characters the program.
        while (exe != std::string::npos && exe + 4 < imagePath.size() && imagePath[exe + 4] != ' ' &&
               imagePath[exe + 4] != '\t')
            exe = upper.find(".EXE", exe + 1);
        // With no such ".exe", the program ends at the first blank, or at the end of the text.
        size_t end = exe != std::string::npos ? exe + 4 : imagePath.find_first_of(" \t", pos);
        if (end == std::string::npos) end = imagePath.size();
        program = imagePath.substr(pos, end - pos);
        pos = end;
    }
    parts.push_back(program);
    // Arguments: blanks separate, double quotes group, a backslash before a quote escapes it.
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = pos; i < imagePath.size(); ++i) {
        const char c = imagePath[i];
        if (c == '\\' && i + 1 < imagePath.size() && imagePath[i + 1] == '"') {
            // The escaped quote becomes part of the argument and does not open or close a group.
            // Backslashes elsewhere are kept as they are, so folder paths pass through unchanged.
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            // Set even though no character was added, so that "" yields an empty argument instead
            // of vanishing.
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            // Several blanks in a row add nothing, because inArgument is already false after the
            // first.
            if (inArgument) parts.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank behind it to end it; one whose quote was never closed is
    // added here too.
    if (inArgument) parts.push_back(current);
    return parts;
}

}  // namespace platform
