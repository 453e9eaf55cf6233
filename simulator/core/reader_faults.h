// Faults a test or a person scripts into one simulated reader's block protocol: blocks the reader
// drops, corrupts or sends with a wrong check byte, host blocks it loses or takes as damaged,
// resynchronisations and waiting-time extensions it asks for, silence, slow answers. Plain counts
// and times, used up as the reader meets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ReaderFaults {
    int dropAnswers = 0;       // answer blocks (I-blocks) the reader computes but never sends
    int corruptAnswers = 0;    // answer blocks sent with one INF byte changed (check byte fitting the change)
    int wrongCheckBytes = 0;   // blocks of any kind sent with a wrong check byte
    int damagedHostBlocks = 0; // host blocks taken as arrived with a check error
    int lostHostBlocks = 0;    // host blocks that never arrive
    int wtxBeforeAnswer = 0;   // waiting-time extensions asked for before the next answer
    bool resyncNow = false;    // the reader asks for a resynchronisation at once
    std::uint32_t resyncDelayMs = 0;  // the answer to a resynchronisation comes this late
    std::uint32_t answerDelayMs = 0;  // every answer comes this late
    std::optional<std::uint64_t> silentUntilMs;  // no reaction at all until then (max: until cleared)

    // Applies one fault from its text form: "drop N", "corrupt N", "bad-check N", "damage-host N",
    // "lose-host N", "wtx N", "resync", "resync-delay MS", "answer-delay MS", "silence MS" (0:
    // until "speak"), "speak", "clear". False for a text it does not know.
    bool Apply(const std::string& text, std::uint64_t nowMs);
    std::string Describe() const;
};

}  // namespace sim
