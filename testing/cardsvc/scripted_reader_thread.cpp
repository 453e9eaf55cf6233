// The scripted reader thread: waits on the platform clock and a journal of what it did.
#include "testing/cardsvc/scripted_reader_thread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/base/clock.h"

namespace testing_support {
namespace {

// Waits until the platform clock has moved on by ms, looking every real millisecond: from 1000
// with ms 500 it ends at 1500. A test clock that stands still would hold the thread for good, so
// 20 seconds of real time end the wait too.
void WaitOnClock(std::uint64_t ms) {
    if (ms == 0) return;
    platform::Clock& clock = platform::GetClock();
    const std::uint64_t until = clock.SteadyMs() + ms;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock.SteadyMs() < until && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void ThreadJournal::Add(const std::string& line) {
    std::lock_guard guard(lock_);
    lines_.push_back(line);
}

// Returns a copy made under the lock, as reader threads may add lines while the test looks through
// it.
std::vector<std::string> ThreadJournal::Lines() {
    std::lock_guard guard(lock_);
    return lines_;
}

bool ThreadJournal::Has(const std::string& line) { return IndexOf(line) >= 0; }

// Gives the first match or -1, so comparing two indexes shows which line came first; a repeated
// line counts by its earliest entry.
int ThreadJournal::IndexOf(const std::string& line) {
    std::lock_guard guard(lock_);
    auto it = std::find(lines_.begin(), lines_.end(), line);
    return it == lines_.end() ? -1 : static_cast<int>(it - lines_.begin());
}

ScriptedReaderThread::ScriptedReaderThread(ReaderThreadScript script, std::shared_ptr<ThreadJournal> journal)
    : script_(std::move(script)), journal_(std::move(journal)) {
    Context().m_nReaderId = script_.readerId;
    Context().m_sThreadName = script_.name;
}

// Joins here because the running thread uses script_ and journal_, which are gone by the time the
// base destructor runs. It also puts "destroyed" after the thread's own lines.
ScriptedReaderThread::~ScriptedReaderThread() {
    Join();
    journal_->Add(script_.name + " destroyed");
}

BOOL ScriptedReaderThread::StartUp() {
    journal_->Add(script_.name + " start");
    WaitOnClock(script_.startUpMs);
    // The hook runs after the scripted wait and before the result is noted, also when the start-up
    // is scripted to fail.
    if (script_.duringStartUp) script_.duringStartUp();
    journal_->Add(script_.name + (script_.startUpResult ? " up" : " failed"));
    return script_.startUpResult;
}

int ScriptedReaderThread::ShutDown() {
    journal_->Add(script_.name + " stop");
    WaitOnClock(script_.shutDownMs);
    journal_->Add(script_.name + " ended");
    return 0;
}

}  // namespace testing_support
