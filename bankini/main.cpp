// The banking ini tool: registers the suite's readers in the home-banking kernel's ini file.
#include <cstdio>
#include <cstring>

#include "bankini/command_line_mode.h"
#include "bankini/setup_fundaro_app.h"

int main(int argc, char** argv) {
    // The shell's question for the usage: the answer on the standard output, never a box or a change.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(CommandLineUsage().c_str(), stdout);
        return 0;
    }
    CSetupFundaroApp app;
    return app.Run(argc, argv);
}
