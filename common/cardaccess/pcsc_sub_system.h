// CPcScSubSystem: the smart-card library ("WinScard.dll") bound at run time by name, with the 18
// functions the suite uses and one resource-manager context. Results are kept as the object's
// last error and turned into booleans; nothing is thrown. One reader is CPcScReader.
#pragma once

#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/library.h"
#include "platform/scard/winscard_types.h"

class CPcScSubSystem {
public:
    CPcScSubSystem() = default;
    virtual ~CPcScSubSystem();
    CPcScSubSystem(const CPcScSubSystem&) = delete;
    CPcScSubSystem& operator=(const CPcScSubSystem&) = delete;

    // Loads the library (again on every call) and binds the 18 functions; a function the library
    // lacks stays null. TRUE when the library is present.
    BOOL LoadWinScard();
    BOOL EstablishContext();
    BOOL ReleaseContext();
    BOOL ListReaders(std::vector<std::string>& readers, const char* groups = nullptr);
    BOOL ListReaderGroups(std::vector<std::string>& groups);
    // The reader's event state (SCARD_STATE_* bits) within the time-out; FALSE when the query fails.
    BOOL GetReaderEventState(const std::string& reader, DWORD timeoutMs, DWORD& state);
    LONG GetLastError() const { return m_nLastError; }
    std::string GetLastErrorText() const { return FormatErrorText(m_nLastError); }
    // The system text of a code up to its first line end; a German fallback when there is none.
    static std::string FormatErrorText(LONG code);
    // 1 signalled, 0 time-out or failure, 2 when the library lacks the started-event functions.
    int WaitForStartedEvent(DWORD milliseconds);
    // On a temporary object: 3 when the library cannot be loaded, else WaitForStartedEvent.
    static int WaitForSmartCardService(DWORD milliseconds);

    SCARDCONTEXT GetContext() const { return m_hContext; }
    BOOL IsContextEstablished() const { return m_bContextEstablished; }

    // The library every object binds, "WinScard.dll" unless set otherwise (tests bind a scripted
    // library). Returns the former name.
    static std::string SetLibraryName(const std::string& name);
    static std::string GetLibraryName();

    // The bound functions, null when not bound.
    PFN_SCardEstablishContext m_pfnEstablishContext = nullptr;
    PFN_SCardReleaseContext m_pfnReleaseContext = nullptr;
    PFN_SCardListReadersA m_pfnListReaders = nullptr;
    PFN_SCardConnectA m_pfnConnect = nullptr;
    PFN_SCardReconnect m_pfnReconnect = nullptr;
    PFN_SCardDisconnect m_pfnDisconnect = nullptr;
    PFN_SCardGetAttrib m_pfnGetAttrib = nullptr;
    PFN_SCardSetAttrib m_pfnSetAttrib = nullptr;
    PFN_SCardTransmit m_pfnTransmit = nullptr;
    PFN_SCardStatusA m_pfnStatus = nullptr;
    PFN_SCardGetStatusChangeA m_pfnGetStatusChange = nullptr;
    PFN_SCardControl m_pfnControl = nullptr;
    PFN_SCardListReaderGroupsA m_pfnListReaderGroups = nullptr;
    PFN_SCardFreeMemory m_pfnFreeMemory = nullptr;
    PFN_SCardBeginTransaction m_pfnBeginTransaction = nullptr;
    PFN_SCardEndTransaction m_pfnEndTransaction = nullptr;
    PFN_SCardAccessStartedEvent m_pfnAccessStartedEvent = nullptr;
    PFN_SCardReleaseStartedEvent m_pfnReleaseStartedEvent = nullptr;

private:
    // Takes the names out of a multi-string the library allocated, and gives the memory back.
    BOOL TakeMultiString(char* buffer, DWORD length, std::vector<std::string>& out);

    SCARDCONTEXT m_hContext = 0;
    platform::Library m_library;
    BOOL m_bContextEstablished = FALSE;
    LONG m_nLastError = 0;
};
