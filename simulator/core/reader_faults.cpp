#include "simulator/core/reader_faults.h"

#include <limits>
#include <sstream>

namespace sim {

bool ReaderFaults::Apply(const std::string& text, std::uint64_t nowMs) {
    std::istringstream in(text);
    std::string what;
    in >> what;
    long long n = 1;
    if (!(in >> n)) n = 1;
    if (n < 0) return false;
    int count = static_cast<int>(n);
    std::uint32_t ms = static_cast<std::uint32_t>(n);
    if (what == "drop") dropAnswers += count;
    else if (what == "corrupt") corruptAnswers += count;
    else if (what == "bad-check") wrongCheckBytes += count;
    else if (what == "damage-host") damagedHostBlocks += count;
    else if (what == "lose-host") lostHostBlocks += count;
    else if (what == "wtx") wtxBeforeAnswer += count;
    else if (what == "resync") resyncNow = true;
    else if (what == "resync-delay") resyncDelayMs = ms;
    else if (what == "answer-delay") answerDelayMs = ms;
    else if (what == "silence")
        silentUntilMs = text.find_first_of("0123456789") == std::string::npos || n == 0
                            ? std::numeric_limits<std::uint64_t>::max()
                            : nowMs + static_cast<std::uint64_t>(n);
    else if (what == "speak") silentUntilMs.reset();
    else if (what == "clear") *this = ReaderFaults{};
    else return false;
    return true;
}

std::string ReaderFaults::Describe() const {
    std::ostringstream out;
    out << "drop " << dropAnswers << ", corrupt " << corruptAnswers << ", bad-check " << wrongCheckBytes
        << ", damage-host " << damagedHostBlocks << ", lose-host " << lostHostBlocks << ", wtx " << wtxBeforeAnswer
        << ", resync-delay " << resyncDelayMs << ", answer-delay " << answerDelayMs
        << (silentUntilMs ? ", silent" : "");
    return out.str();
}

}  // namespace sim
