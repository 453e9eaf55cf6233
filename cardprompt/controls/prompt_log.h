// The prompt program's debug channel ("CARDSVC-UI"), made on first use from the product key's
// logging settings. Every class of the program writes its lines here.
#pragma once

#include "common/system/debug_output.h"

CDebugOutput& PromptLog();

#include <string>

// One whole line on the channel.
void PromptLogLine(const std::string& text);
