/*
 * Turns one line of text into a change to a reader's fault settings and prints those settings
 * back. Apply splits the line into a word and an optional number, checks the number and only then
 * picks the field, so a refused line changes nothing. Counts add up over repeated calls, while
 * delays and silence replace the earlier value.
 */
#include "simulator/core/reader_faults.h"

#include <algorithm>
#include <limits>
#include <sstream>

namespace sim {

bool ReaderFaults::Apply(const std::string& text, std::uint64_t nowMs) {
    std::istringstream in(text);
    std::string what, number, extra;
    in >> what >> number >> extra;
    if (!extra.empty()) return false;
    // A count without a number means one, so "drop" equals "drop 1".
    long long n = 1;
    if (!number.empty()) {
        // A count or a time in milliseconds: plain digits, at most a day's worth.
        if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return false;
        // At most nine digits get this far, so stoll can neither overflow nor throw.
        n = std::stoll(number);
        if (n > 86400000) return false;
    }
    bool counted = what != "resync" && what != "speak" && what != "clear";
    if (!counted && !number.empty()) return false;
    // The sum is formed and capped as long long before the cast, so repeated calls cannot overflow
    // the int.
    auto add = [n](int& counter) { counter = static_cast<int>(std::min<long long>(counter + n, 86400000)); };
    std::uint32_t ms = static_cast<std::uint32_t>(n);
    if (what == "drop") add(dropAnswers);
    else if (what == "corrupt") add(corruptAnswers);
    else if (what == "bad-check") add(wrongCheckBytes);
    else if (what == "damage-host") add(damagedHostBlocks);
    else if (what == "lose-host") add(lostHostBlocks);
    else if (what == "wtx") add(wtxBeforeAnswer);
    else if (what == "resync") resyncNow = true;
    else if (what == "resync-delay") resyncDelayMs = ms;
    else if (what == "answer-delay") answerDelayMs = ms;
    else if (what == "silence")
        silentUntilMs = number.empty() || n == 0 ? std::numeric_limits<std::uint64_t>::max()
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
