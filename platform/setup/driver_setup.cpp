// Driver setup from INF files: an INF's class, INF files copied into the root's INF folder, and the
// driver update that copies an INF's files and installs its service for a hardware identifier and
// rebuilds the stacks of the devices that list it. An INF is data: its files come from its own
// folder and go to the root's system folders only, its service must be a kernel driver whose
// binary lies in the driver folder, and nothing of it becomes a command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/file_trust.h"
#include "platform/base/ntstatus.h"
#include "platform/base/root.h"
#include "platform/base/root_files.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"
#include "platform/base/user_owned_file.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/devices/setup_protocol.h"
#include "platform/registry/registry.h"
#include "platform/setup/inf_file.h"
#include "platform/setup/setup_api.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxInfSize = 1u << 20;
// No driver file an INF copies is larger.
constexpr off_t kMaxCopiedFileSize = 64 << 20;
constexpr const char* kDriverFolder = "C:\\WINDOWS\\SYSTEM32\\DRIVERS\\";
constexpr const char* kInfFolder = "C:\\Windows\\INF";

// The file's bytes; a Win32 error.
DWORD ReadFileText(const char* windowsPath, std::string& text) {
    if (windowsPath == nullptr || *windowsPath == '\0') return ERROR_INVALID_PARAMETER;
    std::optional<fs::path> path = platform::MapWindowsPath(windowsPath);
    std::error_code error;
    if (!path || !fs::is_regular_file(*path, error)) return ERROR_FILE_NOT_FOUND;
    if (fs::file_size(*path, error) > kMaxInfSize) return ERROR_INVALID_DATA;
    std::ifstream file(*path, std::ios::binary);
    if (!file) return ERROR_ACCESS_DENIED;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return ERROR_SUCCESS;
}

DWORD LoadInf(const char* windowsPath, std::optional<platform::setup::CInfFile>& inf) {
    std::string text;
    DWORD error = ReadFileText(windowsPath, text);
    if (error != ERROR_SUCCESS) return error;
    inf = platform::setup::CInfFile::Parse(text);
    return inf ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

bool ParseGuid(const std::string& text, SETUP_GUID& guid) {
    unsigned data1 = 0, data2 = 0, data3 = 0, b[8] = {};
    char close = 0;
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &data1, &data2, &data3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
        close != '}')
        return false;
    guid.Data1 = data1;
    guid.Data2 = static_cast<std::uint16_t>(data2);
    guid.Data3 = static_cast<std::uint16_t>(data3);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(b[i]);
    return true;
}

bool Privileged() { return platform::IsPrivilegedUser(platform::CurrentUserId()); }

// "C:\Windows\System32\drivers\x.sys" -> "x.sys"; empty for a binary anywhere else.
std::string DriverFileOf(const std::string& binary) {
    std::string text = binary;
    for (char& c : text)
        if (c == '/') c = '\\';
    const std::string folder = kDriverFolder;
    if (text.size() <= folder.size() || platform::ToUpperCase(text.substr(0, folder.size())) != folder) return {};
    std::string file = text.substr(folder.size());
    if (file.find('\\') != std::string::npos || file == "." || file == ".." || file.size() < 5 ||
        platform::ToUpperCase(file.substr(file.size() - 4)) != ".SYS")
        return {};
    return file;
}

// A registry key's name: no separator, nothing empty.
bool IsKeyName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.find('\\') == std::string::npos && name != "." &&
           name != "..";
}

LSTATUS SetText(HKEY key, const char* name, DWORD type, const std::string& value) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

