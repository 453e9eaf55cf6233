// Test program installed as the prompt program "cardprompt" in test roots: appends its start (pid,
// user, arguments) to "<its own file>.record" when that file exists, else to the file named by
// KAVIRA_RECORD_FILE; with a pipe ("-p" other than "TEST" and "SECODER_INFO") it reads the pipe's
// words until the pipe breaks, one line each, then "closed".
//   start pid=<pid> uid=<uid> [<arg>]...
//   word <8 hex digits> [<extra bytes in hex>]
//   closed <pid>
// KAVIRA_PROMPT_DELAY_MS delays the opening of the pipe. "--serve <pipe>" instead tries to make an
// instance of that pipe as a server and records "serve <error>" (0 when it could). A pipe given as
// "@<file>" is read from that file once it is there (up to 30 s): a test can start the program
// before the pipe exists, so that it meets a connect wait however slowly processes start.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"

namespace {

void Record(const std::string& line) {
    std::string record;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) record = std::string(self, static_cast<size_t>(length)) + ".record";
    if (record.empty() || ::access(record.c_str(), F_OK) != 0) {
        const char* named = std::getenv("KAVIRA_RECORD_FILE");
        if (named == nullptr) return;
        record = named;
    }
    std::ofstream(record, std::ios::app) << line << "\n";
}

// Reads exactly `size` bytes; false when the pipe broke first.
bool ReadAll(HANDLE pipe, BYTE* buffer, DWORD size) {
    DWORD done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer + done, size - done, &got, nullptr)) return false;
        done += got;
    }
    return true;
}

}  // namespace

// The pipe's name as given, or read from the file an "@" names.
std::string PipeName(const std::string& given) {
    if (given.empty() || given[0] != '@') return given;
    for (int i = 0; i < 6000; ++i) {
        std::string name;
        std::getline(std::ifstream(given.substr(1)), name);
        if (!name.empty()) return name;
        ::usleep(5000);
    }
    return given;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") {
        HANDLE served = CreateNamedPipeA(PipeName(argv[2]).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096,
                                         4096, 10, nullptr);
        Record("serve " + std::to_string(served == INVALID_HANDLE_VALUE ? GetLastError() : 0));
        if (served != INVALID_HANDLE_VALUE) CloseHandle(served);
        return 0;
    }
    std::string line = "start pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid());
    std::string pipeName;
    for (int i = 1; i < argc; ++i) {
        line += std::string(" [") + argv[i] + "]";
        if (std::string(argv[i]) == "-p" && i + 1 < argc) pipeName = argv[i + 1];
    }
    Record(line);
    if (pipeName.empty() || pipeName == "TEST" || pipeName == "SECODER_INFO") return 0;
    if (const char* delay = std::getenv("KAVIRA_PROMPT_DELAY_MS")) ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    pipeName = PipeName(pipeName);
    HANDLE pipe = CreateFileA(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        Record("open failed " + std::to_string(GetLastError()));
        return 1;
    }
    for (;;) {
        BYTE bytes[4];
        if (!ReadAll(pipe, bytes, 4)) break;
        const DWORD word = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
        char text[16];
        std::snprintf(text, sizeof text, "%08X", word);
        std::string entry = std::string("word ") + text;
        if (word & 0x8000) {
            std::vector<BYTE> extra(word & 0x7FFF);
            if (!ReadAll(pipe, extra.data(), static_cast<DWORD>(extra.size()))) break;
            entry += " ";
            for (BYTE b : extra) {
                std::snprintf(text, sizeof text, "%02X", b);
                entry += text;
            }
        }
        Record(entry);
    }
    CloseHandle(pipe);
    Record("closed " + std::to_string(::getpid()));
    return 0;
}
