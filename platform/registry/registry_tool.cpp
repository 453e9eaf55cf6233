/*
 * Runs one registry command, given as a list of words, and writes its result to one stream and its
 * messages to another. The words are first turned into a root, a subkey path and a set of options;
 * the chosen command then opens or creates that key through the Reg* calls and works on it. Text
 * from /d is encoded to raw value bytes on the way in, and raw bytes are decoded for the query
 * listing or the .reg form on the way out. Listing and exporting share two enumeration helpers and
 * recurse from key to subkey. The exit status is 0 for success, 1 for a failed operation and 2 for
 * a command line that can't be used.
 */
#include "platform/registry/registry_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/registry/registry.h"
#include "platform/registry/scoped_key.h"

namespace platform::registry {
namespace {

constexpr const char* kUsage =
    "usage: kvreg [--root FOLDER] COMMAND KEY [options]\n"
    "  query  KEY [/v NAME | /ve] [/s]          show values (and, with /s, every key below)\n"
    "  add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "                                           create the key, set the value (default type REG_SZ)\n"
    "  delete KEY [/v NAME | /ve | /va] [/f]    delete a value, all values, or the key with its tree\n"
    "  export KEY [FILE]                        write the key's tree in .reg form (to FILE or out)\n"
    "KEY starts with HKLM, HKCU, HKCR or their long names. TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ\n"
    "(items separated by \\0), REG_DWORD, REG_DWORD_BIG_ENDIAN (decimal or 0x hex), REG_BINARY (hex\n"
    "digits), REG_NONE or a type number (hex data).\n"
    "The registry is the root's: --root, else KAVIRA_ROOT, else the machine-wide root /var/lib/kavira.\n";

struct Root {
    const char* shortName;
    const char* longName;
    HKEY key;
};

const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

struct TypeName {
    DWORD type;
    const char* name;
};

// Read in both directions: TypeText goes from number to name, ParseType from name to number. A
// type added here is known to both, but its data is handled as plain hex digits until EncodeData
// and DataText get a case for it.
const TypeName kTypes[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

// A number in a printf format of one unsigned conversion ("%x", "%08x").
std::string NumberText(const char* format, DWORD value) {
    // The longest text made here is "0x" with eight hex digits, 11 bytes with the ending zero, so
    // 16 is enough. A longer format would be cut off by snprintf, not overflow.
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string TypeText(DWORD type) {
    for (const TypeName& t : kTypes)
        if (t.type == type) return t.name;
    // A type without a name is shown as a number such as 0x1F, which ParseType accepts back
    // through ParseNumber.
    return NumberText("0x%X", type);
}

// Reads a whole string as an unsigned 32-bit number, or gives nothing if it is empty, has trailing
// characters, starts with a minus sign or is too large.
std::optional<DWORD> ParseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16.
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // The sign is checked because strtoull accepts "-1" and wraps it to a huge value instead of
    // failing.
    if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFull || text[0] == '-') return std::nullopt;
    return static_cast<DWORD>(value);
}

std::optional<DWORD> ParseType(const std::string& text) {
    for (const TypeName& t : kTypes)
        if (platform::EqualNoCase(text, t.name)) return t.type;
    return ParseNumber(text);
}

// Pairs up hex digits into bytes, with `high` holding the first digit of a pair, or -1 between
// pairs. Commas and spaces are dropped wherever they stand, so "0a,ff", "0aff" and "0 aff" all
// give 0A FF. Empty text gives empty data, which is a success and not a failure.
std::optional<std::vector<BYTE>> ParseHex(const std::string& text) {
    std::vector<BYTE> bytes;
    int high = -1;
    for (char c : text) {
        if (c == ',' || c == ' ') continue;
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<BYTE>(high << 4 | digit));
            high = -1;
        }
    }
    // A digit left without its partner means an odd count, so "abc" is refused rather than padded.
    if (high >= 0) return std::nullopt;
    return bytes;
}

