/*
 * Binds the smart-card library at run time and keeps one resource-manager context per object. The
 * list and state queries call EstablishContext themselves, which loads the library and opens a
 * context if there is none yet, so they need no set-up by the caller. They leave the library's
 * result in m_nLastError, or ERROR_PROC_NOT_FOUND when the function they need is not bound. Only
 * the library name is shared between objects, and a mutex guards it; an object's own state has no
 * lock.
 */
#include "common/cardaccess/pcsc_sub_system.h"

#include <mutex>

#include "common/data/exception_ext.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"

namespace {

std::mutex g_settingsMutex;
std::string g_libraryName = "WinScard.dll";

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// name.
std::string LibraryName() {
    std::lock_guard lock(g_settingsMutex);
    return g_libraryName;
}

}  // namespace

// Objects pick up the new name at their next LoadWinScard, which each EstablishContext runs. The
// returned former name lets a caller restore it later.
std::string CPcScSubSystem::SetLibraryName(const std::string& name) {
    std::lock_guard lock(g_settingsMutex);
    return std::exchange(g_libraryName, name);
}

std::string CPcScSubSystem::GetLibraryName() { return LibraryName(); }

// The body runs before the members are destroyed, so m_library is still loaded when
// SCardReleaseContext is called.
CPcScSubSystem::~CPcScSubSystem() { ReleaseContext(); }

BOOL CPcScSubSystem::LoadWinScard() {
    // Loaded into a local first: if that fails, the former library and its bound functions remain
    // in place.
    platform::Library library(LibraryName().c_str());
    if (!library.IsLoaded()) return FALSE;
    // The new reference replaces the former one; the bound functions stay valid throughout.
    m_library = std::move(library);
    // The "A" variants are bound where a function takes text, matching the char strings used
    // throughout. Callers test a pointer for null before using it.
    m_pfnEstablishContext = m_library.Symbol<PFN_SCardEstablishContext>("SCardEstablishContext");
    m_pfnReleaseContext = m_library.Symbol<PFN_SCardReleaseContext>("SCardReleaseContext");
    m_pfnListReaders = m_library.Symbol<PFN_SCardListReadersA>("SCardListReadersA");
    m_pfnConnect = m_library.Symbol<PFN_SCardConnectA>("SCardConnectA");
    m_pfnReconnect = m_library.Symbol<PFN_SCardReconnect>("SCardReconnect");
    m_pfnDisconnect = m_library.Symbol<PFN_SCardDisconnect>("SCardDisconnect");
    m_pfnGetAttrib = m_library.Symbol<PFN_SCardGetAttrib>("SCardGetAttrib");
    m_pfnSetAttrib = m_library.Symbol<PFN_SCardSetAttrib>("SCardSetAttrib");
    m_pfnTransmit = m_library.Symbol<PFN_SCardTransmit>("SCardTransmit");
    m_pfnStatus = m_library.Symbol<PFN_SCardStatusA>("SCardStatusA");
    m_pfnGetStatusChange = m_library.Symbol<PFN_SCardGetStatusChangeA>("SCardGetStatusChangeA");
    m_pfnControl = m_library.Symbol<PFN_SCardControl>("SCardControl");
    m_pfnListReaderGroups = m_library.Symbol<PFN_SCardListReaderGroupsA>("SCardListReaderGroupsA");
    m_pfnFreeMemory = m_library.Symbol<PFN_SCardFreeMemory>("SCardFreeMemory");
    m_pfnBeginTransaction = m_library.Symbol<PFN_SCardBeginTransaction>("SCardBeginTransaction");
    m_pfnEndTransaction = m_library.Symbol<PFN_SCardEndTransaction>("SCardEndTransaction");
    m_pfnAccessStartedEvent = m_library.Symbol<PFN_SCardAccessStartedEvent>("SCardAccessStartedEvent");
    m_pfnReleaseStartedEvent = m_library.Symbol<PFN_SCardReleaseStartedEvent>("SCardReleaseStartedEvent");
    return TRUE;
}

BOOL CPcScSubSystem::EstablishContext() {
    if (!LoadWinScard()) return FALSE;
    m_nLastError = 0;
    // An open context is reused, so repeated calls do not open further ones that nobody would
    // release.
    if (!m_bContextEstablished) {
        if (m_pfnEstablishContext == nullptr) {
            m_nLastError = static_cast<LONG>(ERROR_PROC_NOT_FOUND);
            return FALSE;
        }
        // A local receives the handle, so m_hContext changes only on success.
        SCARDCONTEXT context = 0;
        m_nLastError = m_pfnEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        if (m_nLastError == SCARD_S_SUCCESS) {
            m_hContext = context;
            m_bContextEstablished = TRUE;
        }
    }
    return m_bContextEstablished;
}

// Handle and flag are cleared even when the library reports an error, so a second call does not
// release the same context again. The result is TRUE either way; a failure shows only in
// m_nLastError.
BOOL CPcScSubSystem::ReleaseContext() {
    if (m_bContextEstablished && m_pfnReleaseContext != nullptr)
        m_nLastError = m_pfnReleaseContext(m_hContext);
    m_hContext = 0;
    m_bContextEstablished = FALSE;
    return TRUE;
}

