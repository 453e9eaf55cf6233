/*
 * Turns a command line into edits of the ini file, with message boxes as the only talk to the
 * user. Parse sets flags by searching the text; RunCommandLineMode then widens or overrides them
 * for the combined options, refuses sets that contradict each other, and last opens the file,
 * edits it and saves it. The checks stand before the writable open because that open creates a
 * missing file, so a refused line leaves the file as it was.
 */
#include "bankini/command_line_mode.h"

#include <algorithm>

#include "bankini/hbci_ini_file.h"
#include "bankini/hbci_reader_models.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "platform/base/text_case.h"
#include "platform/ui/message_box.h"

namespace {

const char* const kHelpText =
    "Comandline options:\n\n/KV-KB\tInstall Kavira KB\n/KV-LPT\tInstall Kavira LPT\n/KV-QX\tInstall Kavira "
    "QX\n"
    "/KV-USB\tInstall Kavira USB\n/KV-SER\tInstall Kavira SER\n/32\tInstall also 32-Bit driver\n"
    "/A-KB\tSet Kavira KB active\n/A-LPT\tSet Kavira LPT active\n/A-QX\tSet Kavira QX active\n"
    "/A-USB\tSet Kavira USB active\n/A-SER\tSet Kavira SER active\n/H\tShow this message\n\nVersion:\t1.0.2";
const char* const kNoModelText =
    "Use '/KV-KB' and/or '/KV-LPT'  and/or '/KV-QX'  and/or '/KV-USB'  and/or '/KV-SER' to install or remove "
    "a "
    "Kavira card reader";
const char* const kAllActiveText = "Use '/A-KB' OR '/A-LPT' OR '/A-QX' OR '/A-USB' OR '/A-SER'";
const char* const kRemoveWithAddText =
    "You can't use '/D' with the '/A-KB', '/A-LPT', '/A-QX', '/A-USB', '/A-SER',or the '/32' option";

void ShowBox(const char* text, UINT icon) { MessageBoxA(nullptr, text, kCommandLineBoxTitle, MB_OK | icon); }

}  // namespace

std::string CommandLineUsage() {
    return std::string("usage: bankini [/AUTO] [/KV-KB] [/KV-LPT] [/KV-USB] [/KV-SER] [/32] [/A-KB|/A-LPT|/A-USB|/A-SER]\n"
                       "               [/D|/D-ALL|/D-PCSC] [/H] [/OS]\n"
                       "Without options it opens its dialog. The ini file is that of the root KAVIRA_ROOT, else of\n"
                       "the machine-wide root /var/lib/kavira.\n\n") +
           kHelpText + "\n";
}

CommandLineOptions CommandLineOptions::Parse(const std::string& commandLine) {
    const std::string line = platform::ToUpperCase(commandLine);
    auto has = [&line](const char* option) { return line.find(option) != std::string::npos ? TRUE : FALSE; };
    CommandLineOptions o;
    o.autoChoice = has("/AUTO");
    // The order must match kHbciReaderModels, here and in actives: the run pairs flags and models
    // by index alone.
    o.models = {has("/KV-KB"), has("/KV-LPT"), has("/KV-USB"), has("/KV-SER")};
    o.with32Bit = has("/32");
    o.actives = {has("/A-KB"), has("/A-LPT"), has("/A-USB"), has("/A-SER")};
    o.remove = has("/D");
    o.removeAll = has("/D-ALL");
    o.removePcSc = has("/D-PCSC");
    o.help = has("/H");
    o.os = has("/OS");
    return o;
}

void RunCommandLineMode(const std::string& commandLine) {
    CommandLineOptions o = CommandLineOptions::Parse(commandLine);
    // Help wins over the rest: "/AUTO /h /KV-USB" shows the box and touches nothing.
    if (o.help || commandLine.empty()) {
        ShowBox(kHelpText, MB_ICONINFORMATION);
        return;
    }
    // The active flags stay as parsed, so "/D-ALL /A-KB" still meets the refusal below.
    if (o.removeAll) {
        o.remove = TRUE;
        o.models.fill(TRUE);
        o.removePcSc = TRUE;
    }
    if (o.autoChoice) {
        // From here the installation decides: the "/KV-..." flags are overwritten below, and
        // "/auto /d" adds readers instead of removing them.
        o.with32Bit = TRUE;
        o.help = FALSE;
        o.remove = FALSE;
        for (std::size_t i = 0; i < kHbciReaderModels.size(); ++i)
            o.models[i] = CReaderPortMgr::ReaderExists(kHbciReaderModels[i].reader);
        CHbciIniFile current;
        // Read-only, so a missing file is not created; the open then fails and the parsed "/A-..."
        // flags stay.
        if (current.Open(TRUE)) {
            if (current.HasActiveReader()) {
                for (std::size_t i = 0; i < kHbciReaderModels.size(); ++i)
                    o.actives[i] = current.IsReaderActive(kHbciReaderModels[i].stem);
            }
            current.Save();
        }
        // The first reader of the installation is the active one.
        for (std::size_t i = 0; i < kHbciReaderModels.size(); ++i) {
            if (o.models[i]) {
                o.actives[i] = TRUE;
                break;
            }
        }
    }

    const bool anyModel = std::any_of(o.models.begin(), o.models.end(), [](BOOL b) { return b != FALSE; });
    if (!anyModel && !o.removePcSc) {
        // Finding no reader is a normal end for "/AUTO", so it stays silent.
        if (!o.autoChoice) ShowBox(kNoModelText, MB_ICONERROR);
        return;
    }
    if (std::all_of(o.actives.begin(), o.actives.end(), [](BOOL b) { return b != FALSE; })) {
        ShowBox(kAllActiveText, MB_ICONERROR);
        return;
    }
    const bool anyActive = std::any_of(o.actives.begin(), o.actives.end(), [](BOOL b) { return b != FALSE; });
    if (o.remove && (anyActive || o.with32Bit)) {
        ShowBox(kRemoveWithAddText, MB_ICONERROR);
        return;
    }

    CHbciIniFile ini;
    // Creates the file when it is missing; when it can't be opened the run ends without a box.
    if (!ini.Open(FALSE)) return;
    // Order matters with "/32": adding an active reader sets the earlier active entries to
    // Installed, so of several the last stays active. Without "/32" they all do.
    for (std::size_t i = 0; i < kHbciReaderModels.size(); ++i) {
        if (!o.models[i]) continue;
        const HbciReaderModel& model = kHbciReaderModels[i];
        if (o.remove)
            ini.RemoveReader(model.stem);
        else
            ini.AddReader(model.stem, model.readerName, model.port, FALSE, o.actives[i], o.with32Bit);
    }
    if (o.removePcSc) ini.RemoveAllMakerEntries();
    ini.Save();
}