// The value's data from the /d text for its type.
std::optional<std::vector<BYTE>> EncodeData(DWORD type, const std::string& text) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_LINK: {
            std::vector<BYTE> data(text.begin(), text.end());
            // The ending zero is part of the stored data, so empty text still gives one byte.
            data.push_back(0);
            return data;
        }
        case REG_MULTI_SZ: {
            std::vector<BYTE> data;
            std::string_view rest(text);
            // Splits at the two typed characters \0, not at a real zero byte. The text a\0b
            // becomes a 00 b 00 00: one zero after each item and one more to end the list. Empty
            // text gives just the final zero.
            while (!rest.empty()) {
                size_t at = rest.find("\\0");
                std::string_view item = rest.substr(0, at);
                data.insert(data.end(), item.begin(), item.end());
                data.push_back(0);
                if (at == std::string_view::npos) break;
                rest.remove_prefix(at + 2);
            }
            data.push_back(0);
            return data;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN: {
            // With no /d text the number is 0, so a DWORD value can be added without data.
            auto number = ParseNumber(text.empty() ? "0" : text);
            if (!number) return std::nullopt;
            std::vector<BYTE> data(4);
            for (int i = 0; i < 4; ++i) {
                // The shift picks which byte of the number goes to position i, independent of the
                // machine's byte order. For 258 (0x102) REG_DWORD stores 02 01 00 00 and the
                // big-endian type 00 00 01 02. DwordOf uses the same formula to read it back, so
                // the two must change together.
                int shift = type == REG_DWORD ? 8 * i : 8 * (3 - i);
                data[static_cast<size_t>(i)] = static_cast<BYTE>(*number >> shift);
            }
            return data;
        }
        // Binary, typeless, QWORD and unnamed types take the bytes as hex digits in stored order.
        default:
            return ParseHex(text);
    }
}

std::string HexBytes(const std::vector<BYTE>& data, const char* separator) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) text += separator;
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        text += byte;
    }
    return text;
}

// Stored strings need not end in a zero: without one, find gives npos and the whole data is kept.
std::string UntilZero(const std::vector<BYTE>& data) {
    std::string text(data.begin(), data.end());
    return text.substr(0, text.find('\0'));
}

// The number in four bytes of a REG_DWORD or REG_DWORD_BIG_ENDIAN value.
DWORD DwordOf(DWORD type, const std::vector<BYTE>& data) {
    DWORD value = 0;
    for (int i = 0; i < 4; ++i) {
        int shift = type == REG_DWORD ? 8 * i : 8 * (3 - i);
        value |= static_cast<DWORD>(data[static_cast<size_t>(i)]) << shift;
    }
    return value;
}

// The data as query shows it.
std::string DataText(DWORD type, const std::vector<BYTE>& data) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_LINK:
            return UntilZero(data);
        case REG_MULTI_SZ: {
            std::string text;
            size_t start = 0;
            // An empty item marks the end of the list, so a zero at `start` stops the loop. The
            // size checks also cover data that lacks its closing zeros. Items are joined with a
            // typed \0, the form EncodeData splits: a 00 b 00 00 shows as a\0b.
            while (start < data.size() && data[start] != 0) {
                size_t end = start;
                while (end < data.size() && data[end] != 0) ++end;
                if (!text.empty()) text += "\\0";
                text.append(data.begin() + static_cast<std::ptrdiff_t>(start),
                            data.begin() + static_cast<std::ptrdiff_t>(end));
                start = end + 1;
            }
            return text;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
            // A DWORD type may be stored with another length; then the bytes are shown as they
            // are, since DwordOf needs four.
            if (data.size() == 4) return NumberText("0x%x", DwordOf(type, data));
            return HexBytes(data, "");
        default:
            return HexBytes(data, "");
    }
}

