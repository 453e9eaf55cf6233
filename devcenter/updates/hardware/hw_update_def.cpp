/*
 * Turns a package description into a plan of checked commands and answers the version questions
 * that go with it. ReadUpdateDef drives the work: it goes from the general section to the
 * component's section, takes the first update key that fits the installed version, and passes each
 * line of the section that key names to ReadCommand, which pulls in the module section for load
 * commands. Lookups report absence as an empty string, and the caller turns that into its own
 * error code. The command table serves both the parsing and the progress total, so the two must
 * stay in step.
 */
#include "devcenter/updates/hardware/hw_update_def.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/data/exception_ext.h"
#include "common/data/file_exception.h"
#include "common/data/hex_text.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/hardware/hw_update_errors.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The cast to unsigned char matters: toupper is undefined for negative values, which Latin-1
// letters such as umlauts have where char is signed.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    std::string p(prefix);
    // The size test comes first, so a text shorter than the prefix is simply no match.
    return text.size() >= p.size() && Upper(text.substr(0, p.size())) == Upper(p);
}

// The value of a key; empty when the key or its section is missing.
std::string Value(CMemIniFile& ini, const char* section, const char* key) {
    std::string value;
    // A missing section ends up as the same empty string as a missing key, so callers need only
    // one test for both.
    try {
        ini.GetString(section, key, "", value);
    } catch (const CFileException&) {
        value.clear();
    }
    return value;
}

// The key-value lines of a section in file order, duplicates included; with `skipHash` the lines
// whose first character is "#" are left out. A missing section throws the file exception.
Lines SectionLines(CMemIniFile& ini, const std::string& section, bool skipHash) {
    // The lines are gathered into a list before anything else is done with them, so a caller can
    // look up other sections in the same ini object without disturbing this read loop.
    Lines lines;
    ini.SeekToSection(section.c_str());
    // Without this extra read the loop would meet the section's own header first and stop with no
    // lines.
    ini.ReadLine();  // the header
    while (ini.ReadLine() && !ini.IsSectionHeader(ini.GetLine())) {
        const std::string& line = ini.GetLine();
        if (!ini.IsKeyValueLine(line) || (skipHash && line.front() == '#')) continue;
        lines.emplace_back(ini.GetKeyOfLine(line), ini.GetValueOfLine(line));
    }
    return lines;
}

// Decimal digits only, at most `max`.
bool ParseSmallNumber(const std::string& text, int max, int& value) {
    // Ten digits at most keep the sum far below the range of long long, so the check against max
    // comes after the loop without overflow. Leading zeros count towards the ten. On failure the
    // caller's value stays untouched.
    if (text.empty() || text.size() > 10) return false;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > max) return false;
    value = static_cast<int>(n);
    return true;
}

bool ParseDottedParts(std::string text, int* parts, int count) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    for (int i = 0; i < count; ++i) {
        std::size_t end = i + 1 < count ? text.find('.', start) : text.size();
        if (end == std::string::npos || !ParseSmallNumber(text.substr(start, end - start), 255, parts[i]))
            return false;
        start = end + 1;
    }
    return true;
}

// A readme or sound entry: one name that stays inside the temporary folder it is extracted to.
void CheckEntryName(const std::string& name) {
    if (!StaysInsideFolder(name) || name.find_first_of("*?") != std::string::npos)
        ThrowExceptionExt(kErrHwUnsafeEntryName, name);
}

// The order of the checks decides which error a section with several gaps reports: the section
// itself, then file name, description, ID, condition and version.
CHwModuleSection ReadModuleSection(CMemIniFile& ini, const std::string& section, bool tpxPlatform) {
    if (section.empty() || !ini.SectionExists(section.c_str())) ThrowExceptionExt(kErrHwNoModuleSection, section);
    CHwModuleSection module;
    module.m_strSection = section;
    const char* name = section.c_str();
    module.m_strFileName = Value(ini, name, "FILENAME");
    if (module.m_strFileName.empty()) ThrowExceptionExt(kErrHwNoFileName, section);
    module.m_strDesc = Value(ini, name, "DESC");
    if (module.m_strDesc.empty()) ThrowExceptionExt(kErrHwNoDescription, section);
    // The fields below keep their defaults here, notably condition -1 and version 0.0.
    if (tpxPlatform) return module;
    module.m_strId = Value(ini, name, "ID");
    if (module.m_strId.empty()) ThrowExceptionExt(kErrHwNoModuleId, section);
    // A condition that is not a number is as good as none: guessing one could load what must not be.
    if (!ParseSmallNumber(Value(ini, name, "COND"), 1000000, module.m_nCond))
        ThrowExceptionExt(kErrHwNoCondition, section);
    int version[2] = {0, 0};
    // Takes two parts only: "2.10" gives major 2 and minor 10, while "2.10.1" is refused.
    if (!ParseDottedParts(Value(ini, name, "VERSION"), version, 2)) ThrowExceptionExt(kErrHwNoModuleVersion, section);
    module.m_nMajor = version[0];
    module.m_nMinor = version[1];
    return module;
}

