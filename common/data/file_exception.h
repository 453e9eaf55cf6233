// The framework's file exception (cause, system error, file name) and its not-supported exception,
// as the file classes of the runtime raise them. Thrown by value, caught by reference. This is
// not the suite's own exception (exception_ext.h).
#pragma once

#include <string>

#include "platform/base/win_types.h"

class CFileException {
public:
    enum Cause {
        none = 0,
        genericException = 1,
        fileNotFound = 2,
        badPath = 3,
        tooManyOpenFiles = 4,
        accessDenied = 5,
        invalidFile = 6,
        removeCurrentDir = 7,
        directoryFull = 8,
        badSeek = 9,
        hardIO = 10,
        sharingViolation = 11,
        lockViolation = 12,
        diskFull = 13,
        endOfFile = 14,
    };

    CFileException() = default;
    CFileException(int cause, LONG osError, std::string fileName = {})
        : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName)) {}

    // The cause that goes with a Win32 error number, as the framework maps it.
    static int OsErrorToCause(LONG osError);
    // Fills the exception from a Win32 error number.
    void SetFromOsError(LONG osError, const std::string& fileName);
    // A one-line text of cause and file for logs and message boxes.
    std::string GetErrorMessage() const;

    int m_cause = none;
    LONG m_lOsError = -1;
    std::string m_strFileName;
};

class CNotSupportedException {};
