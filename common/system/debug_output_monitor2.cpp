/*
 * Cuts log text into lines and passes them to a function bound at run time. Until AttachMonitor
 * succeeds, and again after DetachMonitor, output_ is null and WriteLine drops what it gets. Write
 * replaces the base version without calling it, so the base's pending text, lock and HasOutput
 * flag stay untouched.
 */
#include "common/system/debug_output_monitor2.h"

#include <cstring>

namespace {
constexpr size_t kMaxTag = 63;
}

CDebugOutputMonitor2::~CDebugOutputMonitor2() {
    // Not detached: a monitor library may keep threads or buffers of its own, so it stays.
    library_.Release();
}

BOOL CDebugOutputMonitor2::AttachMonitor(const char* tag) {
    tag_ = tag != nullptr ? std::string(tag).substr(0, kMaxTag) : std::string();
    platform::Library library("QelMonEx.dll");
    if (!library.IsLoaded()) return FALSE;
    auto output = library.Symbol<ProtOutFunction>("ProtOut");
    if (output == nullptr) return FALSE;  // the library goes with `library`
    // Reached only when both steps worked, so a failed attach changes nothing but the tag.
    library_ = std::move(library);
    output_ = output;
    return TRUE;
}

BOOL CDebugOutputMonitor2::DetachMonitor() {
    // Cleared before the library goes, so WriteLine cannot call into it afterwards.
    output_ = nullptr;
    try {
        library_.Reset();
    } catch (...) {
    }
    return TRUE;
}

void CDebugOutputMonitor2::Write(const char* text, BOOL newline) {
    if (text == nullptr) return;
    try {
        const char* start = text;
        // "a\nb" with the newline flag goes out as "a", "\n", "b", "\n"; WriteLine skips empty
        // pieces.
        for (const char* end = std::strchr(start, '\n'); end != nullptr; end = std::strchr(start, '\n')) {
            WriteLine(std::string(start, end).c_str());
            WriteLine("\n");
            start = end + 1;
        }
        WriteLine(start);
        if (newline) WriteLine("\n");
    } catch (...) {
    }
}

void CDebugOutputMonitor2::WriteLine(const char* line) {
    if (output_ != nullptr && line != nullptr && *line != '\0') output_(0, tag_.c_str(), line);
}
