// Sound events of the prompt: the table of files and beeps, SupportBlind for the start and stop
// sounds, and the fallback beep when a waited-for file cannot play.
#include "cardprompt/sounds/prompt_sound.h"

#include "common/system/registry_values.h"
#include "platform/base/beep.h"
#include "platform/base/library.h"
#include "platform/base/play_sound.h"

namespace {

// PlayPromptSound logs the event, looks up its file, tone and play mode, and sends it to the
// output object it was given, so a test can record sounds instead of playing them. The registry is
// asked before the lookup, because its answer decides whether start and stop events have a file at
// all. Configuration then picks silence, the speaker or the sound card.
constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";

class SystemSoundOutput : public IPromptSoundOutput {
public:
    // Without SND_NODEFAULT, Windows would play its default sound in place of a missing file.
    BOOL PlayFile(const std::string& path, bool wait) override {
        return PlaySoundA(path.c_str(), nullptr, SND_FILENAME | SND_NODEFAULT | (wait ? SND_SYNC : SND_ASYNC));
    }
    // The leading colons reach the system function; without them the member would call itself.
    void Beep(DWORD frequency, DWORD durationMs) override { ::Beep(frequency, durationMs); }
};

bool IsStartOrStop(const std::string& name) {
    return name == "VRNX_PvStart" || name == "VRNX_PvStop" || name == "VRNX_MvStart" || name == "VRNX_MvStop";
}

}  // namespace

IPromptSoundOutput& DefaultPromptSoundOutput() {
    // Built on the first call and kept until the program ends, so the reference stays valid for
    // callers.
    static SystemSoundOutput output;
    return output;
}

// The stop events are the ones that wait. Start and stop events carry a frequency of 0, which
// PlayPromptSound takes as no tone for the speaker.
PromptSoundEvent LookUpPromptSound(const std::string& name, bool supportBlind) {
    if (name == "VRNX_NumKey" || name == "VRNX_Num1Key") return {"vrnx_key.wav", 1000, 50, false};
    if (name == "VRNX_ClearKey") return {"vrnx_key_clear.wav", 1000, 200, false};
    if (name == "VRNX_PvStart") return {supportBlind ? "vrnx_pv_start.wav" : nullptr, 0, 0, false};
    if (name == "VRNX_PvStop") return {supportBlind ? "vrnx_pv_stop.wav" : nullptr, 0, 0, true};
    if (name == "VRNX_MvStart") return {supportBlind ? "vrnx_mv_start.wav" : nullptr, 0, 0, false};
    if (name == "VRNX_MvStop") return {supportBlind ? "vrnx_mv_stop.wav" : nullptr, 0, 0, true};
    return {"vrnx_key_err.wav", 300, 300, false};
}

void PlayPromptSound(const std::string& name, const PromptSoundConfig& config, IPromptSoundOutput& output,
                     const std::function<void(const std::string&)>& log) {
    auto say = [&log](const std::string& line) {
        if (log) log(line);
    };
    say("Beep Event <" + name + ">");
    const bool startOrStop = IsStartOrStop(name);
    // The test of startOrStop comes first, so a key press does not cost a registry read; a missing
    // value counts as 0, which is off.
    const bool supportBlind =
        startOrStop &&
        registry_values::GetDword(registry_values::Root::Machine, kProductKey, "SupportBlind", 0) != 0;
    const PromptSoundEvent event = LookUpPromptSound(name, supportBlind);
    // 300 Hz is found only in the fallback row of the lookup, so it marks a name the table does
    // not know.
    if (!startOrStop && event.frequency == 300) say("Beep <unknown>");
    if (name == "VRNX_PvStop") say("PV Stop");
    // A null file ends the event here for the speaker too, and keeps the null pointer out of the
    // path built below.
    if (!config.keySounds || event.file == nullptr) return;
    if (config.internalSpeaker) {
        if (event.frequency != 0) output.Beep(event.frequency, event.durationMs);
        return;
    }
    const std::string path = std::string(platform::kSystemFolder) + "\\" + event.file;
    say("Play Sound: <" + path + "> wait: <" + (event.wait ? "1" : "0") + ">");
    if (!event.wait) {
        output.PlayFile(path, false);
        say("Windows reports: Sound played! (nowait)");
    } else if (output.PlayFile(path, true)) {
        say("Windows reports: Sound played! (wait)");
    } else {
        say("Can't play sound, beeping...");
        output.Beep(event.frequency, event.durationMs);
    }
}
