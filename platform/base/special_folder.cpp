/*
 * Maps CSIDL numbers to fixed Windows paths and fills in the account name for per-user folders.
 * The paths are put together as text; the disk is not consulted, so a returned folder need not
 * exist.
 */
#include "platform/base/special_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string CurrentUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, and 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the uid has no entry and shows that only by a null result, so
    // both are checked. pw_name points into the local buffer; returning a std::string copies it in
    // time.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    // An account without an entry still gets a stable, non-empty name, such as "user4711" for uid
    // 4711.
    return "user" + std::to_string(::geteuid());
}

std::string SpecialFolderPath(int csidl) {
    const std::string profile = "C:\\Users\\" + CurrentUserName();
    const std::string roaming = profile + "\\AppData\\Roaming";
    const std::string startMenu = roaming + "\\Microsoft\\Windows\\Start Menu";
    const std::string commonStartMenu = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    // Flags sit in the second byte and are removed first: 0x801A becomes 0x1A, the roaming folder.
    switch (csidl & ~CSIDL_FLAG_MASK) {
        case CSIDL_DESKTOP:
        case CSIDL_DESKTOPDIRECTORY:
            return profile + "\\Desktop";
        case CSIDL_PROGRAMS:
            return startMenu + "\\Programs";
        case CSIDL_PERSONAL:
            return profile + "\\Documents";
        case CSIDL_STARTUP:
            return startMenu + "\\Programs\\Startup";
        case CSIDL_STARTMENU:
            return startMenu;
        case CSIDL_FONTS:
            return "C:\\Windows\\Fonts";
        case CSIDL_COMMON_STARTMENU:
            return commonStartMenu;
        case CSIDL_COMMON_PROGRAMS:
            return commonStartMenu + "\\Programs";
        case CSIDL_COMMON_STARTUP:
            return commonStartMenu + "\\Programs\\Startup";
        case CSIDL_COMMON_DESKTOPDIRECTORY:
            return "C:\\Users\\Public\\Desktop";
        case CSIDL_APPDATA:
            return roaming;
        case CSIDL_LOCAL_APPDATA:
            return profile + "\\AppData\\Local";
        case CSIDL_COMMON_APPDATA:
            return "C:\\ProgramData";
        case CSIDL_WINDOWS:
            return "C:\\Windows";
        case CSIDL_SYSTEM:
            return "C:\\Windows\\System32";
        case CSIDL_PROGRAM_FILES:
            return "C:\\Program Files";
        case CSIDL_PROFILE:
            return profile;
        case CSIDL_PROGRAM_FILESX86:
            return "C:\\Program Files (x86)";
        case CSIDL_PROGRAM_FILES_COMMON:
            return "C:\\Program Files\\Common Files";
        case CSIDL_COMMON_DOCUMENTS:
            return "C:\\Users\\Public\\Documents";
        default:
            return {};
    }
}

}  // namespace platform
