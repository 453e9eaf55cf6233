// The request of a calling-home run: the connected readers from the PC/SC service, the query to the
// server, the page check, the page file and the restart interval handed back to the service. What
// the window does with the page is the program's. Every failure is raised (the suite's exception,
// or CInternetException) for the run to log; nothing is written for a page that fails its check.
#pragma once

#include <filesystem>
#include <string>

#include "devcenter/updates/online/calling_home_page.h"

struct CallingHomePage {
    CallingHomePageParameters parameters;
    // The page's signed text in a file of a fresh folder of the user's own (made 0700), which the
    // window shows and then removes with its folder.
    std::filesystem::path pageFile;
};

// The text of the readers request.
inline constexpr char kConnectedReadersRequest[] = "<PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER>";

CallingHomePage RequestCallingHomePage(const std::string& commandLine);

// Removes the page file and its folder (the window has shown it, or the run ends without a window).
void RemoveCallingHomePage(const CallingHomePage& page);