// Holds the state of a single run. Run must parse the key before it calls a command, because the
// commands use root_, subKey_ and keyText_ without checking them. The streams are references and
// must outlive the object.
class Tool {
public:
    Tool(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    int Run(std::vector<std::string> arguments);

private:
    struct Options {
        // Unset and empty differ: unset means no value was named, so query and delete work on the
        // key itself, while empty names the default value.
        std::optional<std::string> value;  // "" for /ve
        bool allValues = false, recursive = false, force = false;
        // Kept as text until the command runs, because /d can only be encoded once the type is
        // known and /t may come after it.
        std::optional<std::string> type, data;
        std::vector<std::string> rest;
    };

    int Usage(const std::string& why) {
        err_ << "kvreg: " << why << "\n" << kUsage;
        return 2;
    }
    int Failed(const std::string& what, LONG error) {
        err_ << "kvreg: " << what << ": " << platform::ErrorText(static_cast<DWORD>(error)) << " (" << error
             << ")\n";
        return 1;
    }
    bool ParseKey(const std::string& text);
    bool ParseOptions(const std::vector<std::string>& arguments, size_t from, Options& options,
                      std::string& why);

    int Query(const Options& options);
    int Add(const Options& options);
    int Delete(const Options& options);
    int Export(const Options& options);

    LONG ShowKey(HKEY key, const std::string& path, const Options& options);
    LONG ExportKey(HKEY key, const std::string& path, std::ostream& out);

    std::ostream& out_;
    std::ostream& err_;
    const Root* root_ = nullptr;
    std::string subKey_;   // below the root, without leading or trailing "\"
    std::string keyText_;  // the root's long name and the subkey, as shown
};

bool Tool::ParseKey(const std::string& text) {
    std::string_view rootName(text);
    rootName = rootName.substr(0, rootName.find('\\'));
    for (const Root& root : kRoots)
        if (platform::EqualNoCase(rootName, root.shortName) || platform::EqualNoCase(rootName, root.longName))
            root_ = &root;
    if (root_ == nullptr) return false;
    // A text longer than the root name has a backslash right after it, which the + 1 skips. A bare
    // root gives an empty subkey, which Delete relies on to recognise it.
    subKey_ = text.size() > rootName.size() ? text.substr(rootName.size() + 1) : "";
    while (!subKey_.empty() && subKey_.back() == '\\') subKey_.pop_back();
    keyText_ = std::string(root_->longName) + (subKey_.empty() ? "" : "\\" + subKey_);
    return true;
}

bool Tool::ParseOptions(const std::vector<std::string>& arguments, size_t from, Options& options,
                        std::string& why) {
    for (size_t i = from; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Takes the following word as the option's value whatever it looks like, so /v can name a
        // value that starts with a slash. It moves `i` on, so the loop doesn't read that word
        // again as an option. A repeated option overwrites the earlier one.
        auto next = [&](std::optional<std::string>& into) {
            if (i + 1 >= arguments.size()) {
                why = a + " needs a value";
                return false;
            }
            into = arguments[++i];
            return true;
        };
        if (platform::EqualNoCase(a, "/v")) {
            if (!next(options.value)) return false;
        } else if (platform::EqualNoCase(a, "/ve")) {
            options.value = "";
        } else if (platform::EqualNoCase(a, "/va")) {
            options.allValues = true;
        } else if (platform::EqualNoCase(a, "/s")) {
            options.recursive = true;
        } else if (platform::EqualNoCase(a, "/f")) {
            options.force = true;
        } else if (platform::EqualNoCase(a, "/t")) {
            if (!next(options.type)) return false;
        } else if (platform::EqualNoCase(a, "/d")) {
            if (!next(options.data)) return false;
        } else if (!a.empty() && a[0] == '/') {
            why = "unknown option " + a;
            return false;
        } else {
            options.rest.push_back(a);
        }
    }
    return true;
}

int Tool::Run(std::vector<std::string> arguments) {
    // This has to happen before a command touches the registry, since the variable chooses the
    // root. It changes the environment of the whole process and stays set after the run. Removing
    // the two words puts the command at index 0 and the key at index 1.
    if (arguments.size() >= 2 && arguments[0] == "--root") {
        ::setenv("KAVIRA_ROOT", arguments[1].c_str(), 1);
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.size() < 2) return Usage("a command and a key are needed");
    if (!ParseKey(arguments[1])) return Usage("unknown root key in " + arguments[1]);
    Options options;
    std::string why;
    if (!ParseOptions(arguments, 2, options, why)) return Usage(why);
    const std::string& command = arguments[0];
    // Export is handled first because it is the one command that accepts a plain word, its output
    // file.
    if (platform::EqualNoCase(command, "export"))
        return options.rest.size() <= 1 ? Export(options) : Usage("too many arguments");
    if (!options.rest.empty()) return Usage("unexpected argument " + options.rest[0]);
    if (platform::EqualNoCase(command, "query")) return Query(options);
    if (platform::EqualNoCase(command, "add")) return Add(options);
    if (platform::EqualNoCase(command, "delete")) return Delete(options);
    return Usage("unknown command " + command);
}

// Calls visit(name, type, data) for each value of `key` (name "" for the default value); a value that
// changes between the listing and the read is passed over.
template <typename Visit>
LONG ForEachValue(HKEY key, Visit visit) {
    // Room for the longest value name the registry allows, 16383 characters, and its ending zero.
    char name[16384];
    for (DWORD index = 0;; ++index) {
        // Reset on each round because the call overwrites the buffer length with the length of the
        // name it found.
        DWORD nameLength = sizeof name, size = 0, type = 0;
        LONG rc = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        std::vector<BYTE> data(size);
        if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) continue;
        // The second call reports how much it really read, so a value that shrank in between
        // leaves no stale zero bytes at the end.
        data.resize(size);
        visit(std::string(name, nameLength), type, data);
    }
}