// One word of the description, the command it stands for and its share of the progress bar's upper
// bound.
struct CommandWord {
    const char* word;
    HwCommand command;
    int steps;
};

constexpr CommandWord kCommands[] = {
    {"LOAD", HwCommand::Load, 360},
    {"LOADV04", HwCommand::LoadV04, 360},
    {"LOADDAR", HwCommand::LoadDar, 2048},
    {"DELETE", HwCommand::Delete, 1},
    {"RESET", HwCommand::Reset, 0},
    {"SETDAD", HwCommand::SetDad, 0},
    {"DISPLAY", HwCommand::Display, 1},
    {"SLEEP", HwCommand::Sleep, 1},
    {"PLAY", HwCommand::Play, 1},
    {"STOPSERVICEEX", HwCommand::StopServiceEx, 2},
    {"STARTSERVICEEX", HwCommand::StartServiceEx, 2},
    {"STOPSERVICE", HwCommand::NoOp, 0},
    {"STARTSERVICE", HwCommand::NoOp, 0},
};

CHwUpdateCommand ReadCommand(CMemIniFile& ini, const std::string& key, const std::string& value, bool tpxPlatform) {
    CHwUpdateCommand command;
    // The table holds capitals and is compared exactly, so "load" in a package works like "LOAD".
    command.m_strCommand = Upper(key);
    command.m_strArgument = value;
    // Whole words are compared, so STOPSERVICE and STOPSERVICEEX stay apart. A word not in the
    // table leaves the command at Unknown instead of throwing.
    for (const auto& word : kCommands)
        if (command.m_strCommand == word.word) command.m_command = word.command;
    switch (command.m_command) {
        case HwCommand::Load:
        case HwCommand::LoadV04:
        case HwCommand::LoadDar:
            command.m_module = ReadModuleSection(ini, value, tpxPlatform);
            break;
        case HwCommand::Reset:
            command.m_nNumber = DecimalTextToInt(value);
            break;
        case HwCommand::SetDad:
            // Keeps the low byte, as in 269 (0x10D), which becomes 13.
            command.m_nNumber = DecimalTextToInt(value) & 0xFF;
            break;
        case HwCommand::Sleep:
            // A value of 90000 becomes 60000 and a negative one 0; neither rejects the package.
            command.m_nNumber = std::clamp<int>(DecimalTextToInt(value), 0, kMaxSleepMilliseconds);
            break;
        case HwCommand::Play:
            CheckEntryName(value);
            break;
        case HwCommand::StopServiceEx:
        case HwCommand::StartServiceEx:
            if (!IsSuiteServiceName(value)) ThrowExceptionExt(kErrHwForeignService, value);
            break;
        default:
            break;
    }
    return command;
}

}  // namespace

const char* HwLoadConditionName(int condition) {
    switch (condition) {
        case 0: return "eLoadInsertUpdateAlway";
        case 1: return "eLoadInsertUpdateNew";
        case 2: return "eLoadInsert";
        case 3: return "eLoadUpdateAlways";
        case 4: return "eLoadUpdateNew";
        case 5: return "eLoadUpdateNewBreak";
        default: return "";
    }
}

// An equal version does not count as newer, so conditions 1, 4 and 5 load the same version again.
// With file 2.3 and reader 2.4 they refuse, while 0 and 3 still load.
bool HwShouldLoadModule(int condition, int fileMajor, int fileMinor, bool inReader, int readerMajor,
                        int readerMinor, bool* breakUpdate) {
    // Cleared up front, so a result left from an earlier module cannot carry over.
    if (breakUpdate != nullptr) *breakUpdate = false;
    bool readerNewer = inReader && (readerMajor > fileMajor || (readerMajor == fileMajor && readerMinor > fileMinor));
    switch (condition) {
        case 0: return true;
        case 1: return !readerNewer;
        case 2: return !inReader;
        case 3: return inReader;
        case 4: return inReader && !readerNewer;
        case 5:
            if (!inReader && breakUpdate != nullptr) *breakUpdate = true;
            return inReader && !readerNewer;
        // Also reached with -1, the condition of a module section read for the TPX platform.
        default: return false;
    }
}

bool ParseVersionTriple(const std::string& text, int parts[3]) { return ParseDottedParts(text, parts, 3); }

// Compares from the left, and the first wildcard settles the match without looking at later parts:
// key 2.255.255 fits 2.4.9 but not 3.0.0.
bool UpdateKeyMatches(const int key[3], const int installed[3]) {
    for (int i = 0; i < 3; ++i) {
        if (key[i] == kVersionWildcard) return true;
        if (key[i] != installed[i]) return false;
    }
    return true;
}

bool IsSuiteServiceName(const std::string& name) { return Upper(name) == "CARDSVC"; }

