// Device information lists: the present devices as the PnP manager's setup device tells them, new
// root devices registered under Enum\Root, and devices taken off through the class installer.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/devices/setup_protocol.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"
#include "platform/setup/setup_api.h"

namespace {

// Ends in a separator, so a device's name is appended directly.
constexpr const char* kRootEnumKey = "SYSTEM\\CurrentControlSet\\Enum\\Root\\";

// Elements come from two sources: present devices fill instance, hardwareIds and uiNumber, while
// new root devices start with className and classGuid and get their identifiers and instance
// later. An empty instance is what marks a device as not yet registered.
struct Element {
    std::string instance;  // empty until a new root device is registered
    std::vector<std::string> hardwareIds;
    DWORD uiNumber = 0;
    std::string className;  // of a new root device
    SETUP_GUID classGuid{};
};

// What an HDEVINFO points to. Elements are only ever appended, so an index handed out as DevInst
// keeps naming the same device until the list is destroyed.
struct DeviceList {
    std::vector<Element> elements;
    SETUP_GUID classGuid{};
};

// Only null and the invalid handle value are recognised as bad. Any other value is taken as a
// pointer to a live list, so a handle must not be used after SetupDiDestroyDeviceInfoList.
DeviceList* ListOf(HDEVINFO list) {
    if (list == nullptr || list == INVALID_DEVINFO_HANDLE_VALUE) return nullptr;
    return static_cast<DeviceList*>(list);
}

// Finds the element through DevInst, which is its index in this list, so data must come from the
// same list and have cbSize set by the caller. The returned pointer lasts only until the next
// element is added, because the vector may then move its storage.
Element* ElementOf(HDEVINFO list, const SP_DEVINFO_DATA* data) {
    DeviceList* owner = ListOf(list);
    if (owner == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
        data->DevInst >= owner->elements.size())
        return nullptr;
    return &owner->elements[data->DevInst];
}

// Leaves cbSize alone, since the caller sets it and the other calls check it. The index must
// already be within the list.
void Describe(DeviceList& list, DWORD index, SP_DEVINFO_DATA* data) {
    if (data == nullptr) return;
    data->ClassGuid = list.elements[index].classGuid;
    data->DevInst = index;
    data->Reserved = 0;
}

// The present devices from the setup device; a Win32 error.
DWORD QueryPresentDevices(std::vector<syshost::setup::Device>& devices) {
    HANDLE device = CreateFileA(syshost::setup::kDevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    // A first guess at the size; the loop below enlarges it when the device reports a longer
    // answer.
    std::vector<std::uint8_t> answer(16384);
    DWORD error = ERROR_SUCCESS;
    // Devices may arrive between the two questions: ask again while the answer grows.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD returned = 0;
        if (!DeviceIoControl(device, syshost::setup::IOCTL_SETUP_LIST_DEVICES, nullptr, 0, answer.data(),
                             static_cast<DWORD>(answer.size()), &returned, nullptr)) {
            error = GetLastError();
            break;
        }
        if (returned < 4) {
            error = ERROR_INVALID_DATA;
            break;
        }
        // The answer opens with its full length, lowest byte first: bytes 00 50 00 00 give 0x5000,
        // or 20480. With the first buffer of 16384 bytes that is more than can have been returned,
        // so the buffer is resized to 20480 and the question is asked again.
        const std::uint32_t total = answer[0] | answer[1] << 8 | answer[2] << 16 | answer[3] << 24;
        if (total <= returned) {
            error = syshost::setup::DecodeDevices(answer.data(), total, devices) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
            break;
        }
        // Caps what a reported length can make this process allocate at 16 MiB.
        if (total > (16u << 20)) {
            error = ERROR_INVALID_DATA;
            break;
        }
        answer.resize(total);
        // Stands as the result if all eight attempts end with an answer that is still too long; a
        // later attempt that completes overwrites it.
        error = ERROR_INVALID_DATA;
    }
    CloseHandle(device);
    return error;
}

// The registry key of a root device's instance ("ROOT\NAME\0000" -> Enum\Root\NAME\0000).
std::string RootInstanceKey(const std::string& instance) {
    // Cuts off the five characters of "ROOT\", so the caller must have checked the instance with
    // IsRootInstance first.
    return std::string(kRootEnumKey) + instance.substr(5);
}

bool IsRootInstance(const std::string& instance) {
    // The length must exceed five: a bare "ROOT\" would map to the Enum\Root key itself, and
    // removing that device would delete every root device's key.
    return instance.size() > 5 && platform::EqualNoCase(instance.substr(0, 5), "ROOT\\");
}

// Makes the instance key of a new root device: the first free number under the class's key, taken
// only when this call made the key (another installer may take a number at the same time).
DWORD RegisterRootDevice(Element& element) {
    // Hardware identifiers must be set before registering, because they are written into the key
    // here and cannot be changed through SetupDiSetDeviceRegistryPropertyA afterwards.
    if (element.hardwareIds.empty()) return ERROR_NO_DRIVER_SELECTED;
    const std::string name = platform::ToUpperCase(element.className);
    for (int number = 0; number < 10000; ++number) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04d", number);
        const std::string path = std::string(kRootEnumKey) + name + "\\" + digits;
        HKEY key = nullptr;
        DWORD disposition = 0;
        LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, nullptr, &key, &disposition);
        if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
        // An existing key belongs to another device, so it is closed untouched and the next number
        // is tried. If 0000 and 0001 exist, the new device becomes 0002.
        if (disposition != REG_CREATED_NEW_KEY) {
            RegCloseKey(key);
            continue;
        }
        // REG_MULTI_SZ layout: each string with its null, then one more null to end the list. "A"
        // and "BC" become A, null, B, C, null, null, which is six bytes.
        std::string ids;
        for (const std::string& id : element.hardwareIds) ids += id + '\0';
        ids += '\0';
        char guid[64];
        const SETUP_GUID& g = element.classGuid;
        std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                      g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                      g.Data4[7]);
        RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.data()),
                       static_cast<DWORD>(ids.size()));
        RegSetValueExA(key, "ClassGUID", 0, REG_SZ, reinterpret_cast<const BYTE*>(guid), std::strlen(guid) + 1);
        RegSetValueExA(key, "Class", 0, REG_SZ, reinterpret_cast<const BYTE*>(element.className.c_str()),
                       static_cast<DWORD>(element.className.size() + 1));
        // The values are written and the key closed before the enumeration below, which makes
        // devices from the instance keys.
        RegCloseKey(key);
        element.instance = "ROOT\\" + name + "\\" + digits;
        // The host makes the device now, as it does for every instance key when it starts.
        DWORD error = platform::client::EnumerateRootDevices();
        if (error != ERROR_SUCCESS) {
            // Undoes the registration: the key goes, so that no later start makes the device, and
            // the empty instance lets the caller try again with the same element.
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
            element.instance.clear();
            return error;
        }
        return ERROR_SUCCESS;
    }
    // Reached only when all numbers from 0000 to 9999 are taken under this name.
    return ERROR_INVALID_DEVINST_NAME;
}

