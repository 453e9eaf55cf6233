// The registry of the driver API: keys of "\Registry\Machine\..." in the root's registry, the one
// user mode sees. Texts are wide on this side and stored as the registry stores them (8-bit).
#include <cstring>
#include <vector>

#include "platform/base/error.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/kernel_handles.h"
#include "platform/registry/registry.h"

namespace kernel {
namespace {

// Gives drivers key handles over the Win32-style registry functions. Opening and creating resolve
// the name through Locate and the rights through SamOf, then wrap the HKEY in a KeyHandle that
// closes it when its last shared pointer goes. Querying and setting look the handle up again and
// convert text values between the driver's two bytes per character and the stored one. Registry
// results reach the driver as statuses through FromWin32.
struct KeyHandle : KernelHandleObject {
    explicit KeyHandle(HKEY key) : key(key) {}
    ~KeyHandle() override { RegCloseKey(key); }
    KernelHandleType Type() const override { return KernelHandleType::Key; }
    HKEY key;
};

// Results not listed here become STATUS_UNSUCCESSFUL. STATUS_BUFFER_OVERFLOW is a warning, yet
// NT_SUCCESS is false for it.
NTSTATUS FromWin32(LSTATUS result) {
    switch (result) {
        case ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case ERROR_FILE_NOT_FOUND:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        case ERROR_MORE_DATA:
            return STATUS_BUFFER_OVERFLOW;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// The parent key and the path below it of an object attributes' name.
NTSTATUS Locate(POBJECT_ATTRIBUTES attributes, HKEY& parent, std::string& path) {
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
    std::string name = ToNarrow(FromUnicode(attributes->ObjectName));
    // With a root directory the name is taken relative to that key as it stands. The HKEY is
    // borrowed from the handle's object, so the handle must stay open while the caller uses it.
    if (attributes->RootDirectory != nullptr) {
        auto object = FindKernelHandle(attributes->RootDirectory);
        if (!object || object->Type() != KernelHandleType::Key) return STATUS_INVALID_HANDLE;
        parent = static_cast<KeyHandle*>(object.get())->key;
        path = name;
        return STATUS_SUCCESS;
    }
    static const std::string machine = "\\REGISTRY\\MACHINE";
    std::string folded = name;
    // Only the copy used for the comparison is folded; the path is cut from the name as given.
    for (auto& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!folded.starts_with(machine)) return STATUS_OBJECT_PATH_NOT_FOUND;
    // "\Registry\Machine\SOFTWARE\X" loses its 17-character prefix and then the backslash, leaving
    // "SOFTWARE\X" below HKEY_LOCAL_MACHINE. The bare prefix leaves an empty path.
    path = name.substr(machine.size());
    if (!path.empty() && path[0] == '\\') path.erase(0, 1);
    parent = HKEY_LOCAL_MACHINE;
    return STATUS_SUCCESS;
}

// Keeps the key-specific rights in the low 16 bits and maps the generic ones: 0xC0000000 gives
// KEY_READ with KEY_WRITE. If nothing remains, as for 0 or 0x20000, the key is opened for reading.
REGSAM SamOf(ACCESS_MASK access) {
    REGSAM sam = access & 0xFFFF;
    if (access & 0x80000000u) sam |= KEY_READ;       // GENERIC_READ
    if (access & 0x40000000u) sam |= KEY_WRITE;      // GENERIC_WRITE
    if (access & 0x10000000u) sam |= KEY_ALL_ACCESS; // GENERIC_ALL
    return sam == 0 ? KEY_READ : sam;
}

bool IsText(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

// Takes over the HKEY: the caller must not close it afterwards.
HANDLE OpenKeyHandle(HKEY key) { return InsertKernelHandle(std::make_shared<KeyHandle>(key)); }

}  // namespace kernel

using namespace kernel;

// Opens an existing key only. `keyHandle` is written on success alone.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    HKEY parent = nullptr;
    std::string path;
    if (NTSTATUS status = Locate(attributes, parent, path); !NT_SUCCESS(status)) return status;
    HKEY key = nullptr;
    LSTATUS result = RegOpenKeyExA(parent, path.c_str(), 0, SamOf(access), &key);
    if (result != ERROR_SUCCESS) return FromWin32(result);
    *keyHandle = OpenKeyHandle(key);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                     PUNICODE_STRING keyClass, ULONG options, PULONG disposition) {
    (void)titleIndex, (void)keyClass;
    HKEY parent = nullptr;
    std::string path;
    if (NTSTATUS status = Locate(attributes, parent, path); !NT_SUCCESS(status)) return status;
    HKEY key = nullptr;
    DWORD made = 0;
    // Of the options just the volatile one is passed on; the title index and class are ignored.
    LSTATUS result = RegCreateKeyExA(parent, path.c_str(), 0, nullptr, options & REG_OPTION_VOLATILE, SamOf(access),
                                     nullptr, &key, &made);
    if (result != ERROR_SUCCESS) return FromWin32(result);
    // Tells whether the key was created or already there; a caller that does not care passes null.
    if (disposition != nullptr) *disposition = made;
    *keyHandle = OpenKeyHandle(key);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID information, ULONG length, PULONG resultLength) {
    // This shared pointer keeps the key open for the whole call, even if another thread closes the
    // handle meanwhile.
    auto object = FindKernelHandle(keyHandle);
    if (!object || object->Type() != KernelHandleType::Key) return STATUS_INVALID_HANDLE;
    if (informationClass != KeyValuePartialInformation) return STATUS_INVALID_INFO_CLASS;
    HKEY key = static_cast<KeyHandle*>(object.get())->key;
    std::string name = ToNarrow(FromUnicode(valueName));
    DWORD type = 0;
    DWORD size = 0;
    // The first query asks for type and size only, the second fetches the data. The buffer is then
    // cut to the size the second one reported.
    LSTATUS result = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (result != ERROR_SUCCESS) return FromWin32(result);
    std::vector<BYTE> data(size);
    result = RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (result != ERROR_SUCCESS) return FromWin32(result);
    data.resize(size);
    std::vector<BYTE> value;
    if (IsText(type)) {
        // Each stored byte becomes a little-endian 16-bit character: "AB" with its terminator
        // grows from 3 bytes to 6.
        for (BYTE b : data) {
            value.push_back(b);
            value.push_back(0);
        }
    } else {
        value = data;
    }
    // Computed from the widened size, and reported before the length checks so that a caller can
    // ask with a short buffer and come back with enough.
    ULONG needed = static_cast<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + value.size());
    if (resultLength != nullptr) *resultLength = needed;
    // Too short even for the header: nothing is written, so `information` is not touched.
    if (length < offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(information);
    info->TitleIndex = 0;
    info->Type = type;
    info->DataLength = static_cast<ULONG>(value.size());
    // The header is filled by now, so the caller learns type and length, but no part of the data
    // is copied.
    if (length < needed) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(info->Data, value.data(), value.size());
    return STATUS_SUCCESS;
}

// Narrows text before storing it. The terminator is stored only if `dataSize` covers it.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize) {
    (void)titleIndex;
    auto object = FindKernelHandle(keyHandle);
    if (!object || object->Type() != KernelHandleType::Key) return STATUS_INVALID_HANDLE;
    HKEY key = static_cast<KeyHandle*>(object.get())->key;
    std::string name = ToNarrow(FromUnicode(valueName));
    std::vector<BYTE> stored;
    auto* bytes = static_cast<const BYTE*>(data);
    if (IsText(type)) {
        // Reads whole 16-bit units, so an odd last byte is dropped: 5 bytes give 2 characters.
        for (ULONG i = 0; i + 1 < dataSize; i += 2) {
            char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            // Units below 256 keep their value as one byte; others become '?', and a surrogate
            // pair becomes two.
            stored.push_back(c < 256 ? static_cast<BYTE>(c) : '?');
        }
    } else {
        stored.assign(bytes, bytes + dataSize);
    }
    return FromWin32(RegSetValueExA(key, name.c_str(), 0, type, stored.data(), static_cast<DWORD>(stored.size())));
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING linkName, ACCESS_MASK access, PHANDLE keyHandle) {
    IoManager* io = IoManager::Current();
    if (io == nullptr || linkName == nullptr || keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    std::string path = io->InterfaceKeyPath(FromUnicode(linkName));
    // An empty path means no key belongs to this link name.
    if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    HKEY key = nullptr;
    // Creates the key if it is not there yet, so a first caller gets an empty key and not an
    // error.
    LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, SamOf(access), nullptr, &key,
                                     nullptr);
    if (result != ERROR_SUCCESS) return FromWin32(result);
    *keyHandle = OpenKeyHandle(key);
    return STATUS_SUCCESS;
}
