/*
 * Searches, removes and installs Plug and Play devices through the Windows setup API and logs the
 * steps. UpdateDriver looks through the present devices first, then either updates the driver for
 * the identifier or, when the list ran out without a match, has a root device made and its driver
 * installed. RemoveDevice runs the same search in its removing mode. Results travel in two parts,
 * the returned 1 or 0 and the thread's last error, which the search and the root installation set
 * just before they return, so a caller must read it before it logs or calls anything else.
 */
#include "devplug/device_setup.h"

#include <cstring>
#include <string>
#include <vector>

#include "devplug/call_log.h"
#include "devplug/log_header.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/setup/setup_api.h"

namespace devplug {
namespace {

// FORCE installs the INF's driver even when the present one is a better match; NONINTERACTIVE
// makes the call fail where it would otherwise have to show a dialog.
constexpr DWORD kUpdateFlags = INSTALLFLAG_FORCE | INSTALLFLAG_NONINTERACTIVE;
// The folder the call's relative paths are taken from (the one the call's working folder was).
constexpr const char* kCallFolder = "C:\\";

// "<step>  <0x" with the error in 8 hex digits and ">", at level 0.
void StepError(const std::string& step, DWORD error) { ErrorLine(step + "  <0x" + Hex8(error) + ">"); }

// A line for the debug monitor only: the callback does not see it.
void MonitorLine(const std::string& text) {
    CDebugOutputUtil& log = DevplugLog();
    DevplugLogCallback callback = log.GetCallback();
    // The callback is taken out of the shared log for this one line and must be put back
    // afterwards, or the caller would get none of the lines that follow.
    log.SetCallback(nullptr);
    Line(text);
    log.SetCallback(callback);
}

// A Windows path made absolute against the call's folder, without changing the process's own
// working folder (which every thread of the caller shares).
std::string AbsolutePath(const std::string& path) {
    // Four forms are told apart: "D:\x.inf" stays as it is, "\x.inf" gets the call folder's drive
    // and becomes "C:\x.inf", "D:x.inf" becomes "D:\x.inf", and a plain "x.inf" becomes
    // "C:\x.inf". An empty path yields the call folder itself.
    const bool drive = path.size() >= 2 && path[1] == ':';
    const bool rooted = !path.empty() && (path[0] == '\\' || path[0] == '/');
    if (drive && path.size() >= 3 && (path[2] == '\\' || path[2] == '/')) return path;
    if (rooted) return std::string(kCallFolder, 2) + path;
    if (drive) return path.substr(0, 2) + "\\" + path.substr(2);
    return kCallFolder + path;
}

// The hardware identifiers of the element, the buffer grown to what setup asks for; ERROR_SUCCESS,
// ERROR_INVALID_DATA for a device without them, or another error.
DWORD HardwareIds(HDEVINFO list, SP_DEVINFO_DATA& data, std::vector<std::string>& ids) {
    std::vector<BYTE> buffer(256);
    for (;;) {
        DWORD required = 0;
        if (SetupDiGetDeviceRegistryPropertyA(list, &data, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                              static_cast<DWORD>(buffer.size()), &required))
            break;
        DWORD error = GetLastError();
        // Another round makes sense only when setup wants more than the buffer holds; the size
        // test keeps the loop from running forever on a short-buffer error that names no larger
        // size.
        if (error != ERROR_INSUFFICIENT_BUFFER || required <= buffer.size()) return error;
        buffer.resize(required);
    }
    // Two extra zeros guarantee that the walk below ends inside the buffer, even if the stored
    // value lacks its own terminators.
    buffer.push_back(0);
    buffer.push_back(0);
    // The value is a run of strings closed by an empty one. For "AB\0C\0\0" the pointer starts at
    // "AB", moves 3 bytes to "C", then 2 bytes to the empty string and stops.
    for (const char* id = reinterpret_cast<const char*>(buffer.data()); *id != '\0'; id += std::strlen(id) + 1)
        ids.emplace_back(id);
    return ERROR_SUCCESS;
}

// Copies the INF into the system's INF store, so that Windows can find the driver later without
// being given the path. The path is also recorded as the place of the driver's source files.
int Preinstall(const std::string& infPath) {
    if (SetupCopyOEMInfA(infPath.c_str(), nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr)) {
        Line(" -> Preinstalling...OK");
        return 1;
    }
    ErrorLine("## Error Preinstalling");
    return 0;
}

}  // namespace

// Walks the present devices of all classes and compares their hardware identifiers with the one
// wanted. Searching stops at the first match; removing goes on to the end of the list, since
// several devices can share an identifier. The serial number counts only when removing.
int FindPnpDevices(const std::string& hardwareId, bool remove, std::int32_t serialNumber) {
    HDEVINFO list = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (list == INVALID_DEVINFO_HANDLE_VALUE) {
        DWORD error = GetLastError();
        StepError("# ERROR in SetupDiGetClassDevs ()", error);
        SetLastError(error);
        return 0;
    }
    Line(" -> Searching device...");
    bool found = false;
    int removed = 0;
    DWORD lastError = ERROR_SUCCESS;
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD index = 0;; ++index) {
        if (!SetupDiEnumDeviceInfo(list, index, &data)) {
            lastError = GetLastError();
            // Running out of items is the normal end of the walk, so it is not logged as an error,
            // but it stays in lastError: UpdateDriver takes it as proof that the device is absent.
            if (lastError != ERROR_NO_MORE_ITEMS) StepError("# ERROR in EnumDeviceInfo ()", lastError);
            break;
        }
        std::vector<std::string> ids;
        DWORD error = HardwareIds(list, data, ids);
        // A device without hardware identifiers cannot match and is passed over; any other error
        // ends the whole walk.
        if (error == ERROR_INVALID_DATA) continue;
        if (error != ERROR_SUCCESS) {
            StepError("# ERROR in SetupDiGetDeviceRegistryProperty ()", error);
            lastError = error;
            break;
        }
        DWORD uiNumber = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(list, &data, SPDRP_UI_NUMBER, nullptr, reinterpret_cast<BYTE*>(&uiNumber),
                                               sizeof uiNumber, nullptr))
            uiNumber = 0;
        for (const std::string& id : ids) {
            MonitorLine(" -> Checking device <" + id + "> <" + std::to_string(uiNumber) + ">");
            if (id != hardwareId) continue;
            Line(" -> Found device <" + hardwareId + ">");
            if (!remove) {
                found = true;
                break;
            }
            DevplugLog().WriteText(" -> Checking Serial - device: <" + std::to_string(uiNumber) + "> request: <" +
                                   Hex8(static_cast<DWORD>(serialNumber)) + ">....");
            // The number is compared as unsigned 32-bit, and -1 stands for any device with the
            // identifier. With a request of 5, a device numbered 5 is removed and one numbered 6
            // is skipped.
            if (uiNumber == static_cast<DWORD>(serialNumber) || serialNumber == -1) {
                Line("OK");
                if (SetupDiCallClassInstaller(DIF_REMOVE, list, &data)) {
                    Line("Device sucessfully removed!");
                    ++removed;
                } else {
                    StepError("# ERROR removing device", GetLastError());
                }
            } else {
                Line("Skipping");
            }
            // One matching identifier settles the device. Going on could try to remove the same
            // device twice if it lists the identifier again.
            break;
        }
        if (found) {
            lastError = ERROR_SUCCESS;
            break;
        }
    }
    // The list is released before the last error is set, because the release may itself change
    // that value.
    SetupDiDestroyDeviceInfoList(list);
    if (!remove) {
        SetLastError(lastError);
        return found ? 1 : 0;
    }
    // One removal is enough for success, even if another device failed or the walk broke off
    // later; the errors of those are in the log only.
    if (removed > 0) {
        Line(std::to_string(removed) + " devices removed!");
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    ErrorLine("# ERROR Can't find the device to remove");
    SetLastError(lastError);
    return 0;
}

