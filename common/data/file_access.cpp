/*
 * Maps Windows paths to local ones, works on the files with standard streams, and reports each
 * failure as a Win32 number in the error argument, which stays untouched on success. Reading and
 * sizing need an existing regular file, while writing creates a missing one. The streams do not
 * tell why an open failed, so OpenError works out the number afterwards from the state of the
 * path.
 */
#include "common/data/file_access.h"

#include <fstream>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/root.h"

namespace data_files {
namespace fs = std::filesystem;

std::optional<fs::path> Map(std::string_view windowsPath, DWORD& error) {
    auto mapped = platform::MapWindowsPath(windowsPath);
    // The empty path is refused here whatever the mapping makes of it.
    if (!mapped || windowsPath.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    return mapped;
}

// The parent folder is tested first, so a missing folder is told apart from a missing file. A
// directory counts as access denied. If the file is missing on a write, its creation was refused,
// so that is access denied too.
DWORD OpenError(const fs::path& path, bool forWriting) {
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec)) return ERROR_PATH_NOT_FOUND;
    auto status = fs::status(path, ec);
    if (fs::is_directory(status)) return ERROR_ACCESS_DENIED;
    if (!fs::exists(status)) return forWriting ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return ERROR_ACCESS_DENIED;
}

namespace {

// The mapped path of an existing regular file, or nothing with the error an open would give.
std::optional<fs::path> MapRegularFile(std::string_view windowsPath, DWORD& error) {
    auto path = Map(windowsPath, error);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
        error = OpenError(*path, false);
        return std::nullopt;
    }
    return path;
}

bool SizeOf(const fs::path& path, std::uint64_t& size, DWORD& error) {
    std::error_code ec;
    size = fs::file_size(path, ec);
    if (ec) {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

}  // namespace

bool Size(std::string_view windowsPath, std::uint64_t& size, DWORD& error) {
    auto path = MapRegularFile(windowsPath, error);
    return path && SizeOf(*path, size, error);
}

bool Read(std::string_view windowsPath, std::uint64_t offset, std::uint64_t count, std::string& bytes,
          DWORD& error) {
    auto path = MapRegularFile(windowsPath, error);
    if (!path) return false;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        error = OpenError(*path, false);
        return false;
    }
    std::uint64_t size = 0;
    if (!SizeOf(*path, size, error)) return false;
    if (offset > size) {
        error = ERROR_HANDLE_EOF;
        return false;
    }
    // kRest has to be replaced before the range check, which it would otherwise fail. The
    // subtraction cannot wrap, because offsets beyond the end were rejected above. With size 10
    // and offset 4 it becomes 6, while an explicit count of 7 fails; an offset equal to the size
    // reads zero bytes and succeeds.
    if (count == kRest) count = size - offset;
    if (count > size - offset) {
        error = ERROR_HANDLE_EOF;
        return false;
    }
    bytes.assign(static_cast<std::size_t>(count), '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // The file can shrink after its size was taken. The caller's bytes have already been
    // overwritten when this fails.
    if (static_cast<std::uint64_t>(in.gcount()) != count) {
        error = ERROR_HANDLE_EOF;
        return false;
    }
    return true;
}

bool Write(std::string_view windowsPath, std::uint64_t offset, const void* bytes, std::size_t count,
           bool truncate, DWORD& error) {
    auto path = Map(windowsPath, error);
    if (!path) return false;
    std::error_code ec;
    if (fs::is_directory(*path, ec)) {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    // The read-and-write open below does not create a missing file, so an empty one is made first.
    if (!fs::exists(*path, ec)) {
        std::ofstream create(*path, std::ios::binary);
        if (!create) {
            error = OpenError(*path, true);
            return false;
        }
    }
    {
        // Opening for input as well keeps the existing contents, which output alone would
        // truncate. The enclosing block closes the stream before the file is resized.
        std::fstream out(*path, std::ios::binary | std::ios::in | std::ios::out);
        if (!out) {
            error = OpenError(*path, true);
            return false;
        }
        out.seekp(static_cast<std::streamoff>(offset));
        // With a count of 0 the bytes pointer is not used, so it may be null.
        if (count > 0) out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
        // Buffered data may fail only when it reaches the file; flushing here lets the test below
        // see that, where the destructor would hide it.
        out.flush();
        if (!out) {
            error = ERROR_DISK_FULL;
            return false;
        }
    }
    if (truncate) {
        // Offset 4 with 3 bytes leaves a file of 7 bytes, and a count of 0 cuts the file at the
        // offset.
        fs::resize_file(*path, offset + count, ec);
        if (ec) {
            error = ERROR_ACCESS_DENIED;
            return false;
        }
    }
    return true;
}

}  // namespace data_files
