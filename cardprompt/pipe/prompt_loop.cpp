// The prompt's pipe loop on the UI thread: take a word or wait briefly, dispatch, pump, and watch the
// end flag, the pipe's break and the silence bound.
#include "cardprompt/pipe/prompt_loop.h"

#include <algorithm>

#include "cardprompt/pipe/prompt_dispatch.h"
#include "cardprompt/pipe/prompt_pipe_reader.h"
#include "cardprompt/pipe/prompt_words.h"
#include "platform/base/clock.h"

namespace {

// The longest the loop sleeps without a word or a message: a bound on any wake that went missing.
constexpr std::uint64_t kLongestSleepMs = 1000;

}  // namespace

std::uint64_t PromptSilenceLimitMs(DWORD pinTimeoutSeconds) {
    const std::uint64_t seconds = pinTimeoutSeconds == 0 ? 255 : pinTimeoutSeconds;
    return (seconds + 60) * 1000;
}

PromptLoopEnd RunPromptLoop(CPromptPipeReader& reader, CPromptDispatcher& dispatcher, const PromptLoopHooks& hooks,
                            std::uint32_t pumpEveryMs) {
    auto say = [&hooks](const std::string& line) {
        if (hooks.log) hooks.log(line);
    };
    platform::Clock& clock = platform::GetClock();
    std::uint64_t lastWordMs = clock.SteadyMs();
    std::uint64_t limitMs = hooks.silenceLimitMs ? hooks.silenceLimitMs() : PromptSilenceLimitMs(0);
    PromptLoopEnd end = PromptLoopEnd::EndWord;
    while (!dispatcher.IsEnd()) {
        PromptWord word;
        const CPromptPipeReader::Result result =
            hooks.waitMessages ? reader.Take(word) : reader.Wait(word, pumpEveryMs);
        if (result == CPromptPipeReader::Result::Word) {
            say("Pipe message received: " + PromptWordLogText(word.word, word.extra.size()));
            dispatcher.Dispatch(word.word, word.extra);
            lastWordMs = clock.SteadyMs();
            if (hooks.silenceLimitMs) limitMs = hooks.silenceLimitMs();
        } else if (result == CPromptPipeReader::Result::Broken) {
            say("Pipe broken -> exit");
            end = PromptLoopEnd::Broken;
            break;
        } else if (clock.SteadyMs() - lastWordMs >= limitMs) {
            say("No word from the service in time -> exit");
            end = PromptLoopEnd::Silent;
            break;
        } else if (hooks.waitMessages) {
            // Until the silence bound at most; a second at most on the system clock, which a test
            // clock does not follow, and `pumpEveryMs` under a test clock.
            const std::uint64_t left = limitMs - (clock.SteadyMs() - lastWordMs);
            const std::uint64_t cap = platform::UsesSystemClock() ? kLongestSleepMs : pumpEveryMs;
            hooks.waitMessages(static_cast<std::uint32_t>(std::min(left, cap)));
            continue;
        }
        if (hooks.pumpMessages) hooks.pumpMessages();
    }
    if (end != PromptLoopEnd::EndWord && hooks.closeDialog) hooks.closeDialog();
    say("End Message Loop");
    return end;
}
