// Reader names of older configurations ("PCSC://Varnox_Kavira_pinpad_07") and the PC/SC names the
// service gives the same readers.
#pragma once

#include <string>

// The PC/SC name for an old-style name; any other name unchanged; a port the suite cannot have gives
// the empty name.
std::string ReaderNameFromKtName(const std::string& name);
