/*
 * Reduces the Windows version record to one code per version family and answers questions about
 * the session, the process and the machine. The constructor reads the record, may let registry
 * values replace parts of it, and classifies the result last. The static type and name queries
 * build a temporary object for each call, so they see changed settings at once. Most other static
 * queries pass straight to the platform layer; the session type combines the session name with the
 * machine checks.
 */
#include "common/system/os_type_info.h"

#include <algorithm>
#include <cctype>

#include "platform/base/error.h"

#include "platform/base/machine_facts.h"
#include "platform/base/session_facts.h"
#include "platform/base/text_case.h"
#include "platform/client/processes/process.h"
#include "platform/registry/os_version.h"
#include "platform/registry/registry.h"

namespace {

// Longer session and client names are cut to this many characters.
constexpr size_t kMaxEnvText = 255;

// A DWORD value under HKEY_LOCAL_MACHINE; false when it is missing or of another type.
bool ReadMachineDword(const char* subKey, const char* name, DWORD& value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    // The size goes in as the room available and comes back as the length stored, so both type and
    // length are checked before the data counts as a DWORD.
    const bool ok =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof data;
    RegCloseKey(key);
    if (ok) value = data;
    return ok;
}

}  // namespace

COsTypeInfo::COsTypeInfo(BOOL allowOverride) {
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // On failure the members keep their initial values, so the code stays OS_UNKNOWN.
    if (!GetVersionExA(&info)) return;
    major_ = info.dwMajorVersion;
    minor_ = info.dwMinorVersion;
    build_ = info.dwBuildNumber;
    platformId_ = info.dwPlatformId;
    if (platformId_ == VER_PLATFORM_WIN32_NT) {
        if (allowOverride) {
            DWORD major = 0;
            DWORD minor = 0;
            // Both values are read into locals first, so a lone one changes nothing. Build number
            // and service pack stay those of the real system: 6 and 1 over a real 5.1 give OS_WIN7
            // with the build of the 5.1 system.
            if (ReadMachineDword("Software\\VARNOX", "WinVersion1", major) &&
                ReadMachineDword("Software\\VARNOX", "WinVersion2", minor)) {
                major_ = major;
                minor_ = minor;
                // WinPlatform 1 with them: a Windows 95/98 machine (4.0 and 4.10) is emulated.
                DWORD platform = 0;
                if (ReadMachineDword("Software\\VARNOX", "WinPlatform", platform) &&
                    platform == VER_PLATFORM_WIN32_WINDOWS)
                    platformId_ = VER_PLATFORM_WIN32_WINDOWS;
            }
        }
        servicePack_ = info.szCSDVersion;
    }
    // Must come after the overrides, since the code is derived from the replaced numbers.
    code_ = Classify(platformId_, major_, minor_);
}

// The platform is tested first because version numbers overlap between the families: 4.0 is
// Windows 95 on one platform and Windows NT on the other. An unlisted major version on the NT
// platform gives OS_UNKNOWN.
DWORD COsTypeInfo::Classify(DWORD platformId, DWORD major, DWORD minor) {
    if (platformId == VER_PLATFORM_WIN32_NT) {
        switch (major) {
            case 4:
                return OS_WINNT4;
            case 5:
                return minor == 0 ? OS_WIN2000 : minor == 5 ? OS_WIN2003 : OS_WINXP;
            case 6:
                return minor == 0 ? OS_WINVISTA : minor == 1 ? OS_WIN7 : minor == 2 ? OS_WIN8 : OS_WIN81;
            case 10:
                return OS_WIN10;
            default:
                return OS_UNKNOWN;
        }
    }
    if (platformId == VER_PLATFORM_WIN32_WINDOWS)
        return (major > 4 || (major == 4 && minor != 0)) ? OS_WIN98 : OS_WIN95;
    return OS_UNKNOWN;
}

int COsTypeInfo::GetServicePackNumber() const {
    // The unsigned char parameter matters: isdigit is undefined for the negative values that
    // characters above 127 have where char is signed.
    auto digit = std::find_if(servicePack_.begin(), servicePack_.end(),
                              [](unsigned char c) { return std::isdigit(c) != 0; });
    int number = 0;
    // Reads digits up to the first other character: "Service Pack 12a" gives 1, then 1 * 10 + 2 =
    // 12, and stops at the letter.
    for (; digit != servicePack_.end() && std::isdigit(static_cast<unsigned char>(*digit)); ++digit)
        number = number * 10 + (*digit - '0');
    return number;
}

