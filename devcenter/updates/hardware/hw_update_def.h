// The description text "update.def" of a hardware component package, read into the plan an
// update executes: the update section chosen by the component's installed version, its command
// lines in file order (repeated commands included, "#" lines skipped) and, for the load commands,
// their module sections. Everything a package names is checked here, before anything is sent to
// a reader: module sections complete, readme and sound entry names confined to one name inside
// the temporary folder, service names limited to the suite's own services.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devcenter/updates/hardware/mem_ini_file.h"

// The format version a description must have.
inline constexpr const char* kUpdateDefFileVersion = "0.6.0";
// The prefix of the component section's keys that name an update section.
inline constexpr const char* kUpdateFromPrefix = "UPDATE_FROM_V";
// A version part of 255 in a key matches any installed value.
inline constexpr int kVersionWildcard = 255;
// The longest pause a SLEEP line gets; a package cannot hold the update longer per line.
inline constexpr int kMaxSleepMilliseconds = 60000;

// Load conditions of a module section ("COND").
enum class HwLoadCondition : int {
    InsertUpdateAlways = 0,
    InsertUpdateNew = 1,
    Insert = 2,
    UpdateAlways = 3,
    UpdateNew = 4,
    UpdateNewBreak = 5,
};
// The name the log gives a condition; empty for values outside the table (never loaded).
const char* HwLoadConditionName(int condition);
// Whether a module with the condition is loaded, given the file's version and the reader's (none
// when the reader lacks the module). `breakUpdate` is set for condition 5 with the module absent.
bool HwShouldLoadModule(int condition, int fileMajor, int fileMinor, bool inReader, int readerMajor,
                        int readerMinor, bool* breakUpdate = nullptr);

enum class HwCommand {
    Load,
    LoadV04,
    LoadDar,
    Delete,
    Reset,
    SetDad,
    Display,
    Sleep,
    Play,
    StopServiceEx,
    StartServiceEx,
    NoOp,     // STOPSERVICE, STARTSERVICE: one progress step and nothing else
    Unknown,  // shown to the user; the update goes on
};

struct CHwModuleSection {
    std::string m_strSection;
    std::string m_strFileName;
    std::string m_strDesc;
    // Not read for readers of the TPX platform.
    std::string m_strId;
    int m_nCond = -1;
    int m_nMajor = 0;
    int m_nMinor = 0;
};

struct CHwUpdateCommand {
    HwCommand m_command = HwCommand::Unknown;
    std::string m_strCommand;   // the key, upper-cased
    std::string m_strArgument;  // the value, trimmed
    // Reset type, destination address (low 8 bits), milliseconds (bounded).
    int m_nNumber = 0;
    CHwModuleSection m_module;  // load commands only
};

struct CHwUpdatePlan {
    std::string m_strReadme;  // empty: none
    std::string m_strComponentSection;
    std::string m_strUpdateKey;
    std::string m_strUpdateSection;
    std::vector<CHwUpdateCommand> m_commands;

    // The progress bar's upper bound: the command table's steps of every line, plus one.
    int CountProgressSteps() const;
};

// "a.b.c" with three decimal parts of 0 to 255 (white space around the text allowed).
bool ParseVersionTriple(const std::string& text, int parts[3]);
// Whether an update key's version (255 parts are wildcards) matches the installed version.
bool UpdateKeyMatches(const int key[3], const int installed[3]);

// Reads the plan for the component (its HTTP name and installed version "a.b.c") from the
// description. `tpxPlatform`: the reader is of the TPX platform (module sections need no ID, COND,
// VERSION). Each step is appended to `log` as a line. Throws CExceptionExt with a 102xx code (the
// text of 10205 names the installed version and `componentName`, in the suite's Latin-1 as its
// other texts); an update section named that does not exist throws the framework's file exception.
// A package's readme goes to `showReadme` (when given) as soon as its name is read, before the
// component section is looked for: a package that fails there has shown it.
CHwUpdatePlan ReadUpdateDef(CMemIniFile& description, const std::string& httpName,
                            const std::string& installedVersion, bool tpxPlatform,
                            std::vector<std::string>& log, const std::string& componentName,
                            const std::function<void(const std::string&)>& showReadme = {});

// The suite's own services, the only ones a package may stop and start (names without regard to case).
bool IsSuiteServiceName(const std::string& name);
