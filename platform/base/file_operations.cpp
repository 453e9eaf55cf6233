/*
 * Carries out the Win32 calls for copying a file and creating a folder on the Linux file system.
 * Both map the Windows path first, then check the cases that have a Win32 error of their own, and
 * only then act. What still goes wrong is translated from the system's error code. Failures return
 * FALSE with the last error set.
 */
#include "platform/base/file_operations.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/root.h"

namespace fs = std::filesystem;

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

DWORD ErrorOf(const std::error_code& ec) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system || ec == std::errc::is_a_directory)
        return ERROR_ACCESS_DENIED;
    // A missing file cannot be told from a missing folder here; CopyFileA has already sorted that
    // out for its source.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return ERROR_PATH_NOT_FOUND;
    if (ec == std::errc::no_space_on_device) return ERROR_DISK_FULL;
    if (ec == std::errc::file_exists) return ERROR_ALREADY_EXISTS;
    return ERROR_GEN_FAILURE;
}

std::optional<fs::path> Map(LPCSTR windowsPath) {
    if (windowsPath == nullptr || *windowsPath == '\0') return std::nullopt;
    return platform::MapWindowsPath(windowsPath);
}

// The parent folder of a mapped path exists as a folder.
bool ParentIsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path.parent_path(), ec);
}

}  // namespace

BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
    const auto source = Map(existingFileName);
    const auto target = Map(newFileName);
    if (!source || !target) return Fail(ERROR_PATH_NOT_FOUND);
    std::error_code ec;
    const fs::file_status sourceStatus = fs::status(*source, ec);
    if (!fs::exists(sourceStatus))
        return Fail(ParentIsFolder(*source) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    if (!fs::is_regular_file(sourceStatus)) return Fail(ERROR_ACCESS_DENIED);
    if (!ParentIsFolder(*target)) return Fail(ERROR_PATH_NOT_FOUND);
    const fs::file_status targetStatus = fs::status(*target, ec);
    if (fs::exists(targetStatus)) {
        if (failIfExists) return Fail(ERROR_FILE_EXISTS);
        if (!fs::is_regular_file(targetStatus)) return Fail(ERROR_ACCESS_DENIED);
        // Compares the files themselves, so two spellings or hard links of one file are caught
        // before it is copied onto itself.
        if (fs::equivalent(*source, *target, ec)) return Fail(ERROR_SHARING_VIOLATION);
    }
    fs::copy_file(*source, *target, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(ErrorOf(ec));
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
    (void)securityAttributes;
    const auto folder = Map(pathName);
    if (!folder) return Fail(ERROR_PATH_NOT_FOUND);
    // "x\" names the folder x.
    const fs::path path = folder->has_filename() ? *folder : folder->parent_path();
    std::error_code ec;
    // Does not follow links, so even a dangling link takes the name.
    if (fs::exists(fs::symlink_status(path, ec))) return Fail(ERROR_ALREADY_EXISTS);
    if (!ParentIsFolder(path)) return Fail(ERROR_PATH_NOT_FOUND);
    // False without an error code means that the folder appeared after the check above.
    if (!fs::create_directory(path, ec)) return Fail(ec ? ErrorOf(ec) : ERROR_ALREADY_EXISTS);
    return TRUE;
}
