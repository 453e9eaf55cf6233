// The machine of the device manager's tests against the PC/SC service and a simulated reader: the root
// as the suite's set-up program makes it (the language files, and the machine's CT-API library through
// which the device manager reaches the service), with English texts.
#pragma once

#include <string>

#include "testing/language_files.h"
#include "testing/served_vinta.h"

namespace testing_support {

// Makes the root with the set-up (once for `served`), chooses English and, when `startLanguage`, loads
// the texts into this program's language manager. Empty, or what failed.
inline std::string InstallEnglishServedRoot(ServedVinta& served, bool startLanguage = true) {
    if (!served.Install()) return served.Error();
    if (!(startLanguage ? UseEnglish() : ChooseEnglish())) return "English not chosen, or its file not in the root";
    return {};
}

}  // namespace testing_support
