// The prompt's sounds by configuration: sound card, PC speaker, none; SupportBlind for the start and
// stop sounds; the fallback beep when a stop sound cannot play.
#include "cardprompt/sounds/prompt_sound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/system/registry_values.h"
#include "testing/temp_root.h"

namespace {

using PromptSoundTest = testing_support::TempRootTest;

class RecordingOutput : public IPromptSoundOutput {
public:
    std::vector<std::string> played;
    BOOL fileResult = TRUE;
    BOOL PlayFile(const std::string& path, bool wait) override {
        played.push_back(path.substr(path.rfind('\\') + 1) + (wait ? " wait" : " nowait"));
        return fileResult;
    }
    void Beep(DWORD frequency, DWORD durationMs) override {
        played.push_back("beep " + std::to_string(frequency) + "/" + std::to_string(durationMs));
    }
};

std::vector<std::string> Play(const std::vector<std::string>& events, PromptSoundConfig config, BOOL fileResult = TRUE) {
    RecordingOutput output;
    output.fileResult = fileResult;
    for (const std::string& name : events) PlayPromptSound(name, config, output, {});
    return output.played;
}

TEST_F(PromptSoundTest, ByConfiguration) {
    const std::vector<std::string> events = {"VRNX_NumKey", "VRNX_ClearKey", "Other", "VRNX_PvStart", "VRNX_PvStop"};
    EXPECT_TRUE(Play(events, {false, false}).empty());
    EXPECT_EQ(Play(events, {true, false}),
              (std::vector<std::string>{"vrnx_key.wav nowait", "vrnx_key_clear.wav nowait", "vrnx_key_err.wav nowait"}));
    EXPECT_EQ(Play(events, {true, true}), (std::vector<std::string>{"beep 1000/50", "beep 1000/200", "beep 300/300"}));

    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine, "Software\\VARNOX\\Kavira Base Components",
                                            "SupportBlind", 1));
    EXPECT_EQ(Play({"VRNX_PvStart", "VRNX_MvStart", "VRNX_MvStop"}, {true, false}),
              (std::vector<std::string>{"vrnx_pv_start.wav nowait", "vrnx_mv_start.wav nowait", "vrnx_mv_stop.wav wait"}));
    // The speaker has no tone for start and stop; a stop file that cannot play falls back to a silent beep.
    EXPECT_TRUE(Play({"VRNX_PvStart", "VRNX_PvStop"}, {true, true}).empty());
    EXPECT_EQ(Play({"VRNX_PvStop"}, {true, false}, FALSE), (std::vector<std::string>{"vrnx_pv_stop.wav wait", "beep 0/0"}));
}

// Every file the prompt can ask for is made by the build as a playable PCM wave: a missing or broken
// one would leave that key silent on a user's machine.
TEST(PromptSoundFilesTest, EveryEventHasItsWaveFileBuilt) {
    for (const char* event : {"VRNX_NumKey", "VRNX_Num1Key", "VRNX_ClearKey", "VRNX_PvStart", "VRNX_PvStop",
                              "VRNX_MvStart", "VRNX_MvStop", "Other"}) {
        const PromptSoundEvent sound = LookUpPromptSound(event, true);
        ASSERT_NE(sound.file, nullptr) << event;
        std::ifstream in(std::string(KAVIRA_PROMPT_SOUNDS_DIR) + "/" + sound.file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 44u) << sound.file;
        auto le = [&](size_t at, int n) {
            uint32_t v = 0;
            for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
            return v;
        };
        EXPECT_EQ(bytes.substr(0, 4), "RIFF") << sound.file;
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ") << sound.file;
        EXPECT_EQ(le(20, 2), 1u) << sound.file << ": PCM";
        EXPECT_EQ(bytes.substr(36, 4), "data") << sound.file;
        EXPECT_EQ(le(40, 4), bytes.size() - 44) << sound.file << ": data length";
        EXPECT_EQ(le(4, 4), bytes.size() - 8) << sound.file << ": RIFF length";
    }
}

}  // namespace
