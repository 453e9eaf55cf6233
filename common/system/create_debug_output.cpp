/*
 * Reads logging settings from the registry and turns them into a ready log channel. Each branch
 * sets its channel up completely before moving it into `channel`, so an exception during set-up
 * leaves that pointer null. The last step then supplies the silent channel, which callers can use
 * like the others.
 */
#include "common/system/create_debug_output.h"

#include "common/system/debug_output_file.h"
#include "common/system/debug_output_monitor2.h"
#include "common/system/registry.h"

std::unique_ptr<CDebugOutput> CreateDebugOutput(const std::string& keyPath, const std::string& channelName) {
    std::unique_ptr<CDebugOutput> channel;
    try {
        CRegistry registry(HKEY_LOCAL_MACHINE);
        DWORD protocol = 0;
        registry.ReadDword(keyPath.c_str(), "Protocol", protocol);
        if (protocol == 1) {
            auto monitor = std::make_unique<CDebugOutputMonitor2>();
            // The result is not checked: a channel that could not attach is still returned, and it
            // drops its lines.
            monitor->AttachMonitor(channelName.c_str());
            channel = std::move(monitor);
        } else if (protocol == 2 || protocol == 3) {
            auto file = std::make_unique<CDebugOutputFile>();
            DWORD lastFiles = 5;
            registry.ReadDword(keyPath.c_str(), "LastFiles", lastFiles);
            std::string folder;
            registry.ReadString(keyPath.c_str(), "ProtocolDir", folder);
            // Without a folder the log would land in the root of the drive; it goes to the
            // machine's temporary folder instead.
            if (folder.empty()) folder = kDefaultProtocolDir;
            // The name becomes part of a file name, so path separators must go: "a/b\c?d" gives
            // "a-b-c-d".
            std::string name = channelName;
            for (char& c : name)
                if (c == '\\' || c == '/' || c == '?') c = '-';
            const std::string base = folder + "\\" + name;
            if (protocol == 2)
                file->SetRotatingFile(base, static_cast<int>(lastFiles));
            else
                file->SetSingleFile(base);
            channel = std::move(file);
        } else {
            channel = std::make_unique<CDebugOutputDummy>();
        }
    } catch (...) {
        // The channel built so far, or one without output.
    }
    if (!channel) channel = std::make_unique<CDebugOutputDummy>();
    return channel;
}
