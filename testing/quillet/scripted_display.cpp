/*
 * Stands in for the terminal's display: a factory hands out displays that return from a wait at
 * once, with a queued result or OK, and note what was shown. The displays and the test's object
 * share one record, guarded by its mutex, so the test can read it while a display is in use. A
 * second class installs a factory that yields no display. Both put the previous factory back at
 * their end, so nested ones must end in reverse order.
 */
#include "testing/quillet/scripted_display.h"

#include <algorithm>

namespace quillet_testing {
namespace {

class Display final : public C_KTDisplay {
public:
    explicit Display(std::shared_ptr<ScriptedDisplayState> state) : state_(std::move(state)) {}
    void SetText(const std::string& text) override {
        std::lock_guard lock(state_->mutex);
        state_->texts.push_back(text);
    }
    void SetOkText(const std::string&) override {}
    void EnableOk() override {}
    void DisableOk() override {}
    void EnableCancel() override {}
    void DisableCancel() override {}
    void ShowInput() override {}
    void HideInput() override {}
    int GetInputNumber() override {
        std::lock_guard lock(state_->mutex);
        if (state_->numbers.empty()) return 0;
        const int n = state_->numbers.front();
        state_->numbers.pop_front();
        return n;
    }
    void StartTimer(unsigned) override {}
    void PrepareWait() override {}
    int WaitFor(unsigned) override {
        std::lock_guard lock(state_->mutex);
        // Counted before the queue is looked at, so a wait with the default answer counts too:
        // with one queued result, two waits return that result and then kOk, and waits is 2.
        ++state_->waits;
        if (state_->answers.empty()) return kOk;
        const int result = state_->answers.front();
        state_->answers.pop_front();
        return result;
    }
    void FinishWait() override {}
    void Hide() override {
        std::lock_guard lock(state_->mutex);
        ++state_->hides;
    }

private:
    std::shared_ptr<ScriptedDisplayState> state_;
};

}  // namespace

ScriptedDisplay::ScriptedDisplay() : state_(std::make_shared<ScriptedDisplayState>()) {
    // The factory holds the record and not this object, so a display that outlives the
    // ScriptedDisplay can still write to it.
    std::shared_ptr<ScriptedDisplayState> state = state_;
    previous_ = SetKtDisplayFactory([state] { return std::make_unique<Display>(state); });
}

ScriptedDisplay::~ScriptedDisplay() { SetKtDisplayFactory(std::move(previous_)); }

NoDesktop::NoDesktop() : previous_(SetKtDisplayFactory([] { return std::unique_ptr<C_KTDisplay>(); })) {}

NoDesktop::~NoDesktop() { SetKtDisplayFactory(std::move(previous_)); }

void ScriptedDisplay::Answer(std::vector<int> results) {
    std::lock_guard lock(state_->mutex);
    // Replaces results still queued from an earlier call.
    state_->answers.assign(results.begin(), results.end());
}

void ScriptedDisplay::Numbers(std::vector<int> numbers) {
    std::lock_guard lock(state_->mutex);
    state_->numbers.assign(numbers.begin(), numbers.end());
}

std::vector<std::string> ScriptedDisplay::Texts() const {
    std::lock_guard lock(state_->mutex);
    return state_->texts;
}

int ScriptedDisplay::Shown(const std::string& text) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count(state_->texts.begin(), state_->texts.end(), text));
}

int ScriptedDisplay::Waits() const {
    std::lock_guard lock(state_->mutex);
    return state_->waits;
}

}  // namespace quillet_testing
