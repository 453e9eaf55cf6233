// For the IFD handler's fuzz target: the resource manager under the bridge answers from a script
// of bytes (the fuzz input's tail), so that its results, lengths and data are outside input too.
// Plain types only: the handler's side includes pcsc-lite's headers, the resource manager's side
// the suite's smart-card API, and the two clash.
#pragma once

#include "testing/fuzz/fuzz_input.h"

namespace pcscbridge_fuzz {

using Script = fuzz_input::ByteScript;

// The script both sides read from, one input at a time.
Script& CurrentScript();

}  // namespace pcscbridge_fuzz
