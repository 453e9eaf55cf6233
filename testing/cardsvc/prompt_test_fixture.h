// Test fixture of the prompt manager's tests: a root whose system folder holds the recording prompt
// program as "cardprompt", a console user to start it as, and the program's record read back.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cardsvc/frame/service_module.h"
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "common/system/registry.h"
#include "platform/base/console_user.h"
#include "testing/cardsvc/launch_fixture.h"
#include "testing/eventually.h"
#include "testing/system_users.h"

inline CMemBlock Bytes(const char* hex) { return CMemBlock(hex); }

class PromptTest : public LaunchTest {
protected:
    void SetUp() override {
        LaunchTest::SetUp();
        ASSERT_TRUE(users_.Ok());
        // The system folder, beside the service, where the suite installs its prompt.
        const std::filesystem::path folder = root() / "c" / "Windows" / "System32";
        std::filesystem::create_directories(folder);
        for (std::filesystem::path p = folder; p != root(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        std::filesystem::copy_file(KAVIRA_PROMPT_RECORDER, folder / "cardprompt", std::filesystem::copy_options::overwrite_existing);
        ::chmod((folder / "cardprompt").c_str(), 0755);
        recorder_ = (folder / "cardprompt").string();
        SetConsoleUser(std::to_string(users_.Uid(0)));
        // Programs of two users write the record.
        std::ofstream(record_).flush();
        ::chmod(record_.c_str(), 0666);
    }
    void TearDown() override {
        manager_.ClosePipe();
        for (DWORD pid : Pids()) ::kill(static_cast<pid_t>(pid), SIGKILL);
        LaunchTest::TearDown();
    }
    void SetConsoleUser(const std::string& text) {
        const auto file = root() / platform::kConsoleUidFile;
        std::ofstream(file) << text << "\n";
        ::chmod(file.c_str(), 0644);
    }
    // The recorder's lines that begin with `prefix`.
    std::vector<std::string> Lines(const std::string& prefix = "") const {
        std::vector<std::string> found;
        for (const std::string& line : Starts())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    // The whole record, for failure messages.
    std::string Record() const {
        std::string text;
        for (const std::string& line : Starts()) text += line + "\n";
        return text;
    }
    std::vector<DWORD> Pids() const {
        std::vector<DWORD> pids;
        for (const std::string& line : Lines("start pid="))
            pids.push_back(static_cast<DWORD>(std::stoul(line.substr(10))));
        return pids;
    }
    bool WaitForLine(const std::string& line) {
        return testing_support::Eventually([&] {
            for (const std::string& l : Starts())
                if (l == line) return true;
            return false;
        });
    }
    std::string StartLine(const std::string& pipe, const std::string& data) const {
        return "uid=" + std::to_string(users_.Uid(0)) + " [-p] [" + pipe + "] [-d] [" + data + "] [-r] [VARNOX Kavira]";
    }

    testing_support::SystemUsers users_{2};
    RecordingOutput log_;
    CPcScReaderUiMgr manager_{&log_};
    std::string recorder_;
};

