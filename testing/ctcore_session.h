// A CT-API program's session with a reader the PC/SC service holds, through the ctcore32 stand-in
// (the service's CtApiObj): the stand-in copied from the build into the root's System32 and loaded,
// one CTN bound to a port, commands to the card or the terminal in hex. Not a reader library.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/cardaccess/ctapi_entry_points.h"
#include "platform/base/library.h"
#include "testing/child_process.h"

namespace testing_support {

class CtCoreSession {
public:
    static constexpr WORD kCtn = 1;

    // `root`: the machine root (KAVIRA_ROOT) whose System32 gets the stand-in.
    explicit CtCoreSession(const std::filesystem::path& root) {
        namespace fs = std::filesystem;
        const fs::path system32 = root / "c" / "Windows" / "System32";
        std::error_code error;
        fs::create_directories(system32, error);
        fs::copy_file(ChildProcess::OwnFolder().parent_path() / "standins" / "libctcore32.so",
                      system32 / "libctcore32.so", fs::copy_options::overwrite_existing, error);
        library_.emplace("ctcore32.dll");
        if (!library_->IsLoaded()) return;
        init_ = reinterpret_cast<PFN_CT_INIT>(GetProcAddress(library_->Get(), "CT_init"));
        data_ = reinterpret_cast<PFN_CT_DATA>(GetProcAddress(library_->Get(), "CT_data"));
        close_ = reinterpret_cast<PFN_CT_CLOSE>(GetProcAddress(library_->Get(), "CT_close"));
    }
    ~CtCoreSession() {
        if (bound_) Close();
    }
    CtCoreSession(const CtCoreSession&) = delete;
    CtCoreSession& operator=(const CtCoreSession&) = delete;

    bool Loaded() const { return init_ != nullptr && data_ != nullptr && close_ != nullptr; }
    // CT_init of the CTN on the port; the CT-API result.
    int Init(WORD port) {
        const int result = init_(kCtn, port);
        bound_ = bound_ || result == 0;
        return result;
    }
    int Close() {
        bound_ = false;
        return close_(kCtn);
    }
    // CT_data to `dad` (0 the card, 1 the terminal) from the host; the answer in hex ("90 00 "), or
    // "error <n>".
    std::string Data(BYTE dad, const std::string& hex) {
        std::vector<BYTE> command;
        for (std::size_t at = 0; at + 1 < hex.size(); at += 3)
            command.push_back(static_cast<BYTE>(std::stoul(hex.substr(at, 2), nullptr, 16)));
        BYTE sad = 2;
        BYTE answer[600];
        WORD length = sizeof answer;
        const int result = data_(kCtn, &dad, &sad, static_cast<WORD>(command.size()), command.data(), &length, answer);
        if (result != 0) return "error " + std::to_string(result);
        std::string text;
        char two[4];
        for (WORD i = 0; i < length; ++i) {
            std::snprintf(two, sizeof two, "%02X ", answer[i]);
            text += two;
        }
        return text;
    }

private:
    std::optional<platform::Library> library_;
    PFN_CT_INIT init_ = nullptr;
    PFN_CT_DATA data_ = nullptr;
    PFN_CT_CLOSE close_ = nullptr;
    bool bound_ = false;
};

}  // namespace testing_support
