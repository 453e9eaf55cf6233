// The reader observer: waits for a card to come into or go out of a reader, opened through the API or
// not, on a smart-card context of its own (never the transport's, which other threads use meanwhile); one per reader in a process-wide map, made at its first wait
// and kept until the library unloads. Not the wait itself (reader_wait.h).
#pragma once

#include <string>

#include "platform/scard/winscard.h"

class C_ReaderObserver {
public:
    explicit C_ReaderObserver(std::string readerName) : m_readerName(std::move(readerName)) {}
    ~C_ReaderObserver();
    C_ReaderObserver(const C_ReaderObserver&) = delete;
    C_ReaderObserver& operator=(const C_ReaderObserver&) = delete;

    // Timeout in ms (0: none); event in/out: 0 card inserted, 1 card removed. Throws C_ZkaSigException.
    void Wait(int timeoutMs, int& event);
    void Cancel();

private:
    friend void ObserverWait(const std::string&, int, int&);
    friend void ReleaseReaderObservers();

    SCARDCONTEXT m_context = 0;
    int m_waits = 0;  // waits that hold it, under the map's lock
    std::string m_readerName;
};

// The configured reader name converted to its PC/SC name; an empty name returns at once.
void ObserverWait(const std::string& readerName, int timeoutMs, int& event);
// Ends the wait on that reader, whichever road it took.
void ObserverCancel(const std::string& readerName);
// The library's load: the map of observers is made now, so that it outlives the library's start object
// whose end releases them.
void PrepareReaderObservers();
// The library's unload: every observer and its context go while the process still names the machine
// they were made on (one whose wait still runs is cancelled and stays).
void ReleaseReaderObservers();
