// Starting the info keeper for a reader whose block does not exist yet: the program "infokeeper" of
// the suite (beside this library, else in the install folder of the root), with the reader name as
// its one argument, no console and no output of the caller's. Not the keeper (sigtools/infokeeper).
#pragma once

#include <string>

// Whether the keeper was started; it runs on by itself.
bool StartInfoKeeper(const std::string& readerName);
