// The window-less run of the banking ini tool for installers: the options of its command line,
// their checks with the error boxes, and the edits of the ini file they ask for.
#pragma once

#include <array>
#include <string>

#include "platform/base/win_types.h"

// The options of one command line. Each is set when its text occurs anywhere in the upper-cased
// line, so "/D" is also set by "/D-ALL" and "/D-PCSC".
struct CommandLineOptions {
    BOOL autoChoice = FALSE;        // "/AUTO"
    std::array<BOOL, 4> models{};   // "/KV-KB", "/KV-LPT", "/KV-USB", "/KV-SER"
    BOOL with32Bit = FALSE;         // "/32"
    std::array<BOOL, 4> actives{};  // "/A-KB", "/A-LPT", "/A-USB", "/A-SER"
    BOOL remove = FALSE;            // "/D"
    BOOL removeAll = FALSE;         // "/D-ALL"
    BOOL removePcSc = FALSE;        // "/D-PCSC"
    BOOL help = FALSE;              // "/H"
    BOOL os = FALSE;                // "/OS": accepted, changes nothing

    static CommandLineOptions Parse(const std::string& commandLine);
};

// The title of the command-line run's message boxes.
inline constexpr const char* kCommandLineBoxTitle = "Setup HBCIKRLN.INI";

// What `bankini --help` prints: how the program is started, then the text the help box (/H) shows.
std::string CommandLineUsage();

// Runs the command line; problems are told in message boxes without an owner window.
void RunCommandLineMode(const std::string& commandLine);
