// The prompt's sounds: each event name maps to a wave file in System32 and a fallback beep, played
// on the sound card or the PC speaker as configured. Key sounds never hold the UI thread; the end
// of an entry plays to its end before the dialog closes.
#pragma once

#include <functional>
#include <string>

#include "platform/base/win_types.h"

struct PromptSoundConfig {
    bool keySounds = false;        // BeepOnSecurePin not 0
    bool internalSpeaker = false;  // BeepOnSecurePin = 2
};

// Where sounds go; the default plays wave files and beeps on the process's output.
class IPromptSoundOutput {
public:
    virtual ~IPromptSoundOutput() = default;
    virtual BOOL PlayFile(const std::string& path, bool wait) = 0;
    virtual void Beep(DWORD frequency, DWORD durationMs) = 0;
};
IPromptSoundOutput& DefaultPromptSoundOutput();

struct PromptSoundEvent {
    const char* file;  // nullptr: nothing to play
    DWORD frequency;
    DWORD durationMs;
    bool wait;
};
// The event's file, beep and play mode; start and stop events have a file only when the user asked
// for them (`supportBlind`). Unknown names are the error sound.
PromptSoundEvent LookUpPromptSound(const std::string& eventName, bool supportBlind);

// Plays the event. `SupportBlind` is read for start and stop events only.
void PlayPromptSound(const std::string& eventName, const PromptSoundConfig& config, IPromptSoundOutput& output,
                     const std::function<void(const std::string&)>& log);
