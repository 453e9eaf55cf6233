/*
 * Keeps the one configuration object of the process and fills it from the configuration file.
 * Getters other than KtLogFile and Problem go through EnsureLoaded to Load, which reads the file,
 * writes a default one when there is none and copies the values into the members. gInstanceMutex
 * guards the instance's life, while the recursive m_mutex guards its values and lets Load, Report
 * and WriteDefaultFile call one another. SetUpApiLogFromConfig reads the same file on its own, so
 * it needs no instance.
 */
#include "quillet/config/zka_sig_config.h"

#include <cstdio>
#include <cstdlib>

#include "platform/base/library.h"
#include "platform/base/root.h"
#include "platform/base/user_owned_file.h"
#include "platform/base/version_stamp.h"
#include "quillet/config/zka_sig_home.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/pcsc/readerpick_binding.h"

namespace {

std::mutex gInstanceMutex;
// A plain pointer with no destructor of its own: the library's start object releases the
// configuration when the library is unloaded, and an owning holder of this file would already be gone
// by then (its end is registered after the start object's, so it runs first, and the release freed the
// configuration a second time). One never released stays reachable from here until the process ends.
C_ZkaSigConfig* gInstance = nullptr;
int gReleases = 0;

// Decimal as atoi reads it: leading digits, anything else 0; kept within int.
int DecimalValue(const std::string& text) {
    long value = std::strtol(text.c_str(), nullptr, 10);
    // long may be wider than int: 3000000000 then becomes 2147483647 here instead of being cut to
    // some other number.
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (value < -0x7FFFFFFF) return -0x7FFFFFFF;
    return static_cast<int>(value);
}

}  // namespace

// The reference is used after the lock is dropped, so no caller may keep it across Release.
C_ZkaSigConfig& C_ZkaSigConfig::Instance() {
    std::lock_guard lock(gInstanceMutex);
    if (gInstance == nullptr) gInstance = new C_ZkaSigConfig();
    return *gInstance;
}

bool C_ZkaSigConfig::Exists() {
    std::lock_guard lock(gInstanceMutex);
    return gInstance != nullptr;
}

void C_ZkaSigConfig::Release() {
    std::lock_guard lock(gInstanceMutex);
    if (gInstance != nullptr) {
        delete gInstance;
        // Null again, so a second Release does nothing and the next Instance builds a new object.
        gInstance = nullptr;
        ++gReleases;
    }
}

int C_ZkaSigConfig::ReleaseCount() {
    std::lock_guard lock(gInstanceMutex);
    return gReleases;
}

// There are three outcomes: the text; refused, with the reason in why; or neither, for a missing
// folder or any other status, which callers treat as having no file.
ZkaSigConfFile C_ZkaSigConfig::ReadFile(bool& refused, std::string& why) {
    ZkaSigConfFile file{ZkaSigConfFilePath(), std::nullopt};
    refused = false;
    why.clear();
    const auto folder = ZkaSigHomeFolder();
    if (!folder) return file;
    std::string text;
    switch (platform::ReadOwnedFile(*folder, kZkaSigConfFileName, text, why)) {
        case platform::OwnedFileStatus::kOk:
            file.text = std::move(text);
            break;
        case platform::OwnedFileStatus::kRefused:
            refused = true;
            break;
        default:
            break;
    }
    return file;
}

void C_ZkaSigConfig::EnsureLoaded() {
    // Test and load share one lock, so a second thread waits here and then finds m_loaded set.
    std::lock_guard lock(m_mutex);
    if (!m_loaded) Load();
}

void C_ZkaSigConfig::Report(const std::string& problem) {
    std::lock_guard lock(m_mutex);
    std::fprintf(stderr, "%s\n", problem.c_str());
    ApiLog("C_ZKASIG CONFIGURATION", problem);
    if (m_problem.empty()) m_problem = problem;
}

std::string C_ZkaSigConfig::Problem() {
    std::lock_guard lock(m_mutex);
    return m_problem;
}

