// What the prompt dialogs need of the application: the reader id (saved position, staggering), the
// PC/SC reader name (titles) and the sound player. A value the application hands each dialog it makes.
#pragma once

#include <functional>
#include <string>

struct PromptDialogContext {
    int readerId = 1;
    std::string readerName;
    std::function<void(const std::string& eventName)> playSound;

    void Play(const std::string& eventName) const {
        if (playSound) playSound(eventName);
    }
};
