// A scripted CT-API library for tests. CT_data answers by command bytes, CT_info by request name;
// every call is logged; results can be forced and calls made to throw. The same source builds
// several libraries that differ only in what they export (see CMakeLists.txt). Tests script it
// through the FakeCtapi* exports, normally via testing/fake_ctapi.h.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fake_call_log.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<std::uint8_t>;

struct DataAnswer {
    signed char result = 0;
    Bytes answer;
};

struct InfoAnswer {
    signed char result = 0;
    std::string text;
    std::string bodyContains;  // empty: any body
};

struct State {
    std::mutex mutex;
    std::map<Bytes, DataAnswer> data;
    std::optional<DataAnswer> dataDefault;
    std::map<std::string, InfoAnswer> info;
    std::map<std::string, std::vector<InfoAnswer>> infoByBody;  // tried before `info`
    std::map<std::string, long> forced;  // "init", "data", "close", "info", "pid", "ports", "fw"
    std::map<std::string, int> throws;   // entry -> 1 std::runtime_error, 2 an int
    std::vector<std::string> log;
};

State& S() {
    static State state;
    return state;
}

std::string Hex(const std::uint8_t* bytes, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

// "CT_init" and "reader_init" are one entry point of the fake, and so on.
std::string EntryKey(const std::string& name) {
    auto underscore = name.find('_');
    std::string key = underscore == std::string::npos ? name : name.substr(underscore + 1);
    if (key == "GetPid") return "pid";
    if (key == "ConfigurePorts") return "ports";
    if (key == "FwTPx") return "fw";
    return key;
}

void Log(const std::string& line) { S().log.push_back(line); }

// Throws when the test asked this entry to throw. Called with the lock released.
void MaybeThrow(int kind) {
    if (kind == 1) throw std::runtime_error("fake CT-API library failure");
    if (kind == 2) throw 42;
}

int TakeThrow(const std::string& key) {
    auto it = S().throws.find(key);
    return it == S().throws.end() ? 0 : it->second;
}

signed char Init(const char* entry, unsigned short ctn, unsigned short pn) {
    int kind;
    {
        std::lock_guard lock(S().mutex);
        Log(std::string(entry) + " " + std::to_string(ctn) + " " + std::to_string(pn));
        kind = TakeThrow("init");
        if (kind == 0) {
            auto it = S().forced.find("init");
            if (it != S().forced.end()) return static_cast<signed char>(it->second);
            return 0;
        }
    }
    MaybeThrow(kind);
    return 0;
}

signed char Data(const char* entry, unsigned short ctn, unsigned char* dad, unsigned char* sad,
                 unsigned short lenc, unsigned char* command, unsigned short* lenr, unsigned char* response) {
    int kind;
    {
        std::lock_guard lock(S().mutex);
        Log(std::string(entry) + " " + std::to_string(ctn) + " " + std::to_string(*dad) + " " +
            std::to_string(*sad) + " " + Hex(command, lenc) + " /" + std::to_string(*lenr));
        kind = TakeThrow("data");
        if (kind == 0) {
            unsigned char d = *dad;
            *dad = *sad;
            *sad = d;
            // Force("Source", n): every answer comes from address n (1: the terminal's own status).
            if (auto source = S().forced.find("Source"); source != S().forced.end())
                *sad = static_cast<unsigned char>(source->second);
            auto forced = S().forced.find("data");
            if (forced != S().forced.end()) {
                *lenr = 0;
                return static_cast<signed char>(forced->second);
            }
            auto it = S().data.find(Bytes(command, command + lenc));
            const DataAnswer* answer = it != S().data.end() ? &it->second
                                       : S().dataDefault    ? &*S().dataDefault
                                                            : nullptr;
            if (answer == nullptr) {
                *lenr = 0;
                return -1;
            }
            if (answer->answer.size() > *lenr) {
                *lenr = 0;
                return -11;  // the caller's buffer is too small
            }
            std::copy(answer->answer.begin(), answer->answer.end(), response);
            *lenr = static_cast<unsigned short>(answer->answer.size());
            return answer->result;
        }
    }
    MaybeThrow(kind);
    return 0;
}

signed char Close(const char* entry, unsigned short ctn) {
    int kind;
    {
        std::lock_guard lock(S().mutex);
        Log(std::string(entry) + " " + std::to_string(ctn));
        kind = TakeThrow("close");
        if (kind == 0) {
            auto it = S().forced.find("close");
            return it != S().forced.end() ? static_cast<signed char>(it->second) : 0;
        }
    }
    MaybeThrow(kind);
    return 0;
}

long Forced(const char* key, long fallback) {
    auto it = S().forced.find(key);
    return it != S().forced.end() ? it->second : fallback;
}

}  // namespace

// --- The CT-API entry points ---

FAKE_EXPORT signed char CT_init(unsigned short ctn, unsigned short pn) { return Init("CT_init", ctn, pn); }
FAKE_EXPORT signed char CT_data(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                                unsigned short lenc, unsigned char* command, unsigned short* lenr,
                                unsigned char* response) {
    return Data("CT_data", ctn, dad, sad, lenc, command, lenr, response);
}
FAKE_EXPORT signed char CT_close(unsigned short ctn) { return Close("CT_close", ctn); }

FAKE_EXPORT signed char reader_init(unsigned short ctn, unsigned short pn) {
    return Init("reader_init", ctn, pn);
}
FAKE_EXPORT signed char reader_data(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                                    unsigned short lenc, unsigned char* command, unsigned short* lenr,
                                    unsigned char* response) {
    return Data("reader_data", ctn, dad, sad, lenc, command, lenr, response);
}
FAKE_EXPORT signed char reader_close(unsigned short ctn) { return Close("reader_close", ctn); }

