// Test program installed as the device manager "devcenter" in test roots: appends one line about
// its start (user, whether a display was reachable, its arguments) to the file named by
// KAVIRA_RECORD_FILE, and exits with the number in "<its own file>.exit" (0 without one).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    int code = 0;
    if (length > 0) {
        self[length] = '\0';
        std::ifstream exitFile(std::string(self) + ".exit");
        exitFile >> code;
    }
    if (const char* record = std::getenv("KAVIRA_RECORD_FILE")) {
        std::string line = "uid=" + std::to_string(::getuid());
        line += std::getenv("DISPLAY") != nullptr ? " display=yes" : " display=no";
        for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
        std::ofstream(record, std::ios::app) << line << "\n";
    }
    return code;
}
