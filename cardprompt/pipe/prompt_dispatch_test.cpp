// The dispatch of prompt words, by scripts of words: which dialogs start and close, what reaches
// the dialog, which sounds play, and when the run ends.
#include "cardprompt/pipe/prompt_dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cardprompt/pipe/prompt_words.h"

namespace {

// Writes every action as one short text, the way a script expects it.
class RecordingActions : public IPromptActions {
public:
    // Kept apart from the log lines, so a script lists only visible effects and a reworded log
    // does not break it.
    std::vector<std::string> actions;
    std::vector<std::string> logs;

    void StartDialog(int mode) override { actions.push_back("start " + std::to_string(mode)); }
    void CloseDialog() override { actions.push_back("close"); }
    void SendToDialog(UINT message, WPARAM wParam, LPARAM lParam) override {
        char text[64];
        // For these messages lParam is a pointer to the extra bytes. Only their number is written,
        // as in "msg 40B 20010000 +2", because an address would differ from run to run. A new
        // start message that carries a pointer must be added to this condition.
        if (message == WM_MODE_PV2 || message == WM_MODE_PV3 || message == WM_MODE_MV2 || message == WM_MODE_MV3) {
            const auto* extra = reinterpret_cast<const std::vector<BYTE>*>(lParam);
            std::snprintf(text, sizeof text, "msg %03X %08lX +%zu", message, static_cast<unsigned long>(wParam),
                          extra->size());
        } else {
            // Here lParam is a plain number, written in decimal while wParam is hexadecimal: "msg
            // 40A 14 2" is function 0x14 with a count of 2.
            std::snprintf(text, sizeof text, "msg %03X %lX %ld", message, static_cast<unsigned long>(wParam),
                          static_cast<long>(lParam));
        }
        actions.push_back(text);
    }
    void PlayUiSound(const std::string& name) override { actions.push_back("sound " + name); }
    void ShowFirmwareBox() override { actions.push_back("firmware box"); }
    void Log(const std::string& line) override { logs.push_back(line); }
};

// Steps go straight to the dispatcher without the pipe reader, so the extra bytes stand beside the
// word and its low bits carry no count.
struct Step {
    DWORD word;
    std::vector<BYTE> extra;
};

// The actions must match completely and in order, so an extra sound or close fails the script too.
// The end flag is compared once, after the last step.
struct Script {
    const char* name;
    bool showZeroPin;
    std::vector<Step> steps;
    std::vector<std::string> actions;
    bool end;
};

TEST(PromptDispatch, Scripts) {
    const std::string err = std::string("sound ") + kErrorSoundEvent;
    // The batch script shows a flag living across words: count 2 silences the first OK, then
    // function 0x12 clears the flag and the second OK plays VRNX_NumKey. The two scripts with
    // count 0 differ in showZeroPin: one closes the dialog, the other starts it with 0. The second
    // of them sends no extra bytes at all, which also reads as 0.
    const Script scripts[] = {
        {"verify with digits, clear and a good stop",
         false,
         {{0xF0010000, {}}, {0x20010000, {0x01, 0x02}}, {0x10200001, {}}, {0x10200002, {}}, {0x10100003, {}},
          {0x10100002, {}}, {0x20020000, {0x90, 0x00}}},
         {"sound VRNX_PvStart", "start 1", "msg 40B 20010000 +2", "msg 402 10200001 0", "sound VRNX_Num1Key",
          "msg 402 10200002 0", "sound VRNX_Num1Key", "msg 402 10100003 0", "sound VRNX_ClearKey",
          "msg 402 10100002 0", "sound VRNX_NumKey", "sound VRNX_PvStop", "close"},
         true},
        {"a stop with 63 C2 plays the error sound", false, {{0x20040000, {0x63, 0xC2}}}, {err, "close"}, true},
        {"a stop without status counts as success", false, {{0x30020000, {}}}, {"sound VRNX_MvStop", "close"}, true},
        {"change on the reader, then an unknown key function",
         false,
         {{0x30030000, {}}, {0x10300000, {}}},
         {"sound VRNX_MvStart", "start 4", "msg 40E 30030000 +0", "msg 402 10300000 0", err},
         false},
        {"batch count shown: the OK key is silent",
         false,
         {{0x80140000, {2, 0, 0, 0}}, {0x10100002, {}}, {0x80120000, {}}, {0x10100002, {}}},
         {"start 0", "msg 40A 14 2", "msg 402 10100002 0", "start 0", "msg 40A 12 0", "msg 402 10100002 0",
          "sound VRNX_NumKey"},
         false},
        {"batch count 0 without ShowZeroPin closes only", false, {{0x80140000, {0, 0, 0, 0}}}, {"close"}, false},
        {"batch count 0 with ShowZeroPin shows it", true, {{0x80140000, {}}}, {"start 0", "msg 40A 14 0"}, false},
        {"reader-started entry and its stop",
         false,
         {{0xF0100000, {}}, {0xF0110000, {}}},
         {"sound VRNX_PvStart", "start 5", "msg 40D F0100000 +0", "sound VRNX_PvStop", "close"},
         true},
        {"general end word ends without closing", false, {{0xF0000000, {}}}, {}, true},
        {"firmware box, unknown class, read failure",
         false,
         {{0xFE100000, {}}, {0x55000000, {}}, {0xFFFE0000, {}}, {0xFE200000, {}}},
         {"firmware box"},
         false},
    };
    for (const Script& script : scripts) {
        // A new recorder and dispatcher for each script, so the end and skip flags of one cannot
        // leak into the next.
        RecordingActions actions;
        CPromptDispatcher dispatcher(actions);
        dispatcher.SetShowZeroPin(script.showZeroPin);
        // The steps run on even if the end flag is already set; stopping at it is the pipe loop's
        // part, not the dispatcher's.
        for (const Step& step : script.steps) dispatcher.Dispatch(step.word, step.extra);
        EXPECT_EQ(actions.actions, script.actions) << script.name;
        EXPECT_EQ(dispatcher.IsEnd(), script.end) << script.name;
    }
}

// Five words go in and four lines are expected. The first is the digit key 7, and the exact
// comparison fails if it leaves a line in the log.
TEST(PromptDispatch, LogsNameClassesNotDigits) {
    RecordingActions actions;
    CPromptDispatcher dispatcher(actions);
    // After the digit come an unknown class and then unknown functions of the stack PIN, system
    // and general classes. The last gets a fixed text without its number, so 0x55 appears only
    // once, as the class.
    for (DWORD word : {0x10200007u, 0x55000000u, 0x80990000u, 0xFE300000u, 0xF0550000u})
        dispatcher.Dispatch(word, {});
    EXPECT_EQ(actions.logs, (std::vector<std::string>{"##ERR Unknown Class <0x55>",
                                                      "#ERR: Unknown StackPin Function <0x99>",
                                                      "#ERR: Unknown System Function <0x30>",
                                                      "#ERR: Unknow Function"}));
}

}  // namespace
