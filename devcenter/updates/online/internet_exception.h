// CInternetException: a transfer that failed below HTTP (no connection, a certificate that is not
// trusted, a stalled server, a redirect to plain HTTP): an internet error number of
// internet_errors.h and a message for the error dialog. Not an HTTP status: those are the callers'.
#pragma once

#include <string>

#include "platform/base/win_types.h"

class CInternetException {
public:
    CInternetException(DWORD error, std::string message) : m_dwError(error), m_strMessage(std::move(message)) {}
    virtual ~CInternetException() = default;

    DWORD GetError() const { return m_dwError; }
    // At most `maxLength` characters of the message, as the error dialog takes it.
    std::string GetErrorMessage(std::size_t maxLength = 1000) const { return m_strMessage.substr(0, maxLength); }

private:
    DWORD m_dwError;
    std::string m_strMessage;
};
