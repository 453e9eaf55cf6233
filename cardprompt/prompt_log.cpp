/*
 * Gives the program one shared debug channel, created on first use and kept until exit, and writes
 * lines to it.
 */
#include "cardprompt/prompt_log.h"

#include <memory>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/create_debug_output.h"

CDebugOutput& PromptLog() {
    static std::unique_ptr<CDebugOutput> channel = CreateDebugOutput(CReaderPortMgr::kProductKey, "CARDSVC-UI");
    return *channel;
}

void PromptLogLine(const std::string& text) { PromptLog().Write(text.c_str(), TRUE); }