// Judges by m_nLastError, which the caller must have set from the list call just before. After a
// failed call the buffer is neither read nor freed; success with a null buffer adds no names.
BOOL CPcScSubSystem::TakeMultiString(char* buffer, DWORD length, std::vector<std::string>& out) {
    if (m_nLastError != SCARD_S_SUCCESS) return FALSE;
    if (buffer != nullptr) {
        // Names end with a zero each, the list with an empty name; never read past the length.
        DWORD start = 0;
        // Example with "A", 0, "BC", 0, 0 and length 6: the zero at 1 yields "A", the one at 4
        // yields "BC", and the one at 5 equals start and ends the list.
        for (DWORD i = 0; i < length; ++i) {
            if (buffer[i] != '\0') continue;
            if (i == start) break;
            out.emplace_back(buffer + start, i - start);
            start = i + 1;
        }
        // The library allocated this memory, so it goes back through SCardFreeMemory with the same
        // context, after the names have been copied.
        if (m_pfnFreeMemory != nullptr) m_pfnFreeMemory(m_hContext, buffer);
    }
    return TRUE;
}

BOOL CPcScSubSystem::GetReaderEventState(const std::string& reader, DWORD timeoutMs, DWORD& state) {
    // Set first, so that the caller sees 0 on each failure path.
    state = 0;
    if (!EstablishContext()) return FALSE;
    if (m_pfnGetStatusChange == nullptr) {
        m_nLastError = static_cast<LONG>(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    SCARD_READERSTATEA query{};
    query.szReader = reader.c_str();
    // Claiming no knowledge of the state makes the library report the current one at once instead
    // of waiting for a change.
    query.dwCurrentState = SCARD_STATE_UNAWARE;
    m_nLastError = m_pfnGetStatusChange(m_hContext, timeoutMs, &query, 1);
    if (m_nLastError != SCARD_S_SUCCESS) return FALSE;
    state = query.dwEventState;
    return TRUE;
}

// Null groups list the readers of the whole system. Having no reader at all is an error code in
// WinScard, so it gives FALSE and an empty list.
BOOL CPcScSubSystem::ListReaders(std::vector<std::string>& readers, const char* groups) {
    readers.clear();
    if (!EstablishContext()) return FALSE;
    if (m_pfnListReaders == nullptr) {
        m_nLastError = static_cast<LONG>(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    char* buffer = nullptr;
    // With this value as length the library allocates the buffer itself and treats the text
    // argument as the address of a pointer, hence the cast below. On return length holds the real
    // size, which bounds the parsing.
    DWORD length = SCARD_AUTOALLOCATE;
    m_nLastError = m_pfnListReaders(m_hContext, groups, reinterpret_cast<char*>(&buffer), &length);
    return TakeMultiString(buffer, length, readers);
}

// Works like ListReaders, with the same allocation by the library and the same release in
// TakeMultiString.
BOOL CPcScSubSystem::ListReaderGroups(std::vector<std::string>& groups) {
    groups.clear();
    if (!EstablishContext()) return FALSE;
    if (m_pfnListReaderGroups == nullptr) {
        m_nLastError = static_cast<LONG>(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    char* buffer = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    m_nLastError = m_pfnListReaderGroups(m_hContext, reinterpret_cast<char*>(&buffer), &length);
    return TakeMultiString(buffer, length, groups);
}

std::string CPcScSubSystem::FormatErrorText(LONG code) {
    std::string text = GetSystemErrorText(static_cast<DWORD>(code));
    // \xFC is the u umlaut in Latin-1. The escape ends there because the following "g" is no hex
    // digit.
    if (text.empty()) return "- Keine Fehlerbeschreibung verf\xFCgbar -";
    // System messages usually end in a line break; cutting at the first one makes the text fit
    // into a single line.
    auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

// Does not load the library itself: without an earlier LoadWinScard both pointers are null and the
// result is 2.
int CPcScSubSystem::WaitForStartedEvent(DWORD milliseconds) {
    if (m_pfnAccessStartedEvent == nullptr || m_pfnReleaseStartedEvent == nullptr) return 2;
    HANDLE event = m_pfnAccessStartedEvent();
    if (event == nullptr) return 0;
    DWORD result = WaitForSingleObject(event, milliseconds);
    // Released only after the wait, as the handle must stay valid during it. When no event was
    // obtained, the method has already returned without a release.
    m_pfnReleaseStartedEvent();
    return result == WAIT_OBJECT_0 ? 1 : 0;
}

// Needs the bound functions only; no context is opened, so it can be used before the service is
// running.
int CPcScSubSystem::WaitForSmartCardService(DWORD milliseconds) {
    CPcScSubSystem subSystem;
    if (!subSystem.LoadWinScard()) return 3;
    return subSystem.WaitForStartedEvent(milliseconds);
}
