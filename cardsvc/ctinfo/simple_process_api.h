// CSimpleProcessAPI: the running processes (id to program name), the modules of a process (the
// files mapped into it), the processes that have a given module loaded and the program file of a
// process, over the platform's process list. Used for one request on one thread.
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/base/win_types.h"

class CSimpleProcessAPI {
public:
    // Process id as text ("%u") to program name (without ".exe").
    using ProcessMap = std::map<std::string, std::string>;
    // Module paths in ascending byte order.
    using ModuleList = std::multiset<std::string>;

    CSimpleProcessAPI() { Init(); }
    virtual ~CSimpleProcessAPI() = default;

    BOOL Init() { return TRUE; }
    // Every running process: a list cut at a fixed count would leave out the newest processes (the
    // highest ids) on a busy machine, and with them programs that use the smart-card library.
    BOOL GetProcessList(ProcessMap& processes);
    // 0: the own process. TRUE when at least one module was read.
    BOOL GetModuleList(DWORD processId, ModuleList& modules);
    // The processes of `processes` that have the module loaded, compared by the module's library
    // file name ("winscard.dll" is the file the platform loads for it) without regard to case.
    BOOL FindProcessesWithModule(const std::string& modulePath, const ProcessMap& processes, ProcessMap& found);
    // The full path of the process's program file; empty when none.
    std::string GetProcessExePath(DWORD processId);
};