// Builds the device in a fixed order: class from the INF, empty device list, device element,
// hardware identifier, registration, driver update. The update finds its devices by hardware
// identifier, so the identifier must be written and the device registered before it runs. The
// first error is kept in `error` and becomes the last error on return.
int InstallRootDevice(const std::string& hardwareId, const std::string& infPath) {
    SETUP_GUID classGuid{};
    char className[64] = {};
    if (!SetupDiGetINFClassA(infPath.c_str(), &classGuid, className, sizeof className, nullptr)) {
        DWORD error = GetLastError();
        StepError("# ERROR in GetINFClass ()", error);
        SetLastError(error);
        return 0;
    }
    Line(" -> Get INF Class...OK");
    HDEVINFO list = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    if (list == INVALID_DEVINFO_HANDLE_VALUE) {
        DWORD error = GetLastError();
        StepError("# ERROR in SetupDiCreateDeviceInfoList ()", error);
        SetLastError(error);
        return 0;
    }
    Line(" -> Create device info list...OK");
    DWORD error = ERROR_SUCCESS;
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    std::string ids = hardwareId;
    // The registry value is a list of strings closed by an empty one, hence two zeros, and both
    // count in the size passed below: "AB" is written as 4 bytes.
    ids.append(2, '\0');
    // With DICD_GENERATE_ID the class name is only the base from which setup forms a unique
    // instance identifier, so repeated installations do not collide.
    if (!SetupDiCreateDeviceInfoA(list, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &data)) {
        error = GetLastError();
        StepError("# ERROR in SetupDiCreateDeviceInfo ()", error);
    } else {
        Line(" -> Create device info ...OK");
        Line(" -> Converting device name ...OK");
        // The branches run in sequence and each failure skips the rest. The comma expression in
        // the next condition logs this step's success before it tries the registration.
        if (!SetupDiSetDeviceRegistryPropertyA(list, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                                               static_cast<DWORD>(ids.size()))) {
            error = GetLastError();
            StepError("# ERROR in SetupDiSetDeviceRegistryProperty ()", error);
        } else if (Line(" -> Set device registry properties ...OK"),
                   !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list, &data)) {
            error = GetLastError();
            StepError("# ERROR in SetupDiCallClassInstaller ()", error);
        } else {
            Line(" -> Call class installer ...OK");
            // The result is ignored on purpose of the flow: a failed copy is logged, and the
            // update below still gets the INF by its path.
            Preinstall(infPath);
            Line(" -> Update device driver");
            BOOL reboot = FALSE;
            if (UpdateDriverForPlugAndPlayDevicesA(nullptr, hardwareId.c_str(), infPath.c_str(), INSTALLFLAG_FORCE,
                                                   &reboot)) {
                Line(" -> Updateing device driver ...OK");
            } else {
                // Saved before anything is logged or removed, since both may overwrite the
                // thread's last error.
                error = GetLastError();
                StepError("# ERROR in UpdateDriverForPlugAndPlayDevices ()", error);
                // The device made for nothing goes again; the update's error stays the result's.
                if (SetupDiCallClassInstaller(DIF_REMOVE, list, &data))
                    Line(" -> Call Class Installer...OK");
                else
                    StepError("# ERROR in SetupDiCallClassInstaller ()", GetLastError());
            }
        }
    }
    SetupDiDestroyDeviceInfoList(list);
    SetLastError(error);
    return error == ERROR_SUCCESS ? 1 : 0;
}