// Calls visit(name) for each subkey of `key`; an error from visit ends the walk with it.
template <typename Visit>
LONG ForEachSubKey(HKEY key, Visit visit) {
    // Key names are limited to 255 characters, plus the ending zero.
    char name[256];
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = sizeof name;
        LONG rc = RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        rc = visit(std::string(name, nameLength));
        if (rc != ERROR_SUCCESS) return rc;
    }
}

// Prints the key's path, its values and a blank line, then either the paths of its direct subkeys
// or, with /s, each subkey in the same way through recursion.
LONG Tool::ShowKey(HKEY key, const std::string& path, const Options& options) {
    out_ << path << "\n";
    LONG rc = ForEachValue(key, [&](const std::string& name, DWORD type, const std::vector<BYTE>& data) {
        out_ << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeText(type) << "    "
             << DataText(type, data) << "\n";
    });
    if (rc != ERROR_SUCCESS) return rc;
    out_ << "\n";
    return ForEachSubKey(key, [&](const std::string& name) -> LONG {
        const std::string subPath = path + "\\" + name;
        if (!options.recursive) {
            out_ << subPath << "\n";
            return ERROR_SUCCESS;
        }
        ScopedKey sub;
        // A subkey that can't be opened is passed over with its tree, and the listing goes on.
        // Returning the error here would end the whole walk.
        if (RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, sub.Out()) != ERROR_SUCCESS) return ERROR_SUCCESS;
        return ShowKey(sub.Get(), subPath, options);
    });
}

int Tool::Query(const Options& options) {
    ScopedKey key;
    LONG rc = RegOpenKeyExA(root_->key, subKey_.c_str(), 0, KEY_READ, key.Out());
    if (rc != ERROR_SUCCESS) return Failed(keyText_, rc);
    // A single value is read in two calls, size then data. Unlike in ForEachValue, a value that
    // grows in between is reported as a failure, since it is the one asked for.
    if (options.value) {
        DWORD type = 0, size = 0;
        rc = RegQueryValueExA(key.Get(), options.value->c_str(), nullptr, &type, nullptr, &size);
        std::vector<BYTE> data(size);
        if (rc == ERROR_SUCCESS)
            rc = RegQueryValueExA(key.Get(), options.value->c_str(), nullptr, &type, data.data(), &size);
        if (rc != ERROR_SUCCESS) return Failed(keyText_ + " " + *options.value, rc);
        data.resize(size);
        out_ << keyText_ << "\n    " << (options.value->empty() ? "(Default)" : *options.value) << "    "
             << TypeText(type) << "    " << DataText(type, data) << "\n";
        return 0;
    }
    rc = ShowKey(key.Get(), keyText_, options);
    return rc == ERROR_SUCCESS ? 0 : Failed(keyText_, rc);
}

