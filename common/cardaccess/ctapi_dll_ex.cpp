/*
 * Opens a terminal, exchanges commands with it and closes it through the base class, turning
 * failures into error codes. Transmit goes through Data, and Open, Data and Close run their
 * library calls inside Guarded. SetError stores the code and, while exceptions are on, throws it.
 * Data refuses to run until a library is bound, and Close unbinds it, so another Open is needed
 * afterwards.
 */
#include "common/cardaccess/ctapi_dll_ex.h"

#include <algorithm>
#include <exception>

#include "common/data/exception_ext.h"

CCtapiDllEx::~CCtapiDllEx() = default;

template <typename Fn>
BOOL CCtapiDllEx::Guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const CExceptionExt&) {
        // Has to come before the catch-all, which would replace the code already set with 10101.
        throw;
    } catch (const std::exception&) {
        // With exceptions on, SetError throws out of this handler and the ones below do not see
        // it; with them off, FALSE is returned.
        SetError(kErrFrameworkException);
    } catch (...) {
        SetError(kErrOtherException);
    }
    return FALSE;
}

int CCtapiDllEx::SetError(int code, const char* text, LONG value1, LONG value2) {
    m_nLastErrorCode = code;
    if (m_bExceptions) ThrowExceptionExt(code, text, value1, value2);
    return code;
}

BOOL CCtapiDllEx::CheckReady(BOOL throwIfNot) {
    if (IsLoaded() && m_pInit != nullptr && m_pData != nullptr && m_pClose != nullptr) return TRUE;
    if (throwIfNot) SetError(kErrNotReady);
    return FALSE;
}

BOOL CCtapiDllEx::Open(WORD ctn, WORD pn) {
    bool loadedHere = false;
    BOOL ok = FALSE;
    try {
        ok = Guarded([&]() -> BOOL {
            if (!IsLoaded()) {
                if (!Load(m_strLibraryName.c_str(), FALSE)) {
                    SetError(kErrLoad);
                    return FALSE;
                }
                loadedHere = true;
            }
            m_nLastCtResult = Init(ctn, pn);
            if (m_nLastCtResult != 0) {
                // SetError may throw, so the library goes back first; the cleared flag keeps the
                // clean-up below from unloading again.
                if (loadedHere) Unload();
                loadedHere = false;
                SetError(kErrInit, "", m_nLastCtResult);
                return FALSE;
            }
            return TRUE;
        });
    } catch (...) {
        // A terminal that did not open keeps no library this call loaded.
        if (loadedHere) Unload();
        throw;
    }
    if (!ok && loadedHere) Unload();
    return ok;
}

BOOL CCtapiDllEx::Close() {
    BOOL ok = FALSE;
    try {
        Guarded([&]() -> BOOL {
            if (CheckReady(m_bExceptions)) {
                if (CCtapiDll::Close() == 0)
                    ok = TRUE;
                else
                    SetError(kErrClose);
            } else {
                // Reached only with exceptions off; with them on, CheckReady has already thrown
                // 10004.
                SetError(kErrClose);
            }
            return ok;
        });
    } catch (...) {
        Unload();
        throw;
    }
    Unload();
    return ok;
}

BOOL CCtapiDllEx::Data(BYTE* dad, BYTE* sad, const CMemBlock& command, CMemBlock& answer) {
    answer.SetLength(kAnswerSize);
    if (!CheckReady(m_bExceptions)) return FALSE;
    return Guarded([&]() -> BOOL {
        // The library works on copies, so the caller's addresses change only on success.
        BYTE d = *dad;
        BYTE s = *sad;
        WORD length = static_cast<WORD>(answer.GetLength());
        m_nLastCtResult = Exchange(d, s, command.GetBytes(), static_cast<WORD>(command.GetLength()),
                                   answer.GetBytes(), &length);
        // A reported length above the buffer is cut: 600 becomes 512.
        answer.SetLength(std::min<DWORD>(length, kAnswerSize));
        if (m_nLastCtResult != 0) {
            SetError(kErrData, "", m_nLastCtResult);
            return FALSE;
        }
        *dad = d;
        *sad = s;
        return TRUE;
    });
}

BOOL CCtapiDllEx::Transmit(const CApduCommand& command, CApduResponse& response) {
    response.SetLength(0);
    response.m_nDad = command.m_nDad;
    response.m_nSad = command.m_nSad;
    BYTE dad = static_cast<BYTE>(response.m_nDad);
    BYTE sad = static_cast<BYTE>(response.m_nSad);
    BOOL ok = Data(&dad, &sad, command, response);
    // After a failure these are still the command's addresses.
    response.m_nDad = dad;
    response.m_nSad = sad;
    return ok;
}
