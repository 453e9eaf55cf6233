// kvpromptfeed: plays the PC/SC service's side of one PIN prompt for the demo and the process tests.
// It makes a prompt pipe for the console user, writes its name where asked, waits for the prompt
// to connect and writes a script of words; it never starts the prompt itself.
//
//   kvpromptfeed [--uid <console uid>] [--name-file <file>] [--report <file>] [--wait-ms <ms>] item ...
//   item: <word in hex>[:<extra bytes in hex>]   a word (the extra-count bits are set for the bytes)
//         sleep:<ms>                              a pause
//         flood:<bytes>                           hidden-digit words until that many bytes are written,
//                                                 each write's time reported as "write <ms>" (--report)
//         stop:<word>[:<extra>]                   the word, then the pipe is closed
// Exit code 0 when every word was written, 1 when the prompt did not come or stopped reading,
// 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/data/mem_block.h"
#include "platform/base/clock.h"
#include "platform/base/console_user.h"
#include "platform/base/user_identity.h"
#include "testing/prompt_pipe_writer.h"

namespace {

bool ParseHex(const std::string& text, DWORD& value) {
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

bool ParseWord(const std::string& item, DWORD& word, std::vector<BYTE>& extra) {
    const size_t colon = item.find(':');
    if (!ParseHex(item.substr(0, colon), word)) return false;
    extra.clear();
    if (colon == std::string::npos) return true;
    const std::string hex = item.substr(colon + 1);
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    CMemBlock block(hex.c_str());
    extra.assign(block.GetBytes(), block.GetBytes() + block.GetLength());
    return true;
}

int Usage() {
    std::cerr << "usage: kvpromptfeed [--uid <console uid>] [--name-file <file>] [--report <file>] [--wait-ms <ms>]"
                 " item ...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<std::uint32_t> console = platform::ConsoleUserId();
    std::uint32_t consoleUid = console.value_or(0);
    bool haveUid = console.has_value();
    std::string nameFile;
    std::string reportFile;
    std::uint32_t waitMs = 30000;
    int at = 1;
    for (; at + 1 < argc && argv[at][0] == '-' && argv[at][1] == '-'; at += 2) {
        const std::string option = argv[at];
        if (option == "--uid") {
            consoleUid = static_cast<std::uint32_t>(std::strtoul(argv[at + 1], nullptr, 10));
            haveUid = true;
        } else if (option == "--name-file") {
            nameFile = argv[at + 1];
        } else if (option == "--report") {
            reportFile = argv[at + 1];
        } else if (option == "--wait-ms") {
            waitMs = static_cast<std::uint32_t>(std::strtoul(argv[at + 1], nullptr, 10));
        } else {
            return Usage();
        }
    }
    if (!haveUid) {
        std::cerr << "kvpromptfeed: no console user; give --uid\n";
        return 2;
    }
    testing_support::CPromptPipeWriter writer;
    if (!writer.Create(consoleUid)) {
        std::cerr << "kvpromptfeed: cannot make the prompt pipe\n";
        return 1;
    }
    std::cout << writer.GetName() << std::endl;
    if (!nameFile.empty()) {
        // Written whole under another name first: a reader never sees half a name.
        const std::string partial = nameFile + ".part";
        std::ofstream(partial) << writer.GetName() << "\n";
        std::rename(partial.c_str(), nameFile.c_str());
    }
    if (!writer.WaitForReader(waitMs)) {
        std::cerr << "kvpromptfeed: no prompt connected\n";
        return 1;
    }
    platform::Clock& clock = platform::GetClock();
    for (; at < argc; ++at) {
        const std::string item = argv[at];
        DWORD word = 0;
        std::vector<BYTE> extra;
        if (item.rfind("sleep:", 0) == 0) {
            clock.SleepMs(static_cast<std::uint32_t>(std::strtoul(item.c_str() + 6, nullptr, 10)));
        } else if (item.rfind("flood:", 0) == 0) {
            const unsigned long total = std::strtoul(item.c_str() + 6, nullptr, 10);
            std::ofstream report(reportFile.empty() ? "/dev/null" : reportFile);
            bool ok = true;
            for (unsigned long sent = 0; sent < total && ok; sent += 4) {
                const std::uint64_t start = clock.SteadyMs();
                ok = writer.Send(0x10100000) != FALSE;
                report << "write " << clock.SteadyMs() - start << (ok ? "" : " failed") << "\n";
            }
            if (!ok) return 1;
        } else if (item.rfind("stop:", 0) == 0) {
            if (!ParseWord(item.substr(5), word, extra)) return Usage();
            return writer.SendStop(word, extra) ? 0 : 1;
        } else {
            if (!ParseWord(item, word, extra)) return Usage();
            if (!writer.Send(word, extra)) {
                std::cerr << "kvpromptfeed: the prompt stopped reading\n";
                return 1;
            }
        }
    }
    return 0;
}
