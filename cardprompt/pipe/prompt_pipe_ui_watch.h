// The UI thread's watch on the prompt pipe: bytes are read into the reader's queue from the UI
// thread's own event loop (its waits, pumps and modal boxes), with no hop through the reader's thread.
#pragma once

#include "platform/ui/readable_watch.h"

class CPromptPipeReader;

class CPromptPipeUiWatch {
public:
    // Made on the UI thread once the reader's pipe is open, destroyed before the reader closes it.
    explicit CPromptPipeUiWatch(CPromptPipeReader& reader);
    ~CPromptPipeUiWatch();
    CPromptPipeUiWatch(const CPromptPipeUiWatch&) = delete;
    CPromptPipeUiWatch& operator=(const CPromptPipeUiWatch&) = delete;

    // Watches again after a full queue made it stop; for each turn of the loop that took a word.
    void Resume() { m_watch.SetEnabled(true); }

private:
    CPromptPipeReader& m_reader;
    platform::ui::CReadableWatch m_watch;
};
