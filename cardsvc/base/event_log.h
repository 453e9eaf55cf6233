// How a reader thread reports the outcome of its start-up: the event-log interface and the
// implementation the reader threads hold, which accepts every report and writes nothing.
#pragma once

#include <string>

#include "platform/base/win_types.h"

class CEventLog {
public:
    CEventLog() = default;
    virtual ~CEventLog() = default;
    CEventLog(const CEventLog&) = delete;
    CEventLog& operator=(const CEventLog&) = delete;

    // The further values are passed as 0 by every caller.
    virtual BOOL ReportEvent(DWORD eventId, WORD eventType, const char* text, DWORD extra1 = 0, DWORD extra2 = 0,
                             DWORD extra3 = 0) = 0;
    virtual BOOL Close() { return TRUE; }
    virtual BOOL SetSource(const char* source) {
        m_strSource = source != nullptr ? source : "";
        return TRUE;
    }

    const std::string& GetSource() const { return m_strSource; }

protected:
    std::string m_strSource;
};

class CEventLogNT : public CEventLog {
public:
    BOOL ReportEvent(DWORD, WORD, const char*, DWORD = 0, DWORD = 0, DWORD = 0) override { return TRUE; }
};

// The event ids a reader thread reports at the end of its start-up: the success with the type
// kEventTypeSuccess; a failure as its cause and then kStartFailed, both with kEventTypeError.
inline constexpr WORD kEventTypeSuccess = 0;
inline constexpr WORD kEventTypeError = 2;
namespace reader_events {
inline constexpr DWORD kStarted = 0x400403E8;
inline constexpr DWORD kStartFailed = 0x80040BB8;
inline constexpr DWORD kLibraryNotLoaded = 0xC0040BB9;
inline constexpr DWORD kCtApiWorkerNotUp = 0xC0040BBC;
inline constexpr DWORD kCardStatusWorkerNotUp = 0xC0040BBD;
inline constexpr DWORD kRequestWorkerNotUp = 0xC0040BBE;
inline constexpr DWORD kDeviceNotOpened = 0xC0040BBF;
inline constexpr DWORD kOtherError = 0xC0040BC0;
inline constexpr DWORD kPlatformException = 0xC0040BC1;
inline constexpr DWORD kOtherException = 0xC0040BC2;
}  // namespace reader_events
