// The machine's event log as a service reports to it: an event source opened by name, entries with
// a type, a category, an id and texts, closed again. The entries go to one file of the root
// ("log/eventlog.log", the owner's alone), one line each. Not a reader of the log.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Only the local machine (no server name); null with ERROR_INVALID_PARAMETER for an empty source.
HANDLE RegisterEventSourceA(const char* serverName, const char* sourceName);
// Writes one line: the local time, the type, the source, the category, the id and the texts
// separated by " | " (line ends and other control characters become blanks, so that no text can
// forge a further entry). The user's SID and the raw data are not kept.
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, const char** strings, void* rawData);
BOOL DeregisterEventSource(HANDLE eventLog);
