// infokeeper: keeps the signature API's shared block of one reader alive.
#include <string>
#include <vector>

#include "sigtools/infokeeper/info_keeper.h"

int main(int argc, char** argv) { return RunInfoKeeper(std::vector<std::string>(argv + 1, argv + argc)); }
