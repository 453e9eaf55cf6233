// A driver's INF file as setup reads it: sections of lines ("key = fields" or fields alone),
// comma-separated fields with quoted strings, "%key%" replaced from [Strings] and the directory
// numbers setup knows (10 Windows, 11 System32, 12 the driver folder). Only what driver setup
// needs: the class, the models by hardware identifier, the services they add and the files they
// copy. Nothing in an INF is ever run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::setup {

struct InfLine {
    std::string key;                  // empty for a line without "="
    std::vector<std::string> fields;  // after "=", or the whole line
};

// A service an install section adds, with the settings of its service section.
struct InfService {
    std::string name;
    unsigned long flags = 0;         // 2: the device's function driver
    unsigned long serviceType = 1;   // kernel driver
    unsigned long startType = 3;     // on demand
    unsigned long errorControl = 1;  // normal
    std::string serviceBinary;       // a Windows path, the directory numbers replaced
};

// A file an install section copies: a plain name in the INF's own folder, and where it goes.
struct InfFileCopy {
    std::string sourceName;
    std::string destinationFolder;  // a Windows folder, "C:\Windows\System32\drivers" and the like
    std::string destinationName;
};

// What installing a hardware identifier from the INF means.
struct InfDriver {
    std::string installSection;  // as the model names it, with ".NT" when that exists
    std::vector<InfService> services;
    // The service that drives the device: the one marked as such, else the first; none without.
    const InfService* FunctionDriver() const;
};

class CInfFile {
public:
    // Nothing when the text is no INF (no [Version] section, a line beyond any section, an open
    // quote or section name); `why` says what.
    static std::optional<CInfFile> Parse(std::string_view text, std::string* why = nullptr);

    // The lines of a section (name without regard to case); none when it does not exist.
    const std::vector<InfLine>* Section(std::string_view name) const;
    // The first field of the first line of the section with that key; empty when there is none.
    std::string Value(std::string_view section, std::string_view key) const;

    std::string ClassName() const { return Value("Version", "Class"); }
    std::string ClassGuid() const { return Value("Version", "ClassGUID"); }
    // The install section of the first model that lists the hardware identifier (without regard to
    // case, as setup matches them), and the services it adds.
    std::optional<InfDriver> FindDriver(std::string_view hardwareId) const;
    // The files the section's CopyFiles lines name ("@file" or copy-list sections of "destination
    // [, source]" lines), each into the folder [DestinationDirs] gives its list (else DefaultDestDir,
    // else System32): the Windows, System32 or driver folder (10, 11, 12) and a sub-folder. Nothing,
    // with `why`, for a copy-list that does not exist, another folder number, or a file or sub-folder
    // name that would leave its folder.
    std::optional<std::vector<InfFileCopy>> CopyFiles(std::string_view installSection, std::string* why = nullptr) const;

private:
    struct SectionLines {
        std::string name;
        std::vector<InfLine> lines;
    };
    std::vector<SectionLines> sections_;
};

}  // namespace platform::setup
