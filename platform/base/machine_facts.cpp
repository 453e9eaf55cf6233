/*
 * Answers questions about the processor, the firmware strings, the power supplies and process
 * owners from what the system reports, asking afresh on each call. The firmware and battery
 * answers share one path: SysFolder picks the root's copy of a folder or the machine's, and
 * ReadLine takes the first line of a file in it. A file that cannot be read gives an empty text,
 * so the virtual-machine and battery checks then answer no instead of failing.
 */
#include "platform/base/machine_facts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The root's own copy of a /sys folder when it has one, else the machine's.
fs::path SysFolder(const char* relative) {
    // The choice is made per folder: a root that has only class/dmi/id still gets its power
    // supplies from the machine. `relative` must not begin with a slash, since joining an absolute
    // path would drop the root.
    std::error_code ec;
    fs::path own = RootFolder() / "sys" / relative;
    if (fs::is_directory(own, ec)) return own;
    return fs::path("/sys") / relative;
}

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

bool Contains(std::string_view text, std::string_view part) {
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

std::string UserOf(uid_t uid) {
    // sysconf returns -1 when it has no figure to give, hence the fallback size.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 for a user without an entry and then leaves `found` null; such a
    // user is named by its number, e.g. "1234".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

std::string CpuVendor() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // CPUID leaf 0 gives the text in the order EBX, EDX, ECX ("Genu", "ineI", "ntel"); the
        // thirteenth byte stays zero and ends it.
        char vendor[13] = {};
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
        return vendor;
    }
#endif
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("vendor_id")) {
            auto colon = line.find(':');
            if (colon == std::string::npos) break;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value.substr(0, 12);
        }
    }
    return {};
}

DmiFacts ReadDmiFacts() {
    const fs::path folder = SysFolder("class/dmi/id");
    return {ReadLine(folder / "sys_vendor"), ReadLine(folder / "product_name")};
}

bool IsVMwareMachine() {
    const DmiFacts dmi = ReadDmiFacts();
    return Contains(dmi.vendor, "VMware") || Contains(dmi.product, "VMware");
}

bool IsVirtualPcMachine() {
    const DmiFacts dmi = ReadDmiFacts();
    return Contains(dmi.vendor, "Microsoft Corporation") && Contains(dmi.product, "Virtual Machine");
}

bool HasSystemBattery() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(SysFolder("class/power_supply"), ec)) {
        if (ReadLine(entry.path() / "type") == "Battery") return true;
    }
    return false;
}

bool IsProcessElevated() { return IsPrivilegedUser(CurrentUserId()); }

std::optional<AccountName> ProcessAccount(DWORD processId) {
    uid_t uid = ::geteuid();
    if (processId != 0 && processId != static_cast<DWORD>(::getpid())) {
        struct stat info {};
        const std::string proc = "/proc/" + std::to_string(processId);
        if (::stat(proc.c_str(), &info) != 0) return std::nullopt;
        uid = info.st_uid;
    }
    char host[256] = {};
    // One byte is held back because a cut-off name may come without its ending zero; the cleared
    // last byte supplies it.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string domain = host;
    // "pc7.example" becomes "PC7"; a name without a dot is kept whole.
    domain = ToUpperCase(domain.substr(0, domain.find('.')));
    return AccountName{domain, UserOf(uid)};
}

}  // namespace platform
