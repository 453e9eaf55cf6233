// kvreg: the registry editor of a root on the command line (see registry_tool.h).
#include <iostream>

#include "platform/registry/registry_tool.h"

int main(int argc, char** argv) {
    return platform::registry::RunRegistryTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                               std::cerr);
}
