// cardsvc: the PC/SC service program. The module does the work; the program hands it the command
// line and the thread manager, and returns its exit code.
#include <string>

#include "cardsvc/pcsc_thread_mgr.h"
#include "cardsvc/service_module.h"

namespace {
CServiceModule g_module;
}

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    // The reader lines' thread classes join the factory as they come.
    CPcScThreadMgr threads{ReaderThreadFactory{}};
    g_module.SetThreadControl(&threads);
    return g_module.WinMain(commandLine);
}
