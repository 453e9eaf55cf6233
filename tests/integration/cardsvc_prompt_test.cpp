// The PC/SC service's prompt end to end: a PIN typed on the simulated vinta through
// VERIFY_PIN_DIRECT reaches the recording prompt program, which the service started as the console
// user, as its start word, the reader's key words and the stop word with the card's answer; and the
// real prompt shows a PIN typed on a pinpad with a display mask by mask, with the reader's prompt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/sim_usb_root.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class CardsvcPromptTest : public testing_support::TempRootTest {
protected:
    // The helper's answer and prompt lines after a PIN entry with `pin` on a card whose PIN is 1234.
    std::vector<std::string> Run(const std::string& pin, const char* model = "vinta", const char* program = "kvpromptrecorder") {
        EXPECT_TRUE(users_.Ok());
        EXPECT_TRUE(sim_.Start()) << sim_.Error();
        const auto reader = sim_.Plug(model);
        EXPECT_TRUE(reader) << sim_.Error();
        if (!reader) return {};
        EXPECT_TRUE(sim_.Control().InsertCard(*reader, "processor"));
        const fs::path report = root() / "report.txt";
        testing_support::ChildProcess helper((testing_support::ChildProcess::OwnFolder() / "cardsvc_prompt_demo_helper").string(),
                                             {std::to_string(*reader), std::to_string(users_.Uid(0)), pin, report.string(), program});
        EXPECT_EQ(helper.Wait(240000), 0u);
        std::vector<std::string> lines;
        std::ifstream in(report);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("prompt: ", 0) == 0 || line.rfind("answer: ", 0) == 0 ||
                (std::string(program) == "cardprompt" &&
                 (line.rfind("kvsim keys", 0) == 0 || line.rfind("the reader's display", 0) == 0)))
                lines.push_back(line);
        return lines;
    }

    // The desktop the host passes on to the service and its prompts, and where the prompts keep
    // their screens (the caller's folder when given, which the console user must be able to write).
    testing_support::ScopedEnv qpa_{"QT_QPA_PLATFORM", "offscreen"};
    fs::path shots_ = [this] {
        if (const char* given = std::getenv("KAVIRA_SCREENSHOT_DIR")) return fs::path(given);
        const fs::path folder = root() / "shots";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 01777);
        return folder;
    }();
    testing_support::ScopedEnv shotsEnv_{"KAVIRA_SCREENSHOT_DIR", shots_.c_str()};
    testing_support::SystemUsers users_{1};
    testing_support::SimUsbRoot sim_;
};

TEST_F(CardsvcPromptTest, APinTypedOnTheVintaReachesThePromptWordByWord) {
    const std::vector<std::string> lines = Run("1234");
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // The vinta shows the PIN entry itself (class 3): start and stop words of that kind, a masked
    // key word per digit and the OK key, then the pipe closed after the stop word.
    const std::vector<std::string> words(lines.begin() + std::min<std::size_t>(lines.size(), 2), lines.end());
    EXPECT_EQ(words, (std::vector<std::string>{"prompt: word F0010000", words.size() > 1 ? words[1] : "",
                                               "prompt: word 10100000", "prompt: word 10100000",
                                               "prompt: word 10100000", "prompt: word 10100000",
                                               "prompt: word 10100002", "prompt: word 20040000", "prompt: closed"}))
        << text;
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "answer: 0x00000000 90 00 ") << text;
    EXPECT_EQ(lines[1].rfind("prompt: start uid=" + std::to_string(users_.Uid(0)) + " [-p] [\\\\.\\pipe\\user\\", 0), 0u)
        << "as the console user, the pipe in the service user's folder\n" << text;
    EXPECT_NE(lines[1].find("[-r] [Kavira vinta USB 01]"), std::string::npos) << text;
    EXPECT_EQ(lines[3].rfind("prompt: word 20038032 F230", 0), 0u) << "the entry's start word with its TLV data\n" << text;
}

TEST_F(CardsvcPromptTest, ThePromptShowsAMaskPerDigitWithTheReadersPrompt) {
    const std::vector<std::string> lines = Run("1234", "pinpad-a", "cardprompt");
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // The reader's display after each digit has as many stars as the prompt shows masks.
    ASSERT_EQ(lines.size(), 8u) << text;
    EXPECT_EQ(lines[0], "the reader's display: \"Ihre PIN bitte\" / \"\"") << text;
    for (int digit = 1; digit <= 4; ++digit)
        EXPECT_EQ(lines[digit], "kvsim keys 1 " + std::to_string(digit) + ": the reader shows \"" + std::string(digit, '*') +
                                    "\", the prompt " + std::to_string(digit) + " mask(s)")
            << text;
    // The CT-API answer: its addresses and result ahead of the card's 90 00.
    EXPECT_EQ(lines[5], "answer: 0x00000000 00 02 00 90 00 ") << text;
    EXPECT_EQ(lines[6], "prompt: description \"Ihre PIN bitte\"") << "the reader's prompt line\n" << text;
    EXPECT_EQ(lines[7], "prompt: ended") << "the stop closed it\n" << text;
    // The prompt kept the screen after each word (the desktop dimmed, the prompt on it).
    std::size_t shots = 0;
    for (const auto& entry : std::filesystem::directory_iterator(shots_))
        shots += entry.path().filename().string().rfind("cardprompt_", 0) == 0 ? 1 : 0;
    EXPECT_GE(shots, 4u) << text;
}

}  // namespace
