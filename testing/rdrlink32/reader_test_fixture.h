// Test fixture of the reader library's tests: a fresh root, a scripted USB reader 1 behind a reader
// object, and reader_data-shaped calls into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/system/debug_output.h"
#include "rdrlink32/reader/ct_api_transport_reader.h"
#include "rdrlink32/terminal/rdr_log.h"
#include "testing/rdrlink32/scripted_reader.h"
#include "testing/temp_root.h"

namespace rdrlink_test {

using Bytes = std::vector<BYTE>;

// Keeps what the reader object writes as one string; the lock lets a test read or clear it while
// another thread still writes.
class RecordingChannel : public CDebugOutput {
public:
    void Write(const char* text, BOOL newline) override {
        std::lock_guard guard(mutex_);
        log_ += text;
        if (newline) log_ += "\n";
    }
    std::string Log() {
        std::lock_guard guard(mutex_);
        return log_;
    }
    void Clear() {
        std::lock_guard guard(mutex_);
        log_.clear();
    }

private:
    std::mutex mutex_;
    std::string log_;
};

// The answer of one reader_data call: result, answer bytes as hex text, and the answer's addresses.
struct DataResult {
    signed char result = 0;
    std::string answer;
    BYTE dad = 0, sad = 0;
    WORD length = 0;
};

// Sends one command from address 2 and reads the addresses and length back after the call. The
// buffer has 8 bytes more than the room announced to the reader and is filled with EE, so answer
// bytes that were counted but not written stand out.
inline DataResult Data(CCtApiBase& reader, WORD ctn, BYTE dad, Bytes command, WORD room = 300) {
    DataResult out;
    BYTE sad = 2;
    WORD lenr = room;
    Bytes buffer(room + 8u, 0xEE);
    signed char result = 0;
    CCtRequestObj request(ctn, dad, sad, static_cast<WORD>(command.size()), command.data(), lenr,
                          buffer.data(), result);
    out.result = reader.LockedCtData(request);
    out.answer = HexBytes(buffer.data(), lenr);
    out.dad = dad;
    out.sad = sad;
    out.length = lenr;
    return out;
}

// Takes two digits, then skips one character: "90 00" gives 90 00, but "9000" only 90. A lone last
// digit is dropped.
inline Bytes Hex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

class ReaderTest : public testing_support::TempRootTest {
protected:
    // The test keeps its share of the state to steer the reader later. The reader gets the address
    // of channel_, so it must not be used after the fixture is gone.
    std::unique_ptr<CCtApiTransportReader> MakeReader(std::shared_ptr<ScriptedReader::State> state,
                                                      ReaderId id = eReaderTypeUsbFirst) {
        auto reader = std::make_unique<CCtApiTransportReader>(id, std::make_unique<ScriptedReader>(state));
        reader->SetDebugOutput(&channel_);
        return reader;
    }
    std::shared_ptr<ScriptedReader::State> NewState(const std::string& identity = "KV PP 2.10") {
        auto state = std::make_shared<ScriptedReader::State>();
        state->identity = identity;
        return state;
    }

    RecordingChannel channel_;
};

}  // namespace rdrlink_test