int Tool::Add(const Options& options) {
    DWORD type = REG_SZ;
    if (options.type) {
        auto parsed = ParseType(*options.type);
        if (!parsed) return Usage("unknown type " + *options.type);
        type = *parsed;
    }
    std::optional<std::vector<BYTE>> data;
    // Type and data are checked before the key is created, so a bad command line leaves the
    // registry untouched. With /d alone the default value is set; with none of /v, /ve and /d only
    // the key is created.
    if (options.value || options.data) {
        data = EncodeData(type, options.data.value_or(""));
        if (!data) return Usage("data does not fit " + TypeText(type) + ": " + options.data.value_or(""));
    }
    ScopedKey key;
    LONG rc = RegCreateKeyExA(root_->key, subKey_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
    if (rc != ERROR_SUCCESS) return Failed(keyText_, rc);
    if (data) {
        const std::string name = options.value.value_or("");
        rc = RegSetValueExA(key.Get(), name.c_str(), 0, type, data->data(), static_cast<DWORD>(data->size()));
        if (rc != ERROR_SUCCESS) return Failed(keyText_ + " " + name, rc);
    }
    return 0;
}

int Tool::Delete(const Options& options) {
    // With neither a value nor /va the key and its tree are deleted. The empty subkey is refused
    // first, which also covers a root typed with a trailing backslash, so the tree delete is never
    // aimed at a root itself.
    if (!options.value && !options.allValues) {
        if (subKey_.empty()) return Usage("a root key is never deleted");
        LONG rc = RegDeleteTreeA(root_->key, subKey_.c_str());
        return rc == ERROR_SUCCESS ? 0 : Failed(keyText_, rc);
    }
    ScopedKey key;
    LONG rc = RegOpenKeyExA(root_->key, subKey_.c_str(), 0, KEY_ALL_ACCESS, key.Out());
    if (rc != ERROR_SUCCESS) return Failed(keyText_, rc);
    // A named value is looked at before /va, so if both are given only the named one is deleted.
    if (options.value) {
        rc = RegDeleteValueA(key.Get(), options.value->c_str());
        return rc == ERROR_SUCCESS ? 0 : Failed(keyText_ + " " + *options.value, rc);
    }
    char name[16384];
    while (true) {
        DWORD length = sizeof name;
        // Always asks for index 0: each deletion moves the remaining values down, and a rising
        // index would skip some. A failed deletion leaves the loop, so the same value can't be
        // tried forever.
        rc = RegEnumValueA(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return 0;
        if (rc == ERROR_SUCCESS) rc = RegDeleteValueA(key.Get(), name);
        if (rc != ERROR_SUCCESS) return Failed(keyText_, rc);
    }
}

// Quotes a string for a .reg file, putting a backslash before each backslash and quote: C:\a
// becomes "C:\\a".
std::string RegText(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Writes one key as a bracketed path with its values below, then recurses into the subkeys, so a
// parent comes before its children. Subkeys that can't be opened are left out with their trees.
LONG Tool::ExportKey(HKEY key, const std::string& path, std::ostream& out) {
    out << "\n[" << path << "]\n";
    LONG rc = ForEachValue(key, [&](const std::string& name, DWORD type, const std::vector<BYTE>& data) {
        // The default value is a bare @, while a value really named @ is quoted, so the two stay
        // distinct.
        out << (name.empty() ? "@" : RegText(name)) << "=";
        // The quoted form has no place for zeros, so it is used only if the first zero is also the
        // last byte. A string with no ending zero, or one in the middle, is written as hex and
        // keeps its exact bytes.
        if (type == REG_SZ && !data.empty() && data.back() == 0 &&
            std::memchr(data.data(), 0, data.size()) == &data.back()) {
            out << RegText(UntilZero(data)) << "\n";
        } else if (type == REG_DWORD && data.size() == 4) {
            out << "dword:" << NumberText("%08x", DwordOf(type, data)) << "\n";
        } else {
            // Other data keeps its type number in the prefix: a value of type 7 holding 61 00 00
            // becomes hex(7):61,00,00. Plain hex stands for REG_BINARY.
            out << (type == REG_BINARY ? std::string("hex") : "hex(" + NumberText("%x", type) + ")") << ":"
                << HexBytes(data, ",") << "\n";
        }
    });
    if (rc != ERROR_SUCCESS) return rc;
    return ForEachSubKey(key, [&](const std::string& name) -> LONG {
        ScopedKey sub;
        if (RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, sub.Out()) != ERROR_SUCCESS) return ERROR_SUCCESS;
        return ExportKey(sub.Get(), path + "\\" + name, out);
    });
}

// Opens the key before the file, so a mistyped key doesn't empty an existing file. If the walk
// fails later, what was written up to then stays.
int Tool::Export(const Options& options) {
    ScopedKey key;
    LONG rc = RegOpenKeyExA(root_->key, subKey_.c_str(), 0, KEY_READ, key.Out());
    if (rc != ERROR_SUCCESS) return Failed(keyText_, rc);
    std::ofstream file;
    if (!options.rest.empty()) {
        file.open(options.rest[0], std::ios::binary | std::ios::trunc);
        if (!file) {
            err_ << "kvreg: cannot write " << options.rest[0] << "\n";
            return 1;
        }
    }
    std::ostream& out = options.rest.empty() ? out_ : file;
    out << "Windows Registry Editor Version 5.00\n";
    rc = ExportKey(key.Get(), keyText_, out);
    out << "\n";
    if (rc != ERROR_SUCCESS) return Failed(keyText_, rc);
    if (file && !file.flush()) {
        err_ << "kvreg: cannot write " << options.rest[0] << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// Each call gets a new Tool, so no key or root carries over from an earlier run. The words start
// with the command or --root, without the program name.
int RunRegistryTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    return Tool(out, err).Run(arguments);
}

}  // namespace platform::registry
