// Test helper: a reader thread of the service whose start-up and shut-down follow a script (how
// long they take on the platform clock, the start-up's result, a step run during start-up) and
// write what happens into a journal the test reads. For the thread manager's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardsvc/threads/pcsc_main_thread.h"

namespace testing_support {

// What the scripted threads did, in order: "<name> start", "<name> up", "<name> stop",
// "<name> ended", "<name> destroyed".
class ThreadJournal {
public:
    void Add(const std::string& line);
    std::vector<std::string> Lines();
    bool Has(const std::string& line);
    // The position of the line, or -1.
    int IndexOf(const std::string& line);

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

struct ReaderThreadScript {
    std::string name;
    ReaderId readerId = eReaderTypeNone;
    BOOL startUpResult = TRUE;
    // How long start-up and shut-down last on the platform clock. A test clock moves only while
    // someone waits or sleeps on it; the thread looks at it every millisecond, for at most 20 s.
    std::uint64_t startUpMs = 0;
    std::uint64_t shutDownMs = 0;
    // Runs at the end of the start-up, on the thread (a reader that adds the next one).
    std::function<void()> duringStartUp;
};

class ScriptedReaderThread : public CPcScMainThread {
public:
    ScriptedReaderThread(ReaderThreadScript script, std::shared_ptr<ThreadJournal> journal);
    ~ScriptedReaderThread() override;

protected:
    BOOL StartUp() override;
    int ShutDown() override;

private:
    ReaderThreadScript script_;
    std::shared_ptr<ThreadJournal> journal_;
};

}  // namespace testing_support