int CHwUpdatePlan::CountProgressSteps() const {
    // Starting at one keeps the bound above zero even for a plan without commands. LOAD, RESET and
    // SLEEP together give 1 + 360 + 0 + 1 = 362. Unknown commands add nothing.
    int steps = 1;
    for (const auto& command : m_commands)
        for (const auto& word : kCommands)
            if (command.m_strCommand == word.word) steps += word.steps;
    return steps;
}

// Log lines go straight into the caller's list, so those written before a throw remain there to
// show how far the reading got.
CHwUpdatePlan ReadUpdateDef(CMemIniFile& description, const std::string& httpName,
                            const std::string& installedVersion, bool tpxPlatform,
                            std::vector<std::string>& log, const std::string& componentName,
                            const std::function<void(const std::string&)>& showReadme) {
    CHwUpdatePlan plan;
    std::string fileVersion = Value(description, "GENERAL", "FILEVERSION");
    log.push_back("Version Def Datei: <" + fileVersion + ">/<" + kUpdateDefFileVersion + ">");
    if (fileVersion.empty()) ThrowExceptionExt(kErrHwNoFileVersion, "");
    // The text must be identical; a higher version is refused just like a lower one.
    if (fileVersion != kUpdateDefFileVersion) ThrowExceptionExt(kErrHwWrongFileVersion, fileVersion);

    plan.m_strReadme = Value(description, "GENERAL", "README");
    if (!plan.m_strReadme.empty()) {
        // Must precede the callback, which is handed the name as it stands in the package.
        CheckEntryName(plan.m_strReadme);
        if (showReadme) showReadme(plan.m_strReadme);
    }

    plan.m_strComponentSection = httpName.empty() ? "" : Value(description, "COMPONENTS", httpName.c_str());
    log.push_back("Komponenten Sektion: <" + plan.m_strComponentSection + ">");
    if (plan.m_strComponentSection.empty()) ThrowExceptionExt(kErrHwNoComponentSection, httpName);
    Lines keys;
    // A component section that is named but absent is reported as one without update keys.
    try {
        keys = SectionLines(description, plan.m_strComponentSection, false);
    } catch (const CFileException&) {
        keys.clear();
    }
    log.push_back("Update Sections: " + std::to_string(keys.size()));
    if (keys.empty()) ThrowExceptionExt(kErrHwNoUpdateKeys, plan.m_strComponentSection);

    int installed[3] = {0, 0, 0};
    // An unreadable installed version does not stop here; the loop still logs each key before the
    // search fails.
    bool installedKnown = ParseVersionTriple(installedVersion, installed);
    // Points into keys, so that list must stay unchanged until the key and section name are copied
    // below.
    const Lines::value_type* match = nullptr;
    for (const auto& entry : keys) {
        log.push_back("Key: " + entry.first);
        if (!StartsWithNoCase(entry.first, kUpdateFromPrefix)) {
            log.push_back("...X");
            continue;
        }
        log.push_back("...OK");
        std::string keyText = entry.first.substr(std::string(kUpdateFromPrefix).size());
        int key[3] = {0, 0, 0};
        bool keyKnown = ParseVersionTriple(keyText, key);
        log.push_back("Versionen: <Sec: " + keyText + "> / <Comp: " + installedVersion + ">");
        // A version that does not read is matched by nothing: no guessed update runs on it.
        bool found = keyKnown && installedKnown && UpdateKeyMatches(key, installed);
        log.push_back(found ? "Status: Gefunden!!" : "Status: Nicht Gefunden");
        if (found) {
            // The first match in file order wins, so a key 1.255.255 placed before 1.2.0 hides the
            // latter for an installed 1.2.0.
            match = &entry;
            break;
        }
    }
    if (match == nullptr) {
        log.push_back("Keinen passenden Aktualisierungseintrag gefunden!");
        // The escape \xFC ends before the r, which is no hex digit, and yields the single Latin-1
        // byte for ü.
        ThrowExceptionExt(kErrHwNoMatchingVersion,
                          "Kann keinen Eintrag f\xFCr Version <" + installedVersion + "> der Komponente <" +
                              componentName + "> finden");
    }
    plan.m_strUpdateKey = match->first;
    plan.m_strUpdateSection = match->second;
    log.push_back("Update Section: " + plan.m_strUpdateSection);
    if (plan.m_strUpdateSection.empty()) ThrowExceptionExt(kErrHwEmptyUpdateSection, plan.m_strUpdateKey);

    // Every line is checked before the first is executed: a package that is wrong further down
    // stops before anything reached the reader.
    for (const auto& [key, value] : SectionLines(description, plan.m_strUpdateSection, true))
        plan.m_commands.push_back(ReadCommand(description, key, value, tpxPlatform));
    log.push_back("Es sind " + std::to_string(plan.m_commands.size()) + " Kommandozeilen vorhanden");
    // An update section that exists but holds no command lines yields a valid plan with an empty
    // list, not an error.
    return plan;
}
