// The base of every reader thread of the service: the thread frame with its reader context, the
// running flag and the two events its starter and stopper wait on. What a reader line does at
// start-up and shut-down is its subclass's.
#pragma once

#include <atomic>
#include <string>

#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/reader_line.h"
#include "platform/base/handle.h"
#include "platform/base/library.h"
#include "platform/base/win_thread.h"

class CPcScMainThread : public CWinThread, public IPcScReaderLine {
public:
    CPcScMainThread();
    // Joins the thread first: the context and the events outlive it.
    ~CPcScMainThread() override;

    CPcScReaderContext& Context() { return m_context; }
    const CPcScReaderContext& Context() const { return m_context; }
    // Set from a successful start-up to the end of the shut-down.
    BOOL IsRunning() const { return m_bRunning.load(); }
    // Manual reset, set when InitInstance has ended either way.
    HANDLE StartupDoneEvent() const { return m_hStartupDone; }
    // Manual reset, set when the shut-down has ended.
    HANDLE EndedEvent() const { return m_hEnded; }

    // What a reader line says of its reader (see IPcScReaderLine); a line overrides what it knows.
    void OnReaderOpen() override {}
    DWORD GetReaderGroupMask() override { return 0; }
    BOOL GetReaderName(std::string& name) override {
        name.clear();
        return TRUE;
    }
    int GetReaderNumber() override { return 0; }
    void QueryReaderOptions() override {}
    // The path of the kernel driver file that serves the reader.
    virtual void GetDriverPath(std::string& path) { path = std::string(platform::kSystemFolder) + "\\drivers\\vrnx_dev.sys"; }
    // Fills the numbers, names and timing of the reader before the start-up.
    virtual BOOL SetupReader() { return TRUE; }

protected:
    BOOL InitInstance() final;
    int ExitInstance() final;
    // The reader's own start-up and shut-down; the frame keeps the flag and the events.
    virtual BOOL StartUp() { return TRUE; }
    virtual int ShutDown() { return 0; }

private:
    CPcScReaderContext m_context;
    std::atomic<BOOL> m_bRunning{FALSE};
    HANDLE m_hEnded = nullptr;
    HANDLE m_hStartupDone = nullptr;
};
