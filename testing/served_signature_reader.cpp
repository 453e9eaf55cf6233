// The signature tests' reader on the service road: the vinta's cards and keypad through the
// simulator's control, the service's "Sende nun CTAPI Kommando (dad," lines as the command counts.
#include "testing/served_signature_reader.h"

#include "platform/base/error.h"

namespace testing_support {

namespace {

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

DWORD Result(bool ok) { return ok ? ERROR_SUCCESS : ERROR_GEN_FAILURE; }

}  // namespace

std::string ServedSignatureReader::Start(bool keyboard) {
    if (keyboard) return "the service serves no keyboard reader";
    // The service starts with a card in the reader, so that it has powered it once; the test then puts
    // in its own.
    if (!workplace_.Start()) return workplace_.Error();
    return Remove() == ERROR_SUCCESS ? "" : "the card did not leave the reader";
}

DWORD ServedSignatureReader::Insert(KvCtApiCard kind, const std::string& options) {
    const char* name = kind == KvCtApiCard::kSignature ? "signature" : kind == KvCtApiCard::kMemory ? "memory" : "processor";
    if (!workplace_.Sim().Control().InsertCard(workplace_.Reader(), name, options)) return ERROR_GEN_FAILURE;
    return workplace_.WaitForCard(true) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

DWORD ServedSignatureReader::Remove() {
    if (!workplace_.Sim().Control().RemoveCard(workplace_.Reader())) return ERROR_GEN_FAILURE;
    return workplace_.WaitForCard(false) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

DWORD ServedSignatureReader::Keys(const std::string& keys) {
    return Result(workplace_.Sim().Control().PressKeys(workplace_.Reader(), keys));
}

DWORD ServedSignatureReader::TimeOutEntry() {
    return Result(workplace_.Sim().Control().TimeOutDialogue(workplace_.Reader()));
}

bool ServedSignatureReader::ExchangePending() { return workplace_.Sim().Control().DialogueRuns(workplace_.Reader()); }

KvCtApiCounts ServedSignatureReader::Counts() {
    const std::string log = workplace_.ServiceLog(std::string::npos);
    KvCtApiCounts counts{};
    counts.cardCommands = static_cast<std::uint32_t>(Occurrences(log, "Sende nun CTAPI Kommando (0,"));
    counts.terminalCommands = static_cast<std::uint32_t>(Occurrences(log, "Sende nun CTAPI Kommando (1,"));
    return counts;
}

}  // namespace testing_support
