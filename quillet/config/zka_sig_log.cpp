/*
 * Keeps the log's target and mask in one shared instance and appends entries to the file. SetUp
 * must have accepted a name before Write stores anything; the mutex keeps folder and components
 * consistent between the two, while the mask is atomic and can be tested without it.
 */
#include "quillet/config/zka_sig_log.h"

#include <cstdio>

#include "platform/base/local_time.h"
#include "platform/base/user_owned_file.h"
#include "quillet/config/zka_sig_home.h"

C_ZkaSigLog& C_ZkaSigLog::Instance() {
    static C_ZkaSigLog log;
    return log;
}

void C_ZkaSigLog::SetUp(const std::filesystem::path& folder, const std::string& name, int mask) {
    std::lock_guard lock(m_mutex);
    auto components = NameInsideFolder(name);
    if (!components) {
        // An empty name switches the log off without a message.
        if (!name.empty()) std::fprintf(stderr, "API_LOG_FILE %s is refused: it must name a file inside ZKA_SIG_HOME\n", name.c_str());
        m_folder.clear();
        m_components.clear();
        m_mask.store(0);
        return;
    }
    m_folder = folder;
    m_components = std::move(*components);
    m_mask.store(mask);
}

std::string ZkaSigLogTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[32];
    // The remainders bound each field's width: 4 digits and five times 2 make 14.
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", now.wYear % 10000u, now.wMonth % 100u,
                  now.wDay % 100u, now.wHour % 100u, now.wMinute % 100u, now.wSecond % 100u);
    return text;
}

std::string LogSafeText(const std::string& text) {
    std::string safe;
    safe.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            safe += c;
            continue;
        }
        char escaped[8];
        // A line feed becomes the four characters \x0A.
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        safe += escaped;
    }
    return safe;
}

void C_ZkaSigLog::Write(const std::string& tag, const std::string& text, int level) {
    if ((level & m_mask.load()) == 0) return;
    // What the caller, the configuration or the card gave may hold line breaks or zero bytes: one entry
    // stays one line.
    const std::string line = ZkaSigLogTime() + " : " + LogSafeText(tag) + " : " + LogSafeText(text) + ";\n";
    std::lock_guard lock(m_mutex);
    // SetUp may have cleared the target since the mask was tested, and SetMask can raise the mask
    // without one.
    if (m_components.empty()) return;
    std::string why;
    platform::AppendToOwnedFile(m_folder, m_components, line, why);
}
