/*
 * Translates Win32 error numbers into the framework's coarser causes and builds the message text.
 * The original number is kept beside the cause, so the message can still name the exact error
 * after several numbers have shared one cause.
 */
#include "common/data/file_exception.h"

#include "platform/base/error.h"

// Numbers that are not listed become genericException. That includes -1, the initial value of
// m_lOsError, which the cast turns into 0xFFFFFFFF.
int CFileException::OsErrorToCause(LONG osError) {
    switch (static_cast<DWORD>(osError)) {
        case ERROR_SUCCESS:
            return none;
        case ERROR_FILE_NOT_FOUND:
            return fileNotFound;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return badPath;
        case ERROR_TOO_MANY_OPEN_FILES:
            return tooManyOpenFiles;
        case ERROR_ACCESS_DENIED:
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return accessDenied;
        case ERROR_INVALID_HANDLE:
            return invalidFile;
        case ERROR_SHARING_VIOLATION:
            return sharingViolation;
        case ERROR_DISK_FULL:
            return diskFull;
        case ERROR_HANDLE_EOF:
            return endOfFile;
        case ERROR_GEN_FAILURE:
        case ERROR_CANNOT_COPY:
            return hardIO;
        default:
            return genericException;
    }
}

void CFileException::SetFromOsError(LONG osError, const std::string& fileName) {
    m_cause = OsErrorToCause(osError);
    m_lOsError = osError;
    m_strFileName = fileName;
}

std::string CFileException::GetErrorMessage() const {
    // A negative number, such as the initial -1, stands for no system error, so a general text is
    // used. The cause itself does not influence the message.
    std::string text =
        m_lOsError >= 0 ? platform::ErrorText(static_cast<DWORD>(m_lOsError)) : std::string("File error.");
    if (!m_strFileName.empty()) text += " (" + m_strFileName + ")";
    return text;
}
