/*
 * Writes the block that opens a call's log, gathering the system's data, the library's file
 * version and the local time afresh on each call.
 */
#include "devplug/log_header.h"

#include <cstdio>
#include <string>

#include "common/data/file_version_info.h"
#include "common/system/os_type_info.h"
#include "platform/base/library.h"
#include "platform/base/local_time.h"

namespace devplug {
namespace {

constexpr const char* kDashLine = "-------------------------------------------------------------\n";

// The version of this library's own file, found as the system finds "devplug.dll".
std::string OwnVersion() {
    // Loading by name yields the library already in the process or the one the system finds. If
    // that or the path query fails, the version stays empty and the header is still written.
    platform::Library self("devplug.dll");
    if (!self.IsLoaded()) return {};
    char path[4096];
    if (GetModuleFileNameA(self.Get(), path, sizeof path) == 0) return {};
    return GetFileVersionText(path);
}

}  // namespace

void WriteLogHeader(CDebugOutput& log) {
    COsTypeInfo os;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char date[64];
    // Fields are padded with zeros to a fixed width, so hour 9 appears as "09"; dots separate the
    // time parts too.
    std::snprintf(date, sizeof date, "%02u.%02u.%04u %02u.%02u.%02u", now.wDay, now.wMonth, now.wYear, now.wHour,
                  now.wMinute, now.wSecond);
    log.WriteText(kDashLine);
    log.WriteText("OS:          " + COsTypeInfo::GetOsName() + " / " + os.GetServicePackText() + "\n");
    log.WriteText("Version:     " + std::to_string(os.GetMajorVersion()) + "." + std::to_string(os.GetMinorVersion()) +
                  "\n");
    log.WriteText("PnP DLL:     " + OwnVersion() + "\n");
    log.WriteText(std::string("Date:        ") + date + "\n");
    log.WriteText(kDashLine);
}

}  // namespace devplug