// Request name and a text buffer of (by the callers' contract) 64000 bytes. The answer scripted
// for a part of the body wins over the one scripted for the name alone.
FAKE_EXPORT signed char CT_info(char* request, char* text) {
    int kind;
    {
        std::lock_guard lock(S().mutex);
        Log(std::string("CT_info ") + (request ? request : "(null)") + " " + (text ? text : "(null)"));
        kind = TakeThrow("info");
        if (kind == 0) {
            auto forced = S().forced.find("info");
            if (forced != S().forced.end()) return static_cast<signed char>(forced->second);
            const InfoAnswer* answer = nullptr;
            if (request != nullptr) {
                auto byBody = S().infoByBody.find(request);
                if (byBody != S().infoByBody.end() && text != nullptr)
                    for (const auto& candidate : byBody->second)
                        if (std::strstr(text, candidate.bodyContains.c_str()) != nullptr) {
                            answer = &candidate;
                            break;
                        }
                auto it = S().info.find(request);
                if (answer == nullptr && it != S().info.end()) answer = &it->second;
            }
            if (answer == nullptr) return -1;
            if (text != nullptr) {
                size_t n = std::min<size_t>(answer->text.size(), 63999);
                std::memcpy(text, answer->text.data(), n);
                text[n] = '\0';
            }
            return answer->result;
        }
    }
    MaybeThrow(kind);
    return 0;
}

FAKE_EXPORT int GetPid(int readerId) {
    std::lock_guard lock(S().mutex);
    Log("GetPid " + std::to_string(readerId));
    return static_cast<int>(Forced("pid", -1));
}

FAKE_EXPORT void* GetReaderDataObj(int readerId) {
    std::lock_guard lock(S().mutex);
    Log("GetReaderDataObj " + std::to_string(readerId));
    return nullptr;
}

FAKE_EXPORT int ConfigurePorts() {
    std::lock_guard lock(S().mutex);
    Log("ConfigurePorts");
    return static_cast<int>(Forced("ports", 1));
}

FAKE_EXPORT signed char FwTPx(int readerId, std::intptr_t v1, std::intptr_t v2, std::intptr_t v3, std::intptr_t v4,
                              std::intptr_t v5) {
    std::lock_guard lock(S().mutex);
    Log("FwTPx " + std::to_string(readerId) + " " + std::to_string(v1) + " " + std::to_string(v2) + " " +
        std::to_string(v3) + " " + std::to_string(v4) + " " + std::to_string(v5));
    return static_cast<signed char>(Forced("fw", 0));
}

// --- Scripting ---

FAKE_EXPORT void FakeCtapiReset() {
    std::lock_guard lock(S().mutex);
    S().data.clear();
    S().dataDefault.reset();
    S().info.clear();
    S().infoByBody.clear();
    S().forced.clear();
    S().throws.clear();
    S().log.clear();
}

// The answer and result of CT_data for one command; a command of length 0 scripts the answer to
// every command that has none of its own (without it such commands get -1).
FAKE_EXPORT void FakeCtapiScriptData(const unsigned char* command, unsigned int commandLength,
                                     signed char result, const unsigned char* answer,
                                     unsigned int answerLength) {
    std::lock_guard lock(S().mutex);
    DataAnswer entry{result, Bytes(answer, answer + answerLength)};
    if (commandLength == 0)
        S().dataDefault = entry;
    else
        S().data[Bytes(command, command + commandLength)] = entry;
}

FAKE_EXPORT void FakeCtapiScriptInfo(const char* request, signed char result, const char* answer) {
    std::lock_guard lock(S().mutex);
    S().info[request] = InfoAnswer{result, answer ? answer : "", ""};
}

// The answer and result of CT_info for a request whose body contains the given text; several may
// be scripted for one name, the first that matches answers.
FAKE_EXPORT void FakeCtapiScriptInfoFor(const char* request, const char* bodyContains, signed char result,
                                        const char* answer) {
    std::lock_guard lock(S().mutex);
    S().infoByBody[request].push_back(
        InfoAnswer{result, answer ? answer : "", bodyContains ? bodyContains : ""});
}

// Forces the result of an entry point ("CT_init", "CT_data", "CT_close", "CT_info", "GetPid",
// "ConfigurePorts", "FwTPx"; "reader_*" name the same entries).
FAKE_EXPORT void FakeCtapiForceResult(const char* entry, long result) {
    std::lock_guard lock(S().mutex);
    S().forced[EntryKey(entry)] = result;
}

// Makes CT_init, CT_data, CT_close or CT_info throw: kind 1 a std::runtime_error, 2 an int, 0 no longer.
FAKE_EXPORT void FakeCtapiThrow(const char* entry, int kind) {
    std::lock_guard lock(S().mutex);
    if (kind == 0)
        S().throws.erase(EntryKey(entry));
    else
        S().throws[EntryKey(entry)] = kind;
}

// The calls received so far, one per line ("CT_data 1 1 2 20 11 01 00 00 /100"); the size of the
// whole log is returned, and at most size - 1 characters are copied.
FAKE_EXPORT unsigned int FakeCtapiGetLog(char* buffer, unsigned int size) {
    std::lock_guard lock(S().mutex);
    return static_cast<unsigned int>(testing_support::CopyCallLog(S().log, buffer, size));
}