LSTATUS SetNumber(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

DWORD WriteService(const platform::setup::InfService& service, const std::string& file) {
    const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + service.name;
    HKEY key = nullptr;
    LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    result = SetText(key, "ImagePath", REG_EXPAND_SZ, "System32\\drivers\\" + file);
    if (result == ERROR_SUCCESS) result = SetNumber(key, "Type", static_cast<DWORD>(service.serviceType));
    if (result == ERROR_SUCCESS) result = SetNumber(key, "Start", static_cast<DWORD>(service.startType));
    if (result == ERROR_SUCCESS) result = SetNumber(key, "ErrorControl", static_cast<DWORD>(service.errorControl));
    RegCloseKey(key);
    return static_cast<DWORD>(result);
}

DWORD BindDevice(const std::string& instance, const std::string& service, const platform::setup::CInfFile& inf) {
    const std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + instance;
    HKEY key = nullptr;
    LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    result = SetText(key, "Service", REG_SZ, service);
    if (result == ERROR_SUCCESS && !inf.ClassName().empty()) result = SetText(key, "Class", REG_SZ, inf.ClassName());
    if (result == ERROR_SUCCESS && !inf.ClassGuid().empty())
        result = SetText(key, "ClassGUID", REG_SZ, inf.ClassGuid());
    RegCloseKey(key);
    return static_cast<DWORD>(result);
}

// The instances of the present devices that list the identifier (as setup matches: without
// regard to case); a Win32 error.
DWORD MatchingDevices(const std::string& hardwareId, std::vector<std::string>& instances) {
    HDEVINFO list = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (list == INVALID_DEVINFO_HANDLE_VALUE) return GetLastError();
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD index = 0; SetupDiEnumDeviceInfo(list, index, &data); ++index) {
        DWORD required = 0;
        SetupDiGetDeviceRegistryPropertyA(list, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &required);
        std::vector<BYTE> ids(required + 2, 0);
        if (!SetupDiGetDeviceRegistryPropertyA(list, &data, SPDRP_HARDWAREID, nullptr, ids.data(),
                                               static_cast<DWORD>(ids.size()), nullptr))
            continue;
        for (const char* id = reinterpret_cast<const char*>(ids.data()); *id != '\0'; id += std::strlen(id) + 1)
            if (platform::EqualNoCase(id, hardwareId)) {
                char instance[512];
                if (SetupDiGetDeviceInstanceIdA(list, &data, instance, sizeof instance, nullptr))
                    instances.emplace_back(instance);
                break;
            }
    }
    SetupDiDestroyDeviceInfoList(list);
    return ERROR_SUCCESS;
}

// The INF's folder as a Windows path ("C:\drivers\x.inf" -> "C:\drivers"; "x.inf" -> "").
std::string FolderOf(const std::string& infPath) {
    const std::size_t slash = infPath.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : infPath.substr(0, slash);
}

// A driver package's folder (the INF's), opened once from the root folder one name at a time, never
// through a link, and only when it and every folder on its way belong to root, the root's owner or the
// caller and nobody else may change them: the INF and the files it copies are then read from that
// descriptor, so that a folder swapped for a link after it was looked at cannot bring another
// folder's files (another user's private ones) into the root's system folders, readable by all.
class PackageFolder {
public:
    // A Win32 error; `name` is the INF's own name in the folder.
    DWORD Open(const std::string& infWindowsPath, std::string& name) {
        std::optional<fs::path> path = platform::MapWindowsPath(infWindowsPath);
        if (!path || !path->has_parent_path() || !path->has_filename()) return ERROR_FILE_NOT_FOUND;
        std::string why;
        fd_ = platform::OpenRootPath(path->parent_path(),
                                     {.folder = true, .alsoOwner = ::geteuid(), .stickyInside = true}, why);
        if (!fd_) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        folder_ = FolderOf(infWindowsPath);
        if (!folder_.empty()) folder_ += '\\';
        name = path->filename().string();
        return ERROR_SUCCESS;
    }

