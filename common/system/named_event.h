// The base of every named event the suite shares between processes and sessions: a manual-reset
// event that every user may open, named with "Local\" in a remote session. Subclasses give the
// name; the events' meaning belongs to their owners.
#pragma once

#include <string>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

class CNamedEvent {
public:
    explicit CNamedEvent(BOOL modifyAccess = FALSE);
    virtual ~CNamedEvent();
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;

    // The event's name without prefix.
    virtual std::string GetName() const = 0;
    // "Local\" + name in a remote session while the session-local flag is set, else the name.
    std::string GetFullName() const;

    // Every right on the event, for its creator and (by default) for everyone.
    static constexpr DWORD kAllEventAccess = 0x131FFFFF;

    // Creates (or opens, when it exists) the event with the given state; 1 when a handle is held.
    // `worldAccess` is what other users may do with it. Throws the suite's exception when its
    // access list cannot be built.
    BOOL Create(BOOL initialState, DWORD worldAccess = kAllEventAccess);
    // Opens an existing event when no handle is held; no handle when it does not exist.
    BOOL Open();
    // 0 no event, 1 signalled, 2 time-out, 3 any other wait result; kept as the last state.
    int Wait(DWORD ms);
    BOOL Set();
    BOOL Reset();
    // "Nicht vorhanden", "Gesetzt", "Nicht gesetzt" or "Unbekannt: %d" after a 1 ms wait.
    std::string GetStateText();

    void SetNameText(const std::string& text) { nameText_ = text; }
    void ClearNameText() { nameText_.clear(); }
    const std::string& GetNameText() const { return nameText_; }
    void SetSessionLocal(BOOL on) { sessionLocal_ = on; }
    int GetLastState() const { return lastState_; }
    HANDLE GetHandle() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
    std::string nameText_;
    BOOL modifyAccess_ = FALSE;
    int lastState_ = 4;
    BOOL sessionLocal_ = TRUE;
};
