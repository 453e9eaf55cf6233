// Who may show a PIN prompt: never root, and only the user at the machine's own screen, so a prompt
// started into another user's session, or a service account's, shows nothing and ends.
#pragma once

#include <string>

// True when this process may show the prompt; otherwise `why` says why, for the log.
bool MayShowPinPrompt(std::string& why);
