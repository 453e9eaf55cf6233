// kvsim: the simulated readers of a root (KAVIRA_ROOT) from the command line, through the
// simulator in the root's system host (started when it does not run; "models" needs none).
#include <cstdio>
#include <sstream>
#include <string>

#include "platform/base/root.h"
#include "platform/client/host/syshost_launcher.h"
#include "simulator/control/sim_control.h"
#include "simulator/core/reader_model.h"

namespace {

// The usage text: on the standard output when asked for, else on the error output with the error's code.
int Usage(bool asked = false) {
    std::fputs(
        "usage: kvsim models | list | plug <model> | unplug <n> | replug <n>\n"
        "             modules <n> (the module memory of a vinta (a) or Lumen)\n"
        "             power <n> reader|printer on|off (parallel-port readers)\n"
        "             insert <n>[/<slot>] [processor [pin] | memory [code-hex] | signature [options]]\n"
        "             remove <n>[/<slot>] | card <n>[/<slot>] | timeout <n> | dialogue <n>\n"
        "slot: 1 or 2 for the box reader (palvio-box, on COM5); 1 when not given\n"
        "             keys <n> <keys: 0-9, o OK, c cancel, x clear> | pin <n> <digits>\n"
        "             display <n> | settings <n> | fault <n> <fault> | log <n> [lines]\n"
        "             advance <ms> (the simulator clock: a reader restarting after a firmware update)\n"
        "faults: drop N, corrupt N, bad-check N, damage-host N, lose-host N, wtx N, resync,\n"
        "        resync-delay MS, answer-delay MS, silence [MS], speak, clear,\n"
        "        stall int|in|out, unplug-during-command,\n"
        "        unplug-after-delete (USB), silence and speak (keyboard line)\n"
        "signature card options: pin=DIGITS csa=PASSWORD reset=CODE[,CODE...] tries=N sigs=N\n"
        "        keyflag=0|1 carddata=BYTES account=yes|no display=free|pin\n"
        "The readers are those of the root KAVIRA_ROOT, else of the machine-wide root /var/lib/kavira.\n",
        asked ? stdout : stderr);
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    if (argc == 2) {
        const std::string word = argv[1];
        if (word == "help" || word == "--help" || word == "-h") return Usage(true);
    }
    std::string request;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) request += ' ';
        request += argv[i];
    }
    if (request == "models") {  // the simulator's own table: no host needed
        for (const std::string& line : sim::ModelLines()) std::puts(line.c_str());
        return 0;
    }
    sim::control::SimControl control;
    if (!control.EnsureRunning()) {
        // Why the root's host cannot be reached comes first: the plug-in's error number follows it.
        // Or why this user may not use it: only an administrator plugs simulated readers into
        // another user's root (the machine's).
        std::string why = syshost::UnreachableHostNote(platform::RootFolder());
        if (why.empty() && control.Refused())
            why = syshost::AdministratorsOnlyNote(platform::RootFolder(), "plug simulated readers into", "kvsim");
        std::istringstream note(why);
        for (std::string line; std::getline(note, line);) std::fprintf(stderr, "kvsim: %s\n", line.c_str());
        std::fprintf(stderr, "kvsim: the simulator does not run: %s\n", control.LastError().c_str());
        return 1;
    }
    std::string reply = control.Request(request);
    bool ok = reply.rfind("OK", 0) == 0;
    std::string text = ok ? reply.substr(reply.size() > 2 && reply[2] == '\n' ? 3 : 2) : reply.substr(4);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    std::fputs(text.c_str(), ok ? stdout : stderr);
    if (!text.empty()) std::fputc('\n', ok ? stdout : stderr);
    if (!ok && reply.rfind("ERR usage", 0) == 0) return Usage();
    return ok ? 0 : 1;
}