void C_ZkaSigConfig::Load() {
    std::lock_guard lock(m_mutex);
    std::string homeWhy;
    // Without a folder the load still runs through: ReadFile gives no text, WriteDefaultFile
    // returns false, gConfVar throws, and the member defaults stay.
    if (!ZkaSigHomeFolder(&homeWhy)) Report(homeWhy + ": " + kZkaSigConfFileName + " can be neither read nor written");
    bool refused = false;
    std::string why;
    ZkaSigConfFile file = ReadFile(refused, why);
    // Leaving here keeps a refused file from being overwritten below, and setting m_loaded keeps
    // the getters from trying it again each time.
    if (refused) {
        Report(file.name + " is ignored: " + why);
        m_loaded = true;
        return;
    }
    std::string reader, version;
    if (!file.text) {
        AskReaderPick(reader, version);
        WriteDefaultFile(reader, version);
        file = ReadFile(refused, why);
    }
    try {
        // The first missing key throws and skips the reads after it and the write-back too.
        // Without KT_NAME, for instance, the log settings are taken, but name, version and vendor
        // keep their earlier values.
        m_apiLogLevel = DecimalValue(gConfVar(file, "SIGAPI", "API_LOG_LEVEL"));
        m_ktLogLevel = DecimalValue(gConfVar(file, "KTEMU", "KT_LOG_LEVEL"));
        m_apiLogFile = gConfVar(file, "SIGAPI", "API_LOG_FILE");
        // DefaultFileText puts KT_LOG_FILE under [KTEMU]. Asking for it with SIGAPI still finds
        // it, because gConfVar searches on past later headers.
        m_ktLogFile = gConfVar(file, "SIGAPI", "KT_LOG_FILE");
        m_ktName = gConfVar(file, "SIGAPI", "KT_NAME");
        m_ktVersion = gConfVar(file, "SIGAPI", "KT_VERSION");
        m_ktVendor = gConfVar(file, "SIGAPI", "KT_VENDORSTRING");
        // This comes after the reads because the rewritten text takes its log levels and KT log
        // file name from the members; done earlier, it would write their defaults over the file's
        // values.
        if (AskReaderPick(reader, version) != 0) WriteDefaultFile(reader, version);
    } catch (const gConfVarException& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    m_loaded = true;
}

std::string C_ZkaSigConfig::DefaultFileText(const std::string& readerName, const std::string& versionText) const {
    std::string t;
    const auto line = [&t](const std::string& text) { t += text + "\n"; };
    line("; ZKA-SIG-API configuration file");
    line("");
    line("");
    line("");
    line("; SIG-API configuration");
    line("[SIGAPI]");
    line(";");
    line("; Logging");
    line("; 0 - no Logging");
    line("; 1 - API in- and output");
    line("; 2 - KT commands and reponse (including transparent icc commands)");
    line("; 3 - 1 and 2");
    line("API_LOG_LEVEL=" + std::to_string(m_apiLogLevel));
    line("API_LOG_FILE=quillet.log");
    line(";");
    line("; KT parameters");
    line("KT_NAME=" + readerName);
    line("KT_VENDORSTRING=Varnox");
    line("KT_VERSION=" + versionText);
    line("");
    line("");
    line("");
    line("; KT emulator configuration");
    line("[KTEMU]");
    line(";");
    line("; Logging");
    line("; 0 - no Logging");
    line("; 1 - KT in- and output");
    line("; 2 - ICC commands and reponse");
    line("; 3 - 1 and 2");
    line("KT_LOG_LEVEL=" + std::to_string(m_ktLogLevel));
    line("KT_LOG_FILE=" + m_ktLogFile);
    return t;
}

bool C_ZkaSigConfig::WriteDefaultFile(const std::string& readerName, const std::string& versionText) {
    std::lock_guard lock(m_mutex);
    // A line break in a value would start a line of its own, which gConfVar could read as another
    // key. The KT log file name is checked as well because it goes into the text too; the levels
    // are numbers.
    if (HasControlCharacter(readerName) || HasControlCharacter(versionText) || HasControlCharacter(m_ktLogFile)) {
        Report(ZkaSigConfFilePath() + " is not written: the reader name or version holds a control character");
        return false;
    }
    const auto folder = ZkaSigHomeFolder();
    std::string why;
    if (!folder || !platform::ReplaceOwnedFile(*folder, kZkaSigConfFileName, DefaultFileText(readerName, versionText), why)) {
        if (!why.empty()) Report(ZkaSigConfFilePath() + " is not written: " + why);
        return false;
    }
    return true;
}

int C_ZkaSigConfig::AskReaderPick(std::string& readerName, std::string& versionText) {
    return readerpick_binding::GetZkaReader(GetModuleFileVersion(), readerName, versionText) ? 1 : 0;
}

std::string C_ZkaSigConfig::ApiLogFile() {
    EnsureLoaded();
    std::lock_guard lock(m_mutex);
    return m_apiLogFile;
}
int C_ZkaSigConfig::ApiLogLevel() {
    EnsureLoaded();
    std::lock_guard lock(m_mutex);
    return m_apiLogLevel;
}
std::string C_ZkaSigConfig::KtLogFile() {
    // Before a load this gives the built-in zkasigkt.log.
    std::lock_guard lock(m_mutex);
    return m_ktLogFile;
}
int C_ZkaSigConfig::KtLogLevel() {
    EnsureLoaded();
    std::lock_guard lock(m_mutex);
    return m_ktLogLevel;
}
std::string C_ZkaSigConfig::KtName() {
    EnsureLoaded();
    std::lock_guard lock(m_mutex);
    return m_ktName;
}
std::string C_ZkaSigConfig::KtVendor() {
    EnsureLoaded();
    std::lock_guard lock(m_mutex);
    return m_ktVendor;
}
std::string C_ZkaSigConfig::KtVersion() {
    EnsureLoaded();
    std::lock_guard lock(m_mutex);
    return m_ktVersion;
}

void SetUpApiLogFromConfig() {
    bool refused = false;
    std::string why;
    const ZkaSigConfFile file = C_ZkaSigConfig::ReadFile(refused, why);
    const auto folder = ZkaSigHomeFolder();
    if (refused) std::fprintf(stderr, "%s is ignored: %s\n", file.name.c_str(), why.c_str());
    if (!file.text || !folder) {
        // The log is set up on this path too, with no folder, no name and level 0.
        C_ZkaSigLog::Instance().SetUp({}, "", 0);
        return;
    }
    std::string name;
    int level = 0;
    try {
        // If only the level is missing, the name already read is kept with level 0; if the name is
        // missing, the level is not read either.
        name = gConfVar(file, "SIGAPI", "API_LOG_FILE");
        level = DecimalValue(gConfVar(file, "SIGAPI", "API_LOG_LEVEL"));
    } catch (const gConfVarException& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    C_ZkaSigLog::Instance().SetUp(*folder, name, level);
}

std::string GetModuleFileVersion() {
    // The function's own address leads to the module this code was linked into, which need not be
    // the main program.
    std::string file = platform::ModuleFileOfAddress(reinterpret_cast<const void*>(&GetModuleFileVersion));
    if (file.empty()) return {};
    std::filesystem::path path = file;
    // A colon is taken as the sign of a Windows path, which has to be mapped before its version
    // can be read.
    if (file.find(':') != std::string::npos) {
        auto mapped = platform::MapWindowsPath(file);
        if (!mapped) return {};
        path = *mapped;
    }
    const auto stamp = platform::ReadVersionStamp(path);
    if (!stamp) return {};
    const auto found = stamp->strings.find("FileVersion");
    if (found == stamp->strings.end()) return {};
    std::string version;
    // Turns a value written as 1, 0, 0, 0 into 1.0.0.0.
    for (char c : found->second) {
        if (c == ',') version += '.';
        else if (c != ' ') version += c;
    }
    return version;
}
