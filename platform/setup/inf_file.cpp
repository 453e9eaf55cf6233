#include "platform/setup/inf_file.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/base/text_case.h"

namespace platform::setup {
namespace {

std::string Trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// A raw field: its text with quotes kept as markers, so that substitution is not done inside
// quoted strings twice; `quoted` tells whether any part was quoted.
struct RawLine {
    std::string key;
    std::vector<std::string> fields;
};

// Splits a line at "=" (outside quotes) and ",", drops the comment after ";" and the quotes.
bool SplitLine(std::string_view line, RawLine& out, std::string* why) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    bool sawEquals = false;
    std::string key;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    current += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            break;
        } else if (c == '=' && !sawEquals && parts.empty()) {
            sawEquals = true;
            key = Trim(current);
            current.clear();
        } else if (c == ',') {
            parts.push_back(Trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (quoted) {
        if (why) *why = "a quoted string is not closed";
        return false;
    }
    parts.push_back(Trim(current));
    if (!sawEquals && parts.size() == 1 && parts[0].empty()) parts.clear();
    out.key = key;
    out.fields = std::move(parts);
    return true;
}

// "%key%" from [Strings] (without regard to case), "%10%", "%11%", "%12%" as setup's folders,
// "%%" as "%". An unknown key stays as it was written.
std::string Substitute(const std::string& text, const std::map<std::string, std::string>& strings) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        std::size_t end = text.find('%', i + 1);
        if (end == std::string::npos) {
            out += text.substr(i);
            break;
        }
        const std::string key = text.substr(i + 1, end - i - 1);
        if (key.empty()) {
            out += '%';
        } else if (key == "10") {
            out += "C:\\Windows";
        } else if (key == "11") {
            out += "C:\\Windows\\System32";
        } else if (key == "12") {
            out += "C:\\Windows\\System32\\drivers";
        } else if (auto it = strings.find(platform::ToUpperCase(key)); it != strings.end()) {
            out += it->second;
        } else {
            out += text.substr(i, end - i + 1);
        }
        i = end + 1;
    }
    return out;
}

unsigned long Number(const std::string& text, unsigned long fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0' ? value : fallback;
}

// One component of a file or folder name: nothing that separates, climbs or names a drive.
bool PlainName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string::npos && name.find('\0') == std::string::npos;
}

// "12" or "11, sub\folder" -> the Windows folder; empty for a number setup does not offer here or a
// sub-folder that would leave it.
std::string DestinationFolder(const std::vector<std::string>& fields) {
    if (fields.empty()) return {};
    std::string folder;
    if (fields[0] == "10")
        folder = "C:\\Windows";
    else if (fields[0] == "11")
        folder = "C:\\Windows\\System32";
    else if (fields[0] == "12")
        folder = "C:\\Windows\\System32\\drivers";
    else
        return {};
    if (fields.size() < 2 || fields[1].empty()) return folder;
    std::size_t at = 0;
    const std::string& sub = fields[1];
    while (at <= sub.size()) {
        const std::size_t end = std::min(sub.find('\\', at), sub.size());
        const std::string part = sub.substr(at, end - at);
        if (!PlainName(part)) return {};
        folder += "\\" + part;
        at = end + 1;
    }
    return folder;
}

}  // namespace

const InfService* InfDriver::FunctionDriver() const {
    for (const InfService& service : services)
        if (service.flags & 2) return &service;
    return services.empty() ? nullptr : &services.front();
}

std::optional<CInfFile> CInfFile::Parse(std::string_view text, std::string* why) {
    struct RawSection {
        std::string name;
        std::vector<RawLine> lines;
    };
    std::vector<RawSection> raw;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = Trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            std::size_t close = line.find(']');
            if (close == std::string::npos) {
                if (why) *why = "a section name is not closed";
                return std::nullopt;
            }
            raw.push_back({Trim(std::string_view(line).substr(1, close - 1)), {}});
            continue;
        }
        if (raw.empty()) {
            if (why) *why = "a line before the first section";
            return std::nullopt;
        }
        RawLine parsed;
        if (!SplitLine(line, parsed, why)) return std::nullopt;
        if (!parsed.key.empty() || !parsed.fields.empty()) raw.back().lines.push_back(std::move(parsed));
    }
    std::map<std::string, std::string> strings;
    for (const RawSection& section : raw)
        if (platform::EqualNoCase(section.name, "Strings"))
            for (const RawLine& line : section.lines)
                if (!line.key.empty() && !line.fields.empty())
                    strings.emplace(platform::ToUpperCase(line.key), line.fields.front());
    CInfFile inf;
    bool version = false;
    for (RawSection& section : raw) {
        version = version || platform::EqualNoCase(section.name, "Version");
        SectionLines out{section.name, {}};
        for (RawLine& line : section.lines) {
            InfLine substituted{Substitute(line.key, strings), {}};
            for (const std::string& field : line.fields) substituted.fields.push_back(Substitute(field, strings));
            out.lines.push_back(std::move(substituted));
        }
        inf.sections_.push_back(std::move(out));
    }
    if (!version) {
        if (why) *why = "no [Version] section";
        return std::nullopt;
    }
    return inf;
}