// Returns 1 when the driver was updated or a new root device got it, else 0. Null arguments are
// treated as empty strings.
int UpdateDriver(const char* infPath, const char* hardwareId, DevplugLogCallback callback) {
    CCallLog call(callback);
    const std::string inf = infPath != nullptr ? infPath : "";
    const std::string id = hardwareId != nullptr ? hardwareId : "";
    WriteLogHeader(call.Log());
    Line("Updateing Driver");
    Line(" - INF:    <" + inf + ">");
    Line(" - Pnp ID: <" + id + ">");
    // The call works as if in "C:\": its relative paths are taken from there, but the process's
    // working folder stays as it is (the caller's other threads use it meanwhile).
    Line("CWD: <" + platform::GetCurrentWindowsFolder() + ">");
    const std::string absoluteInf = AbsolutePath(inf);
    const int found = FindPnpDevices(id, false, 0);
    // Read at once, because the next logged line could change it; it decides between installing
    // and giving up.
    const DWORD searchError = GetLastError();
    if (found) {
        Line(" -> Device found, updating driver");
        BOOL reboot = FALSE;
        if (UpdateDriverForPlugAndPlayDevicesA(nullptr, id.c_str(), absoluteInf.c_str(), kUpdateFlags, &reboot)) {
            Line("Driver updated sucessfully !");
            return 1;
        }
        const DWORD error = GetLastError();
        ErrorLine("# ERROR updating device driver. Code: <" + std::to_string(error) + "> <0x" + Hex8(error) + ">");
        Line("#  > " + platform::ErrorText(error).substr(0, 1024));
        return 0;
    }
    // Only an exhausted list shows that the device is missing. After any other error it may well
    // exist, and a second one must not be made.
    if (searchError == ERROR_NO_MORE_ITEMS) {
        Line(" -> Device not found, installing driver");
        if (InstallRootDevice(id, absoluteInf)) {
            Line("Driver installed sucessfully !");
            return 1;
        }
        ErrorLine("# ERROR installing device driver. Code: <" + std::to_string(GetLastError()) + ">");
        return 0;
    }
    ErrorLine("# ERROR enumerating devices. Code: <" + std::to_string(searchError) + ">");
    return 0;
}

// Hands the path on as given, without the call folder that UpdateDriver applies to relative paths.
int SetupOEMInf(const char* infPath) { return Preinstall(infPath != nullptr ? infPath : ""); }

// Removes the devices with the identifier whose UI number equals serialNumber, or all of them for
// -1.
int RemoveDevice(const char* hardwareId, std::int32_t serialNumber, DevplugLogCallback callback) {
    CCallLog call(callback);
    const std::string id = hardwareId != nullptr ? hardwareId : "";
    WriteLogHeader(call.Log());
    Line("RemoveDevice:");
    Line(" - PnP ID:   " + id);
    Line(" - SerialNo: " + std::to_string(serialNumber));
    const int result = FindPnpDevices(id, true, serialNumber);
    if (result)
        Line("Device sucessfully removed!");
    else
        ErrorLine("# ERROR removing device!");
    return result;
}

}  // namespace devplug
