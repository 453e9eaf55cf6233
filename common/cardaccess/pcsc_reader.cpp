/*
 * Wraps one reader's connection to the smart-card library, calling through the function pointers
 * that the subsystem object holds. A method first checks that its pointer exists, then stores the
 * library's return code as the last error and reduces it to TRUE or FALSE. Connect obtains the
 * card handle that Disconnect, Control and GetAtr work on, while the status queries need only the
 * reader's name and the subsystem's context.
 */
#include "common/cardaccess/pcsc_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/base/error.h"

CPcScReader::CPcScReader(CPcScSubSystem* subSystem, const std::string& name)
    : m_strName(name), m_pSubSystem(subSystem) {}

CPcScReader::~CPcScReader() {
    // A handle still open is closed here through the subsystem, which is why that object must
    // outlive this one. The disposition resets the card, so no later user inherits its state.
    if (m_hCard != 0) Disconnect(SCARD_RESET_CARD);
}

BOOL CPcScReader::Missing() {
    m_nLastError = static_cast<LONG>(ERROR_PROC_NOT_FOUND);
    return FALSE;
}

BOOL CPcScReader::Connect(DWORD shareMode, DWORD preferredProtocols) {
    if (m_pSubSystem == nullptr || m_pSubSystem->m_pfnConnect == nullptr) return Missing();
    m_nLastError = m_pSubSystem->m_pfnConnect(m_pSubSystem->GetContext(), m_strName.c_str(), shareMode,
                                              preferredProtocols, &m_hCard, &m_dwActiveProtocol);
    return m_nLastError == SCARD_S_SUCCESS ? TRUE : FALSE;
}

BOOL CPcScReader::Disconnect(DWORD disposition) {
    if (m_pSubSystem == nullptr || m_pSubSystem->m_pfnDisconnect == nullptr) {
        m_hCard = 0;
        return Missing();
    }
    m_nLastError = m_pSubSystem->m_pfnDisconnect(m_hCard, disposition);
    m_hCard = 0;
    return m_nLastError == SCARD_S_SUCCESS ? TRUE : FALSE;
}

BOOL CPcScReader::Control(DWORD controlCode, const CMemBlock& input, CMemBlock& output) {
    if (m_pSubSystem == nullptr || m_pSubSystem->m_pfnControl == nullptr) return Missing();
    DWORD offered = output.GetLength();
    DWORD returned = 0;
    m_nLastError = m_pSubSystem->m_pfnControl(m_hCard, controlCode, input.GetBytes(), input.GetLength(),
                                              output.GetBytes(), offered, &returned);
    // A library that claims more than it was offered is not believed past the buffer.
    output.SetLength(std::min(returned, offered));
    return m_nLastError == SCARD_S_SUCCESS ? TRUE : FALSE;
}

BOOL CPcScReader::GetAtr(CMemBlock& atr) {
    if (m_pSubSystem == nullptr) return FALSE;
    if (m_pSubSystem->m_pfnGetAttrib == nullptr) return Missing();
    atr.SetLength(64);
    DWORD length = atr.GetLength();
    m_nLastError = m_pSubSystem->m_pfnGetAttrib(m_hCard, SCARD_ATTR_ATR_STRING, atr.GetBytes(), &length);
    atr.SetLength(std::min<DWORD>(length, 64));
    return m_nLastError == SCARD_S_SUCCESS ? TRUE : FALSE;
}

BOOL CPcScReader::GetStatusChange(SCARD_READERSTATEA& state) {
    std::memset(&state, 0, sizeof state);
    // The state borrows the name's characters, so it must not be used after SetName or after this
    // object is gone.
    state.szReader = m_strName.c_str();
    // An unaware state makes the library report the present state at once instead of waiting for a
    // change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (m_pSubSystem == nullptr || m_pSubSystem->m_pfnGetStatusChange == nullptr) return Missing();
    m_nLastError = m_pSubSystem->m_pfnGetStatusChange(m_pSubSystem->GetContext(), 100, &state, 1);
    return m_nLastError == SCARD_S_SUCCESS ? TRUE : FALSE;
}

BOOL CPcScReader::IsCardPresent() {
    m_nLastError = 0;
    SCARD_READERSTATEA state;
    // FALSE also covers a failed query; GetLastError tells that apart from an empty reader, for
    // which it is SCARD_S_SUCCESS.
    return GetStatusChange(state) && (state.dwEventState & SCARD_STATE_PRESENT) != 0 ? TRUE : FALSE;
}