// Takes the device off: a root device's key goes first (so that no later start makes it again),
// then the PnP manager removes it.
DWORD RemoveDevice(const Element& element) {
    if (element.instance.empty()) return ERROR_DEVINFO_NOT_REGISTERED;
    if (IsRootInstance(element.instance)) {
        const std::string key = RootInstanceKey(element.instance);
        LSTATUS result = RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
        if (result == ERROR_SUCCESS) result = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
        // A key that is already gone counts as deleted, whichever of the two calls reports it, so
        // the removal still goes on to the PnP manager.
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(result);
    }
    std::int32_t status = 0;
    DWORD error = platform::client::SendPnpAction(element.instance, platform::client::PnpAction::Uninstall, &status);
    // Translated into the setup error for an unknown device instance.
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_NO_SUCH_DEVINST;
    return error;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const SETUP_GUID* classGuid, const char* /*enumerator*/, HWND_SETUP /*parent*/,
                              DWORD flags) {
    // Only one query is supported: all present devices of all classes. A class filter or any other
    // combination of flags is refused rather than answered with the wrong set.
    if (classGuid != nullptr || flags != (DIGCF_PRESENT | DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_DEVINFO_HANDLE_VALUE;
    }
    std::vector<syshost::setup::Device> devices;
    DWORD error = QueryPresentDevices(devices);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_DEVINFO_HANDLE_VALUE;
    }
    // The list is a snapshot: devices that arrive or leave later do not change it. Ownership
    // passes to the caller with release, and SetupDiDestroyDeviceInfoList takes it back.
    auto list = std::make_unique<DeviceList>();
    for (auto& device : devices)
        list->elements.push_back({std::move(device.instance), std::move(device.hardwareIds), device.uiNumber, {}, {}});
    return list.release();
}