std::string COsTypeInfo::GetServicePackText() const {
    std::string text = servicePack_;
    const std::string remove = "Service Pack";
    // The search resumes at the same position, because erasing moves the rest of the text there.
    for (size_t at = text.find(remove); at != std::string::npos; at = text.find(remove, at))
        text.erase(at, remove.size());
    return text;
}

DWORD COsTypeInfo::GetOsType(BOOL allowOverride) { return COsTypeInfo(allowOverride).GetCode(); }

std::string COsTypeInfo::GetOsName(BOOL allowOverride) { return GetOsNameOf(GetOsType(allowOverride)); }

// Compares whole codes, not bits: a set such as 192 (Vista and 7 together) has no name and gives
// an empty text.
std::string COsTypeInfo::GetOsNameOf(DWORD code) {
    switch (code) {
        case OS_WIN95:
            return "Windows 95";
        case OS_WIN98:
            return "Windows 98";
        case OS_WINNT4:
            return "Windows NT";
        case OS_WIN2000:
            return "Windows 2000";
        case OS_WINXP:
            return "Windows XP";
        case OS_WIN2003:
            return "Windows 2003";
        case OS_WINVISTA:
            return "Windows Vista";
        case OS_WIN7:
            return "Windows 7";
        case OS_WIN8:
            return "Windows 8";
        case OS_WIN81:
            return "Windows 8.1";
        case OS_WIN10:
            return "Windows 10";
        default:
            return {};
    }
}

std::string COsTypeInfo::GetSessionName() { return platform::SessionName().substr(0, kMaxEnvText); }

std::string COsTypeInfo::GetClientName() { return platform::ClientName().substr(0, kMaxEnvText); }

// The session name decides first, in upper case, so "rdp-Tcp#5" matches too. The virtual machine
// checks run only for the console, so a remote session into a virtual machine is reported as
// remote.
int COsTypeInfo::GetSessionType() {
    const std::string name = platform::ToUpperCase(GetSessionName());
    if (name != "CONSOLE") {
        if (name.starts_with("RDP")) return SESSION_RDP;
        if (name.starts_with("ICA")) return SESSION_ICA;
        return SESSION_OTHER;
    }
    if (IsVMware()) return SESSION_VMWARE;
    if (IsVirtualPC()) return SESSION_VIRTUAL_PC;
    return SESSION_CONSOLE;
}

BOOL COsTypeInfo::IsRemoteSession() { return platform::IsRemoteSession(); }

BOOL COsTypeInfo::IsProcessElevated() { return platform::IsProcessElevated(); }

BOOL COsTypeInfo::NeedsElevation() {
    // Asks for the real version, since the registry override does not change what the system
    // demands of a process.
    const DWORD code = GetOsType(FALSE);
    return (code == OS_WINVISTA || code == OS_WIN7) && !IsProcessElevated();
}

BOOL COsTypeInfo::IsWow64() { return FALSE; }

BOOL COsTypeInfo::HasSystemBattery() { return platform::HasSystemBattery(); }

std::string COsTypeInfo::GetCpuVendor() { return platform::CpuVendor(); }

// The machine's firmware strings tell the make of a virtual machine. Probing the hypervisor with
// special instructions or I/O ports faults outside one, so it is never done.
BOOL COsTypeInfo::IsVMware() { return platform::IsVMwareMachine(); }

BOOL COsTypeInfo::IsVirtualPC() { return platform::IsVirtualPcMachine(); }

std::string COsTypeInfo::GetProcessUserName(HANDLE process, BOOL withDomain) {
    DWORD processId = 0;
    if (process != nullptr) {
        processId = GetProcessId(process);
        // Id 0 stands for the own process below, so a handle without an id must end here or the
        // caller's own user would be reported for it.
        if (processId == 0) return {};
    }
    auto account = platform::ProcessAccount(processId);
    if (!account) return {};
    // An account without a domain gives the bare user name even with the flag, not a leading
    // backslash.
    if (withDomain && !account->domain.empty()) return account->domain + "\\" + account->user;
    return account->user;
}