    // The bytes of the file `name` (a plain name, matched without regard to case as Windows does) of
    // the folder, at most `limit` of them; a Win32 error. The checks are made on what was opened.
    DWORD Read(const std::string& name, off_t limit, std::string& bytes) const {
        bytes.clear();
        if (name.empty() || name.find_first_of("\\/") != std::string::npos || name == "." || name == "..")
            return ERROR_FILE_NOT_FOUND;
        std::string actual = name;
        if (std::optional<fs::path> mapped = platform::MapWindowsPath(folder_ + name); mapped && mapped->has_filename())
            actual = mapped->filename().string();
        const int fd = ::openat(fd_.Get(), actual.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        platform::UniqueFd file(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return ERROR_FILE_NOT_FOUND;
        if (!platform::UntrustedFileReason(info, {RootOwner(), ::geteuid()}, {}).empty()) return ERROR_ACCESS_DENIED;
        if (info.st_size > limit) return ERROR_INVALID_DATA;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return ERROR_GEN_FAILURE;
            if (got == 0) return ERROR_SUCCESS;
            bytes.append(buffer, static_cast<std::size_t>(got));
            if (bytes.size() > static_cast<std::size_t>(limit)) return ERROR_INVALID_DATA;
        }
    }

private:
    static uid_t RootOwner() {
        struct stat info {};
        return ::stat(platform::RootFolder().c_str(), &info) == 0 ? info.st_uid : 0;
    }

    platform::UniqueFd fd_;
    std::string folder_;  // the INF's folder as the caller named it, with its separator
};

// The INF at `windowsPath`, read from its package folder (left open in `folder` for its files).
DWORD LoadPackageInf(const char* windowsPath, PackageFolder& folder, std::string& text) {
    if (windowsPath == nullptr || *windowsPath == '\0') return ERROR_INVALID_PARAMETER;
    std::string name;
    if (DWORD error = folder.Open(windowsPath, name); error != ERROR_SUCCESS) return error;
    return folder.Read(name, static_cast<off_t>(kMaxInfSize), text);
}

// Makes the folder and those above it that are missing, open to read for all and to write for
// their user alone, whatever the process's umask.
bool MakeFolders(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return true;
    if (!folder.has_parent_path() || folder.parent_path() == folder || !MakeFolders(folder.parent_path())) return false;
    if (::mkdir(folder.c_str(), 0755) == 0)
        ::chmod(folder.c_str(), 0755);
    else if (errno != EEXIST)
        return false;
    return fs::is_directory(folder, error);
}

// Copies the files the install section names from the INF's folder into their folders of the root.
// Every source is read before the first file is written, so that a missing one installs nothing;
// each file is written whole under a private name and renamed into place, into a folder that belongs
// to the root's owner (or root) and that nobody else may write.
DWORD CopyDriverFiles(const PackageFolder& package, const std::vector<platform::setup::InfFileCopy>& copies) {
    std::vector<std::string> contents(copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (DWORD error = package.Read(copies[i].sourceName, kMaxCopiedFileSize, contents[i]); error != ERROR_SUCCESS)
            return error;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        std::optional<fs::path> target = platform::MapWindowsPath(copies[i].destinationFolder);
        if (!target || !MakeFolders(*target)) return ERROR_PATH_NOT_FOUND;
        std::string why;
        if (!platform::ReplaceOwnedFile(*target, copies[i].destinationName.c_str(), contents[i], why))
            return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

}  // namespace

BOOL SetupDiGetINFClassA(const char* infName, SETUP_GUID* classGuid, char* className, DWORD size, DWORD* required) {
    std::optional<platform::setup::CInfFile> inf;
    DWORD error = LoadInf(infName, inf);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    const std::string name = inf->ClassName();
    SETUP_GUID guid{};
    if (name.empty() || !ParseGuid(inf->ClassGuid(), guid)) {
        SetLastError(ERROR_INVALID_CLASS);
        return FALSE;
    }
    if (required != nullptr) *required = static_cast<DWORD>(name.size() + 1);
    if (classGuid != nullptr) *classGuid = guid;
    if (className == nullptr || size < name.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(className, name.c_str(), name.size() + 1);
    return TRUE;
}

BOOL SetupCopyOEMInfA(const char* source, const char* /*mediaLocation*/, DWORD mediaType, DWORD copyStyle,
                      char* destination, DWORD size, DWORD* required, char** component) {
    if (component != nullptr) *component = nullptr;
    if (mediaType != SPOST_PATH || copyStyle != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Privileged()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::string text;
    PackageFolder package;
    DWORD error = LoadPackageInf(source, package, text);
    if (error == ERROR_SUCCESS && !platform::setup::CInfFile::Parse(text)) error = ERROR_INVALID_DATA;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    std::optional<fs::path> folder = platform::MapWindowsPath(kInfFolder);
    std::error_code fsError;
    if (!folder || (fs::create_directories(*folder, fsError), fsError)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The copy is written whole under a private name first and then linked to its "oem<n>.inf" name,
    // which fails if the name is taken: an "oem<n>.inf" is never seen half-written, neither by an
    // installer copying the same INF at the same time (which would take it for another and copy again)
    // nor after an installer killed while it wrote.
    std::string staged = (*folder / ".copy-XXXXXX").string();
    int fd = ::mkostemp(staged.data(), O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        return FALSE;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fchmod(fd, 0644) == 0;
    ::close(fd);
    struct StagedCopy {
        std::string path;
        ~StagedCopy() { ::unlink(path.c_str()); }
    } stagedCopy{staged};
    if (!written) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    std::string name;
    // An identical INF copied before keeps its name; else the first free number is taken.
    for (int number = 0; number < 100000 && name.empty(); ++number) {
        const std::string candidate = "oem" + std::to_string(number) + ".inf";
        const fs::path target = *folder / candidate;
        if (::link(staged.c_str(), target.c_str()) == 0) {
            name = candidate;
            break;
        }
        if (errno != EEXIST) {
            SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
            return FALSE;
        }
        std::string existing;
        if (fs::is_regular_file(fs::symlink_status(target, fsError)) &&
            ReadFileText((std::string(kInfFolder) + "\\" + candidate).c_str(), existing) == ERROR_SUCCESS &&
            existing == text)
            name = candidate;
    }
    if (name.empty()) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    const std::string full = std::string(kInfFolder) + "\\" + name;
    if (required != nullptr) *required = static_cast<DWORD>(full.size() + 1);
    if (destination != nullptr) {
        if (size < full.size() + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(destination, full.c_str(), full.size() + 1);
    }
    return TRUE;
}

BOOL UpdateDriverForPlugAndPlayDevicesA(HWND_SETUP /*parent*/, const char* hardwareId, const char* fullInfPath,
                                        DWORD /*flags*/, BOOL* rebootRequired) {
    if (rebootRequired != nullptr) *rebootRequired = FALSE;
    auto fail = [](DWORD error) {
        SetLastError(error);
        return FALSE;
    };
    if (hardwareId == nullptr || *hardwareId == '\0') return fail(ERROR_INVALID_PARAMETER);
    if (!Privileged()) return fail(ERROR_ACCESS_DENIED);
    PackageFolder package;
    std::string text;
    if (DWORD error = LoadPackageInf(fullInfPath, package, text); error != ERROR_SUCCESS) return fail(error);
    std::optional<platform::setup::CInfFile> inf = platform::setup::CInfFile::Parse(text);
    if (!inf) return fail(ERROR_INVALID_DATA);
    // Everything the INF asks for is checked before anything is written.
    std::optional<platform::setup::InfDriver> driver = inf->FindDriver(hardwareId);
    if (!driver) return fail(ERROR_NO_COMPAT_DRIVERS);
    const platform::setup::InfService* service = driver->FunctionDriver();
    if (service == nullptr || !IsKeyName(service->name)) return fail(ERROR_SECTION_NOT_FOUND);
    // Kernel drivers only: a service of any other type would make its binary a command line.
    if (service->serviceType != 1) return fail(ERROR_INVALID_DATA);
    const std::string file = DriverFileOf(service->serviceBinary);
    if (file.empty()) return fail(ERROR_BAD_PATHNAME);
    std::optional<std::vector<platform::setup::InfFileCopy>> copies = inf->CopyFiles(driver->installSection);
    if (!copies) return fail(ERROR_INVALID_DATA);
    std::vector<std::string> instances;
    if (DWORD error = MatchingDevices(hardwareId, instances); error != ERROR_SUCCESS) return fail(error);
    if (instances.empty()) return fail(ERROR_NO_SUCH_DEVINST);
    if (DWORD error = CopyDriverFiles(package, *copies); error != ERROR_SUCCESS) return fail(error);
    if (DWORD error = WriteService(*service, file); error != ERROR_SUCCESS) return fail(error);
    DWORD result = ERROR_SUCCESS;
    for (const std::string& instance : instances) {
        if (DWORD error = BindDevice(instance, service->name, *inf); error != ERROR_SUCCESS) return fail(error);
        std::int32_t status = 0;
        DWORD error = platform::client::SendPnpAction(instance, platform::client::PnpAction::Reinstall, &status);
        if (error != ERROR_SUCCESS) {
            result = error;
        } else if (status == STATUS_DEVICE_BUSY) {
            // Files are open on it: the new driver comes with its next start.
            if (rebootRequired != nullptr) *rebootRequired = TRUE;
        } else if (status < 0) {
            result = ERROR_GEN_FAILURE;
        }
    }
    if (result != ERROR_SUCCESS) return fail(result);
    return TRUE;
}
