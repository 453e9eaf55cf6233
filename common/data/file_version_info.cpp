/*
 * Reads the version stamp of a file and serves it as fixed numbers or as named strings. Load has
 * to succeed first; until then, and again after Free, the getters return FALSE or empty text. The
 * free functions at the end wrap this for one file and for the running program.
 */
#include "common/data/file_version_info.h"

#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/base/library.h"
#include "platform/base/root.h"

namespace {

// A path with a leading slash is taken as it stands only if it exists; otherwise it is mapped like
// any Windows path.
std::optional<std::filesystem::path> FilePath(const std::string& path) {
    // A Linux path names a file outside the root (the program's own, in a build tree).
    if (!path.empty() && path[0] == '/') {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return std::filesystem::path(path);
    }
    return platform::MapWindowsPath(path);
}

}  // namespace

BOOL CFileVersionInfo::Load(const std::string& path) {
    // Dropping the old data first means that a failed load leaves the object empty, not holding
    // the previous file's version.
    Free();
    auto file = FilePath(path);
    if (!file) return FALSE;
    auto stamp = platform::ReadVersionStamp(*file);
    if (!stamp) return FALSE;
    m_data = std::make_unique<platform::VersionStamp>(std::move(*stamp));
    m_dwTranslation = kStampTranslation;
    return TRUE;
}

void CFileVersionInfo::Free() {
    m_data.reset();
    m_dwTranslation = 0;
}

BOOL CFileVersionInfo::GetFixedInfo(VS_FIXEDFILEINFO& info) const {
    if (!m_data) return FALSE;
    const auto& f = m_data->fileVersion;
    const auto& p = m_data->productVersion;
    info = VS_FIXEDFILEINFO{};
    info.dwFileVersionMS = (DWORD{f[0]} << 16) | f[1];
    info.dwFileVersionLS = (DWORD{f[2]} << 16) | f[3];
    info.dwProductVersionMS = (DWORD{p[0]} << 16) | p[1];
    info.dwProductVersionLS = (DWORD{p[2]} << 16) | p[3];
    return TRUE;
}

std::string CFileVersionInfo::GetFileVersion() const {
    VS_FIXEDFILEINFO info;
    if (!GetFixedInfo(info)) return {};
    char text[40];
    std::snprintf(text, sizeof text, "%u.%u.%u", info.dwProductVersionMS >> 16,
                  info.dwProductVersionMS & 0xFFFF, info.dwProductVersionLS >> 16);
    return text;
}

std::string CFileVersionInfo::GetString(const std::string& name, DWORD translation) const {
    if (!m_data) return {};
    // Translation 0 accepts whatever was loaded; any other value must match the loaded one
    // exactly.
    if (translation != 0 && translation != m_dwTranslation) return {};
    auto it = m_data->strings.find(name);
    return it != m_data->strings.end() ? it->second : std::string();
}

std::string CFileVersionInfo::GetFileVersionText() const {
    std::string text;
    for (char c : GetString("FileVersion")) {
        if (c == ' ') continue;
        text.push_back(c == ',' ? '.' : c);
    }
    return text;
}

std::string GetFileVersionText(const std::string& path) {
    CFileVersionInfo info;
    if (!info.Load(path)) return {};
    return info.GetFileVersionText();
}

std::string GetOwnModuleVersion() {
    char path[4096];
    // A null module handle stands for the running program's own file, and a result of 0 means that
    // its path could not be found.
    if (GetModuleFileNameA(nullptr, path, sizeof path) == 0) return {};
    return GetFileVersionText(path);
}
