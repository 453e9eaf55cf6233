// For the emulated terminal's tests: a virtual display that answers every wait by itself (OK unless
// the test queued other answers) and records what the terminal showed on it. Installed as the display
// factory while it lives; the terminal's displays all share its record. And the terminal as on a
// machine without a desktop, whatever desktop the test process reaches.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/display/kt_display.h"

namespace quillet_testing {

struct ScriptedDisplayState {
    std::mutex mutex;
    std::vector<std::string> texts;  // every SetText, in order
    std::deque<int> answers;         // the next waits' results (empty: OK)
    std::deque<int> numbers;         // the input field's next values
    int waits = 0;
    int hides = 0;
};

class ScriptedDisplay {
public:
    ScriptedDisplay();
    ~ScriptedDisplay();
    ScriptedDisplay(const ScriptedDisplay&) = delete;
    ScriptedDisplay& operator=(const ScriptedDisplay&) = delete;

    void Answer(std::vector<int> results);
    void Numbers(std::vector<int> numbers);
    std::vector<std::string> Texts() const;
    // How often a text was shown.
    int Shown(const std::string& text) const;
    int Waits() const;

private:
    std::shared_ptr<ScriptedDisplayState> state_;
    KtDisplayFactory previous_;
};

// While it lives the terminal gets no display, as where no desktop can be reached.
class NoDesktop {
public:
    NoDesktop();
    ~NoDesktop();
    NoDesktop(const NoDesktop&) = delete;
    NoDesktop& operator=(const NoDesktop&) = delete;

private:
    KtDisplayFactory previous_;
};

}  // namespace quillet_testing
