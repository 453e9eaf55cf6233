#include "cardprompt/controls/prompt_log.h"

#include <memory>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/create_debug_output.h"

CDebugOutput& PromptLog() {
    static std::unique_ptr<CDebugOutput> channel = CreateDebugOutput(CReaderPortMgr::kProductKey, "CARDSVC-UI");
    return *channel;
}

// The line feed goes with the text: the file channel takes no newline flag, only line feeds.
void PromptLogLine(const std::string& text) { PromptLog().Write((text + "\n").c_str(), FALSE); }