const std::vector<InfLine>* CInfFile::Section(std::string_view name) const {
    for (const SectionLines& section : sections_)
        if (platform::EqualNoCase(section.name, name)) return &section.lines;
    return nullptr;
}

std::string CInfFile::Value(std::string_view section, std::string_view key) const {
    const std::vector<InfLine>* lines = Section(section);
    if (lines == nullptr) return {};
    for (const InfLine& line : *lines)
        if (platform::EqualNoCase(line.key, key)) return line.fields.empty() ? std::string() : line.fields.front();
    return {};
}

std::optional<InfDriver> CInfFile::FindDriver(std::string_view hardwareId) const {
    const std::vector<InfLine>* manufacturers = Section("Manufacturer");
    if (manufacturers == nullptr) return std::nullopt;
    for (const InfLine& manufacturer : *manufacturers) {
        if (manufacturer.fields.empty()) continue;
        const std::string& models = manufacturer.fields.front();
        // The undecorated models section, then those of the decorations listed after it.
        std::vector<std::string> names{models};
        for (std::size_t i = 1; i < manufacturer.fields.size(); ++i)
            names.push_back(models + "." + manufacturer.fields[i]);
        for (const std::string& name : names) {
            const std::vector<InfLine>* lines = Section(name);
            if (lines == nullptr) continue;
            for (const InfLine& model : *lines) {
                if (model.fields.size() < 2) continue;
                for (std::size_t i = 1; i < model.fields.size(); ++i) {
                    if (!platform::EqualNoCase(model.fields[i], hardwareId)) continue;
                    InfDriver driver;
                    driver.installSection = model.fields.front();
                    if (Section(driver.installSection + ".NT") != nullptr) driver.installSection += ".NT";
                    if (const std::vector<InfLine>* services = Section(driver.installSection + ".Services"))
                        for (const InfLine& line : *services) {
                            if (!platform::EqualNoCase(line.key, "AddService") || line.fields.empty()) continue;
                            InfService service;
                            service.name = line.fields.front();
                            service.flags = line.fields.size() > 1 ? Number(line.fields[1], 0) : 0;
                            const std::string serviceSection = line.fields.size() > 2 ? line.fields[2] : "";
                            service.serviceType = Number(Value(serviceSection, "ServiceType"), 1);
                            service.startType = Number(Value(serviceSection, "StartType"), 3);
                            service.errorControl = Number(Value(serviceSection, "ErrorControl"), 1);
                            service.serviceBinary = Value(serviceSection, "ServiceBinary");
                            driver.services.push_back(std::move(service));
                        }
                    return driver;
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<std::vector<InfFileCopy>> CInfFile::CopyFiles(std::string_view installSection, std::string* why) const {
    std::vector<InfFileCopy> copies;
    const std::vector<InfLine>* install = Section(installSection);
    if (install == nullptr) return copies;
    auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    const std::vector<InfLine>* destinations = Section("DestinationDirs");
    auto folderOf = [&](const std::string& list) -> std::optional<std::string> {
        const InfLine* chosen = nullptr;
        if (destinations != nullptr) {
            for (const InfLine& line : *destinations)
                if (platform::EqualNoCase(line.key, list)) chosen = &line;
            if (chosen == nullptr)
                for (const InfLine& line : *destinations)
                    if (platform::EqualNoCase(line.key, "DefaultDestDir")) chosen = &line;
        }
        const std::string folder = chosen == nullptr ? DestinationFolder({"11"}) : DestinationFolder(chosen->fields);
        if (folder.empty()) return std::nullopt;
        return folder;
    };
    for (const InfLine& line : *install) {
        if (!platform::EqualNoCase(line.key, "CopyFiles")) continue;
        for (const std::string& entry : line.fields) {
            if (entry.empty()) continue;
            if (entry[0] == '@') {
                const std::string name = entry.substr(1);
                auto folder = folderOf("");
                if (!PlainName(name)) return refuse("the file " + name + " leaves its folder");
                if (!folder) return refuse("the default destination is not a folder setup offers");
                copies.push_back({name, *folder, name});
                continue;
            }
            const std::vector<InfLine>* list = Section(entry);
            if (list == nullptr) return refuse("the copy list " + entry + " does not exist");
            auto folder = folderOf(entry);
            if (!folder) return refuse("the destination of " + entry + " is not a folder setup offers");
            for (const InfLine& file : *list) {
                // "destination[, source[, ...]]": a line's first field, or its key before an "=".
                const std::string destination = !file.key.empty() ? file.key : file.fields.empty() ? "" : file.fields[0];
                const std::size_t sourceField = file.key.empty() ? 1 : 0;
                std::string source = file.fields.size() > sourceField ? file.fields[sourceField] : "";
                if (source.empty()) source = destination;
                if (!PlainName(destination) || !PlainName(source))
                    return refuse("a file of " + entry + " leaves its folder");
                copies.push_back({source, *folder, destination});
            }
        }
    }
    return copies;
}

}  // namespace platform::setup
