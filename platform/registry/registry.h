// The registry of the emulated machine, in Win32's shape: predefined root keys, key handles,
// typed values, enumeration by index and LONG results that are Win32 error numbers. Every
// process of a root shares one store, <root>/registry.db; the calls take care of concurrency
// themselves. This is not a hive file reader and not a security system: the refusal of machine
// writes to unprivileged users keeps honest programs honest, it does not stop a hostile one.
//
// Semantics worth knowing:
// - HKEY_LOCAL_MACHINE is the machine's, HKEY_CURRENT_USER is the calling user's own tree (kept
//   per uid), HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes.
// - Key and value names compare without regard to case (ISO-8859-1 letters) and keep the case
//   they were created with. Key names hold up to 255 characters and no "\", value names up to
//   16383 characters; a subkey path is names joined by "\" (one trailing "\" is allowed).
// - Data is stored and returned as given, with its type number: REG_EXPAND_SZ is never expanded
//   and string data keeps exactly the terminating zeros it was written with.
// - Access is checked when a key is opened or created: a handle may query values only with
//   KEY_QUERY_VALUE, set and delete them only with KEY_SET_VALUE, enumerate subkeys only with
//   KEY_ENUMERATE_SUB_KEYS. Asking for any write right to a key of HKEY_LOCAL_MACHINE fails with
//   ERROR_ACCESS_DENIED unless the caller is privileged (platform/base/user_identity.h), and so
//   does any write to a key made read-only (SetRegistryKeyReadOnly) or below one. Deleting a key
//   follows the same rules. The WOW64 view flags are accepted: there is one view.
// - A key deleted while a handle to it is open leaves the handle valid; calls on it then fail
//   with ERROR_KEY_DELETED.
// - Volatile keys (REG_OPTION_VOLATILE) are kept like any other key.
// - The store is made in an existing root folder, never the folder itself (the set-up makes roots):
//   in a root that is not there, or was removed, every call fails with ERROR_REGISTRY_IO_FAILED.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/file_time.h"
#include "platform/base/security.h"
#include "platform/base/win_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;   // READ_CONTROL | QUERY_VALUE | ENUMERATE_SUB_KEYS | NOTIFY
inline constexpr REGSAM KEY_WRITE = 0x20006;  // READ_CONTROL | SET_VALUE | CREATE_SUB_KEY
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options and dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The functions, with Win32's parameters. Reserved parameters must be 0 / nullptr. Errors:
// ERROR_INVALID_HANDLE (not an open key), ERROR_FILE_NOT_FOUND (no such key or value),
// ERROR_ACCESS_DENIED, ERROR_MORE_DATA (buffer too small; the size needed is returned),
// ERROR_NO_MORE_ITEMS (index past the end), ERROR_KEY_DELETED, ERROR_INVALID_PARAMETER,
// ERROR_BAD_PATHNAME (empty name in a subkey path), ERROR_REGISTRY_IO_FAILED (the store could not
// be opened or stayed busy), ERROR_REGISTRY_CORRUPT, ERROR_DISK_FULL.
LSTATUS RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD Reserved, char* lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        DWORD* lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueA(HKEY hKey, const char* lpValueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some); "" is hKey's own key.
LSTATUS RegDeleteKeyA(HKEY hKey, const char* lpSubKey);
LSTATUS RegDeleteKeyExA(HKEY hKey, const char* lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes the subkey with everything below it, or, without a subkey, everything below hKey.
LSTATUS RegDeleteTreeA(HKEY hKey, const char* lpSubKey);
LSTATUS RegQueryInfoKeyA(HKEY hKey, char* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);
// Values in the order they were first written; subkeys in the order of their upper-cased names.
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, char* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, char* lpName, DWORD* lpcchName, DWORD* lpReserved,
                      char* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime);

// The names without the A, as the system's code writes them.
inline constexpr auto& RegOpenKeyEx = RegOpenKeyExA;
inline constexpr auto& RegCreateKeyEx = RegCreateKeyExA;
inline constexpr auto& RegQueryValueEx = RegQueryValueExA;
inline constexpr auto& RegSetValueEx = RegSetValueExA;
inline constexpr auto& RegDeleteValue = RegDeleteValueA;
inline constexpr auto& RegDeleteKey = RegDeleteKeyA;
inline constexpr auto& RegDeleteKeyEx = RegDeleteKeyExA;
inline constexpr auto& RegDeleteTree = RegDeleteTreeA;
inline constexpr auto& RegQueryInfoKey = RegQueryInfoKeyA;
inline constexpr auto& RegEnumValue = RegEnumValueA;
inline constexpr auto& RegEnumKeyEx = RegEnumKeyExA;

namespace platform {

// A value's type and data read whole in one step, however often others change it meanwhile
// (RegQueryValueEx needs a size query and a data query, between which the value may grow).
// Errors as RegQueryValueEx.
LSTATUS QueryRegistryValue(HKEY hKey, const char* lpValueName, DWORD& type, std::vector<BYTE>& data);

// Makes an existing key, with every key below it (now or later), refuse writes and deletion with
// ERROR_ACCESS_DENIED, or allows them again (for the whole tree). A privileged user's switch for
// tests and tools; handles opened before keep the rights they were given.
LSTATUS SetRegistryKeyReadOnly(HKEY hKey, const char* lpSubKey, bool readOnly);

// A count of the writes to the current root's registry that moves after each one is committed, by
// whichever process: what was read while it stays the same is still what the registry holds. False
// when it cannot be known (then nothing read may be kept).
bool RegistryWriteCount(std::uint64_t& count);

}  // namespace platform
