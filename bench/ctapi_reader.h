// A reader opened through the reader library loaded by name, as the suite's programs load it, with
// its processor card powered and a file selected for READ BINARY; one reader_data call at a time.
// Shared by the benchmarks that time round trips through the library.
#pragma once

#include <cstdint>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"

namespace bench {

class CtapiReader {
public:
    CtapiReader() = default;
    CtapiReader(const CtapiReader&) = delete;
    CtapiReader& operator=(const CtapiReader&) = delete;
    ~CtapiReader() {
        if (open_) dll_.Close();
    }
    // reader_init on `port` with `ctn`, then RESET CT, REQUEST ICC, SELECT of the application and
    // of EF 0101. False when any of it failed.
    bool Open(WORD ctn, WORD port) {
        if (!dll_.Load("rdrlink32.dll", TRUE) || dll_.Init(ctn, port) != 0) return false;
        open_ = true;
        const std::vector<std::vector<uint8_t>> setup = {
            {0x20, 0x11, 0x00, 0x00, 0x00},                                                  // RESET CT
            {0x20, 0x12, 0x01, 0x01, 0x00},                                                  // REQUEST ICC
            {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xD2, 0x76, 0x00, 0x01, 0x99, 0x4B, 0x56, 0x01},  // SELECT application
            {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01},                                      // SELECT EF 0101
        };
        for (const auto& command : setup) {
            uint8_t answer[300];
            WORD length = sizeof answer;
            if (!Exchange(command[0] == 0x20 ? 1 : 0, command.data(), command.size(), answer, &length)) return false;
        }
        return true;
    }
    bool Exchange(BYTE dad, const uint8_t* command, size_t size, uint8_t* answer, WORD* length) {
        BYTE sad = 2;
        return dll_.GetDataEntry()(dll_.GetCtn(), &dad, &sad, static_cast<WORD>(size), const_cast<uint8_t*>(command),
                                   length, answer) == 0;
    }

private:
    CCtapiDll dll_;
    bool open_ = false;
};

}  // namespace bench
