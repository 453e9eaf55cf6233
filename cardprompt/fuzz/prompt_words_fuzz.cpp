// Fuzz target for what the prompt reads from outside: the pipe's byte stream cut into words with
// their extra bytes (fed in pieces of a size the input picks) with what the dispatch reads out of them,
// and the "-d" and "-r" texts of the command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cardprompt/pipe/prompt_pipe_reader.h"
#include "cardprompt/pipe/prompt_words.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::vector<BYTE> pending;
    std::vector<PromptWord> words;
    std::size_t fed = 0;
    std::size_t cut = 0;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = at + piece <= size ? piece : size - at;
        pending.insert(pending.end(), data + at, data + at + n);
        fed += n;
        const std::size_t before = words.size();
        CutPromptWords(pending, words);
        for (std::size_t i = before; i < words.size(); ++i) {
            FUZZ_CHECK((words[i].word & 0x8000) == 0);
            FUZZ_CHECK(words[i].extra.size() <= 0x7FFF);
            cut += 4 + words[i].extra.size();
            // What the dispatch reads out of a word's extra bytes: the stop status, a start word's
            // PIN time-out (TLV), the stack-PIN count; and its log line.
            const std::vector<BYTE>& extra = words[i].extra;
            const WORD status = StopStatusWord(extra);
            FUZZ_CHECK(extra.size() >= 2 || status == 0);
            (void)IsStopSuccess(status);
            FUZZ_CHECK(StartWordPinTimeout(extra) <= 255);
            (void)StackPinCount(extra);
            FUZZ_CHECK(!PromptWordLogText(words[i].word, extra.size()).empty());
        }
        // What is left never holds a whole word.
        if (pending.size() >= 4) {
            const DWORD word = pending[0] | pending[1] << 8 | pending[2] << 16 | static_cast<DWORD>(pending[3]) << 24;
            FUZZ_CHECK((word & 0x8000) != 0 && pending.size() < 4 + (word & 0x7FFF));
        }
    }
    FUZZ_CHECK(cut + pending.size() == fed);

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* argv[] = {"cardprompt", "-p", "SECODER_INFO", "-d", text.c_str(), "-r", text.c_str()};
    const PromptArguments arguments = ParsePromptArguments(7, argv);
    FUZZ_CHECK(arguments.data.size() <= kMaxSecoderDataText / 2 + 1);
    // The reader's name from the service picks the reader id the dialogs show.
    (void)ReaderIdFromName(arguments.readerName);
    return 0;
}
