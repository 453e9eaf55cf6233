// The prompt's pipe loop: words from the reader thread go to the dispatch in order while the UI's
// waiting messages keep running between them. It ends on the dispatch's end flag, on a broken
// pipe, and when the service has said nothing for too long, so a hung service never leaves the
// desktop dimmed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/win_types.h"

class CPromptDispatcher;
class CPromptPipeReader;

// No word for the PIN time-out plus 60 s ends the prompt; 255 s stands for an unknown time-out.
std::uint64_t PromptSilenceLimitMs(DWORD pinTimeoutSeconds);

enum class PromptLoopEnd { EndWord, Broken, Silent };

struct PromptLoopHooks {
    std::function<void()> pumpMessages;  // runs the UI's waiting messages
    std::function<void()> closeDialog;   // on a broken pipe or silence
    std::function<void(const std::string&)> log;
    // Asked after each word: the silence bound in force (the PIN time-out may come with a start word).
    std::function<std::uint64_t()> silenceLimitMs;
    // Sleeps on the UI thread until its own messages come (the pipe's bytes among them, when the UI
    // watches the pipe) or the reader's notify wakes it, at most the given time, and runs them. Without it the loop waits on the reader and pumps every
    // `pumpEveryMs`.
    std::function<void(std::uint32_t)> waitMessages;
};

// The UI thread wakes at once for a word, and for its own messages as they come (waitMessages) or
// at least every `pumpEveryMs`.
PromptLoopEnd RunPromptLoop(CPromptPipeReader& reader, CPromptDispatcher& dispatcher, const PromptLoopHooks& hooks,
                            std::uint32_t pumpEveryMs = 10);
