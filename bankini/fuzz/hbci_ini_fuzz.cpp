// Fuzz target for the banking ini tool: the input is its command line, then (after a "%%" line) the
// home-banking kernel's "hbcikrnl.ini" as another program left it. Whatever the file holds, the command line
// runs its edits without fault, a file the tool refuses to open stays as it was, and a reader the command
// line removes is registered no more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bankini/command_line_mode.h"
#include "bankini/hbci_ini_file.h"
#include "bankini/hbci_reader_models.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > CHbciIniFile::kReadBufferSize + 0x100) return 0;
    static testing_support::ScopedRoot root;
    static const CHbciIniFile probe;
    static const std::filesystem::path file = *platform::MapWindowsPath(probe.GetPathName());
    static const bool ready = std::filesystem::create_directories(file.parent_path()) || true;
    (void)ready;
    const auto parts = fuzz_input::Split(data, size, 2);
    const std::string& commandLine = parts[0];
    const std::string& before = fuzz_input::Part(parts, 1);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;

    CHbciIniFile check;
    const bool opens = check.Open(TRUE) != FALSE;
    RunCommandLineMode(commandLine);
    const std::string after = ReadAll(file);
    if (!opens) FUZZ_CHECK(after == before);

    const CommandLineOptions options = CommandLineOptions::Parse(commandLine);
    const bool removes =
        opens && options.remove && !options.help && !options.autoChoice && !options.with32Bit &&
        std::none_of(options.actives.begin(), options.actives.end(), [](BOOL b) { return b; });
    CHbciIniFile ini;
    if (!ini.Open(TRUE)) return 0;
    std::string text;
    FUZZ_CHECK(ini.GetText(text) && text == after);
    ini.HasActiveReader();
    for (std::size_t i = 0; i < kHbciReaderModels.size(); ++i) {
        ini.IsReaderActive(kHbciReaderModels[i].stem);
        if (!removes || !options.models[i]) continue;
        // No line registers a removed reader's terminals any more.
        for (const char* bits : {"16=", "32="}) {
            const std::string entry = std::string(kHbciReaderModels[i].stem) + bits;
            for (std::size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
                FUZZ_CHECK(!platform::EqualNoCase(std::string_view(text).substr(line, entry.size()), entry));
                if (text.find('\n', line) == std::string::npos) break;
            }
        }
    }
    return 0;
}
