// The head of a call's log: a dash line, the operating system, its version, this library's file
// version and the local time, and the dash line again.
#pragma once

#include "common/system/debug_output.h"

namespace devplug {

void WriteLogHeader(CDebugOutput& log);

}  // namespace devplug