// Gives an empty list to which SetupDiCreateDeviceInfoA adds new root devices; the caller must
// destroy it.
HDEVINFO SetupDiCreateDeviceInfoList(const SETUP_GUID* classGuid, HWND_SETUP /*parent*/) {
    auto list = std::make_unique<DeviceList>();
    if (classGuid != nullptr) list->classGuid = *classGuid;
    return list.release();
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    DeviceList* owned = ListOf(list);
    if (owned == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete owned;
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, SP_DEVINFO_DATA* data) {
    DeviceList* owner = ListOf(list);
    if (owner == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This error is how a caller counting up from zero learns that it has passed the end: a list
    // of three devices answers indexes 0 to 2 and fails at 3.
    if (index >= owner->elements.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    Describe(*owner, index, data);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO list, SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                       BYTE* buffer, DWORD size, DWORD* required) {
    Element* element = ElementOf(list, data);
    if (element == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string value;
    DWORD valueType = 0;
    if (property == SPDRP_HARDWAREID) {
        // Fails before required is stored, so a caller asking for the size should start that
        // variable at a known value.
        if (element->hardwareIds.empty()) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        for (const std::string& id : element->hardwareIds) value += id + '\0';
        value += '\0';
        valueType = REG_MULTI_SZ;
    } else if (property == SPDRP_UI_NUMBER) {
        // The number is handed over as its raw bytes in memory, the form of a REG_DWORD.
        value.assign(reinterpret_cast<const char*>(&element->uiNumber), sizeof element->uiNumber);
        valueType = REG_DWORD;
    } else {
        SetLastError(ERROR_INVALID_REG_PROPERTY);
        return FALSE;
    }
    // Type and size are stored before the buffer is checked, so a call with a null buffer fails
    // with ERROR_INSUFFICIENT_BUFFER but still tells how much room is needed.
    if (type != nullptr) *type = valueType;
    if (required != nullptr) *required = static_cast<DWORD>(value.size());
    if (buffer == nullptr || size < value.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, value.data(), value.size());
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO list, SP_DEVINFO_DATA* data, char* buffer, DWORD size, DWORD* required) {
    Element* element = ElementOf(list, data);
    if (element == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size includes the terminating null. A device not yet registered has an empty instance,
    // so it needs one byte and the call succeeds with an empty string.
    if (required != nullptr) *required = static_cast<DWORD>(element->instance.size() + 1);
    if (buffer == nullptr || size < element->instance.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, element->instance.c_str(), element->instance.size() + 1);
    return TRUE;
}

// Adds a device to the list only; nothing reaches the registry yet. The caller next sets the
// hardware identifiers and then calls the class installer with DIF_REGISTERDEVICE, which picks the
// number and creates the key.
BOOL SetupDiCreateDeviceInfoA(HDEVINFO list, const char* deviceName, const SETUP_GUID* classGuid,
                              const char* /*description*/, HWND_SETUP /*parent*/, DWORD flags, SP_DEVINFO_DATA* data) {
    DeviceList* owner = ListOf(list);
    if (owner == nullptr || deviceName == nullptr || classGuid == nullptr ||
        (data != nullptr && data->cbSize != sizeof(SP_DEVINFO_DATA))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A generated instance's name is one key under Enum\Root: letters, digits and a few marks.
    const std::string name = deviceName;
    // The allowed characters leave out the backslash, which would split the name into nested keys.
    // The two dot names pass the character test and so are excluded separately.
    const bool valid = !name.empty() && name.size() <= 64 &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.") ==
                           std::string::npos &&
                       name != "." && name != "..";
    if ((flags & DICD_GENERATE_ID) == 0 || !valid) {
        SetLastError(ERROR_INVALID_DEVINST_NAME);
        return FALSE;
    }
    Element element;
    element.className = name;
    element.classGuid = *classGuid;
    owner->elements.push_back(std::move(element));
    // The new element is the last one, so its index is the size less one. A null data is accepted
    // and simply not filled in.
    Describe(*owner, static_cast<DWORD>(owner->elements.size() - 1), data);
    return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO list, SP_DEVINFO_DATA* data, DWORD property, const BYTE* buffer,
                                       DWORD size) {
    Element* element = ElementOf(list, data);
    if (element == nullptr || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Once an instance exists its key has been written, so identifiers are accepted only for a
    // device that is still unregistered.
    if (property != SPDRP_HARDWAREID || !element->instance.empty()) {
        SetLastError(ERROR_INVALID_REG_PROPERTY);
        return FALSE;
    }
    std::vector<std::string> ids;
    const char* text = reinterpret_cast<const char*>(buffer);
    std::size_t at = 0;
    // Stops at an empty string or at the end of the buffer, so the list's final extra null is not
    // required. The three bytes A, null, B yield just "A", because B has no terminator within
    // size.
    while (at < size && text[at] != '\0') {
        std::size_t end = at;
        while (end < size && text[end] != '\0') ++end;
        if (end == size) break;  // not terminated: not taken
        ids.emplace_back(text + at, end - at);
        at = end + 1;
    }
    if (ids.empty()) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Replaces any identifiers set earlier rather than adding to them.
    element->hardwareIds = std::move(ids);
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO list, SP_DEVINFO_DATA* data) {
    Element* element = ElementOf(list, data);
    if (element == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    if (function == DIF_REGISTERDEVICE) {
        // A device that already has an instance is refused, since registering it again would
        // create a second key for it.
        error = element->instance.empty() ? RegisterRootDevice(*element) : ERROR_INVALID_PARAMETER;
    } else if (function == DIF_REMOVE) {
        // The element stays in the list after a removal, so the indexes of the others do not
        // shift.
        error = RemoveDevice(*element);
    } else {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
