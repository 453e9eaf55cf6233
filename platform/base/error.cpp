// The system texts of the Win32 error numbers the suite meets.
#include "platform/base/error.h"
#include "platform/base/error_language.h"

#include "platform/base/scard_error.h"

#include <cstdio>
#include <unordered_map>

namespace platform {
namespace {

// The one-argument ErrorText takes its texts from here, after ScardErrorText had no answer. A text
// goes out exactly as it stands: the one for ERROR_BAD_EXE_FORMAT keeps its "%1", since nothing on
// the way fills in inserts. Print a text as data, never as a printf format. A number may have a
// constant in error.h and still no entry here, as ERROR_INVALID_LEVEL, ERROR_DEVICE_NOT_CONNECTED
// and ERROR_NOT_ENOUGH_QUOTA show.
const std::unordered_map<DWORD, const char*>& Texts() {
    // Built on the first call and then shared. The language lets this happen once even when
    // several threads arrive together, and afterwards the map is only read, so lookups need no
    // lock. The values point to string literals, which live as long as the program. A number
    // listed twice would keep its first text and drop the second without any error, so search for
    // the number before adding an entry.
    static const std::unordered_map<DWORD, const char*> texts = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
        {ERROR_INVALID_DATA, "The data is invalid."},
        {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
        {ERROR_NOT_READY, "The device is not ready."},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process."},
        {ERROR_HANDLE_EOF, "Reached the end of the file."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {ERROR_FILE_EXISTS, "The file exists."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_BROKEN_PIPE, "The pipe has been ended."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
        {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
        {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
        {ERROR_BAD_PATHNAME, "The specified path is invalid."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
        {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
        {ERROR_BAD_PIPE, "The pipe state is invalid."},
        {ERROR_PIPE_BUSY, "All pipe instances are busy."},
        {ERROR_NO_DATA, "The pipe is being closed."},
        {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
        {ERROR_MORE_DATA, "More data is available."},
        {WAIT_TIMEOUT, "The wait operation timed out."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_CANNOT_COPY, "The copy functions cannot be used."},
        {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
        {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
        {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
        {ERROR_MAPPED_ALIGNMENT_OR_INVALID, "The base address or the file offset specified does not have the proper alignment."},
        {ERROR_PIPE_CONNECTED, "There is a process on other end of the pipe."},
        {ERROR_PIPE_LISTENING, "Waiting for a process to open the other end of the pipe."},
        {ERROR_ABANDONED_WAIT_0, "The wait operation was abandoned because the mutex owner terminated."},
        {ERROR_OPERATION_ABORTED,
         "The I/O operation has been aborted because of either a thread exit or an application request."},
        {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
        {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
        {ERROR_NOACCESS, "Invalid access to memory location."},
        {ERROR_BADDB, "The configuration registry database is corrupt."},
        {ERROR_BADKEY, "The configuration registry key is invalid."},
        {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
        {ERROR_CANTREAD, "The configuration registry key could not be read."},
        {ERROR_CANTWRITE, "The configuration registry key could not be written."},
        {ERROR_REGISTRY_CORRUPT,
         "The structure of one of the files containing registry data is corrupt, or the system's memory "
         "image of the file is corrupt, or the file could not be recovered because the alternate copy or log "
         "was absent or corrupt."},
        {ERROR_REGISTRY_IO_FAILED,
         "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, "
         "or write out, or flush, one of the files that contain the system's image of the registry."},
        {ERROR_KEY_DELETED,
         "Illegal operation attempted on a registry key that has been marked for deletion."},
        {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
        {ERROR_DEPENDENT_SERVICES_RUNNING,
         "A stop control has been sent to a service that other running services are dependent on."},
        {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT,
         "The service did not respond to the start or control request in a timely fashion."},
        {ERROR_SERVICE_NO_THREAD, "A thread could not be created for the service."},
        {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
        {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
        {ERROR_SERVICE_DISABLED,
         "The service cannot be started, either because it is disabled or because it has no enabled devices "
         "associated with it."},
        {ERROR_CIRCULAR_DEPENDENCY, "Circular service dependency was specified."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
         "The service process could not connect to the service controller."},
        {ERROR_EXCEPTION_IN_SERVICE,
         "An exception occurred in the service when handling the control request."},
        {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
        {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
        {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
        {ERROR_SERVICE_LOGON_FAILED, "The service did not start due to a logon failure."},
        {ERROR_SERVICE_START_HANG, "After starting, the service hung in a start-pending state."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, "The specified service already exists."},
        {ERROR_SERVICE_DEPENDENCY_DELETED,
         "The dependency service does not exist or has been marked for deletion."},
        {ERROR_NOT_FOUND, "Element not found."},
        {ERROR_CANCELLED, "The operation was canceled by the user."},
        {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
        {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
        {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file."},
    };
    // The reference outlives the call because the map is static. It is destroyed at program exit,
    // so destructors of other static objects should not count on it.
    return texts;
}

// The German system texts, in the ANSI code page (Latin-1 for these).
const std::unordered_map<DWORD, const char*>& GermanTexts() {
    // A hex escape takes in every hex digit that follows it, so a literal is split where the next
    // letter is one of a to f: "\xF6" "ffnen" would otherwise read as the single, too large escape
    // \xF6ff. Before other letters no split is needed, as in "\xFCgend", because g is not a hex
    // digit. Keep to this when adding texts. Each umlaut is a single byte here, so the strings are
    // not valid UTF-8 and need converting before they go to anything that expects it.
    static const std::unordered_map<DWORD, const char*> texts = {
        {ERROR_SUCCESS, "Der Vorgang wurde erfolgreich beendet."},
        {ERROR_INVALID_FUNCTION, "Unzul\xE4ssige Funktion."},
        {ERROR_FILE_NOT_FOUND, "Das System kann die angegebene Datei nicht finden."},
        {ERROR_PATH_NOT_FOUND, "Das System kann den angegebenen Pfad nicht finden."},
        {ERROR_TOO_MANY_OPEN_FILES, "Das System kann die Datei nicht \xF6" "ffnen."},
        {ERROR_ACCESS_DENIED, "Zugriff verweigert"},
        {ERROR_INVALID_HANDLE, "Das Handle ist ung\xFCltig."},
        {ERROR_NOT_ENOUGH_MEMORY, "Nicht gen\xFCgend Arbeitsspeicher verf\xFCgbar, um diesen Befehl zu verarbeiten."},
        {ERROR_INVALID_DATA, "Die Daten sind unzul\xE4ssig."},
        {ERROR_OUTOFMEMORY, "Nicht gen\xFCgend Arbeitsspeicher verf\xFCgbar, um diesen Vorgang abzuschlie\xDF" "en."},
        {ERROR_NOT_READY, "Das Ger\xE4t ist nicht bereit."},
        {ERROR_SHARING_VIOLATION,
         "Der Prozess kann nicht auf die Datei zugreifen, da sie von einem anderen Prozess verwendet wird."},
        {ERROR_HANDLE_EOF, "Das Dateiende wurde erreicht."},
        {ERROR_NOT_SUPPORTED, "Die Anforderung wird nicht unterst\xFCtzt."},
        {ERROR_FILE_EXISTS, "Die Datei ist vorhanden."},
        {ERROR_INVALID_PARAMETER, "Falscher Parameter."},
        {ERROR_DISK_FULL, "Auf dem Datentr\xE4ger ist nicht gen\xFCgend Speicherplatz vorhanden."},
        {ERROR_INVALID_NAME, "Die Syntax f\xFCr den Dateinamen, Verzeichnisnamen oder die Datentr\xE4gerbezeichnung ist falsch."},
        {ERROR_BAD_PATHNAME, "Der angegebene Pfad ist ung\xFCltig."},
        {ERROR_ALREADY_EXISTS, "Eine Datei kann nicht erstellt werden, wenn sie bereits vorhanden ist."},
        {ERROR_FILENAME_EXCED_RANGE, "Der Dateiname oder die Erweiterung ist zu lang."},
        {WAIT_TIMEOUT, "Der Wartevorgang wurde abgebrochen."},
        {ERROR_CANCELLED, "Der Vorgang wurde vom Benutzer abgebrochen."},
        {ERROR_TIMEOUT, "Dieser Vorgang wurde wegen Zeit\xFC" "berschreitung zur\xFC" "ckgegeben."},
    };
    return texts;
}

}  // namespace

// Only the primary language decides. 0x0407 and 0x0C07 differ in the sub-language, but both masked
// with 0x3FF give 0x07 and take the German branch; 0x0409 gives 0x09 and goes to the one-argument
// function. The German branch asks neither ScardErrorText nor Texts(), so a number with an English
// text may come out as a bare number: ERROR_BROKEN_PIPE gives "Systemfehler 109."
std::string ErrorText(DWORD error, LANGID language) {
    if (PRIMARYLANGID(language) != LANG_GERMAN) return ErrorText(error);
    const auto& texts = GermanTexts();
    // The return type turns the literal into a std::string, so the caller owns its copy and may
    // change it.
    if (auto it = texts.find(error); it != texts.end()) return it->second;
    // The longest result, "Systemfehler 4294967295.", has 24 characters and the terminating zero,
    // so 40 bytes hold any 32-bit number.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "Systemfehler %u.", error);
    return buffer;
}

// Asks three sources in order: the smart card texts, the table of system texts, and last a text
// made from the number. The result is therefore never empty for an unlisted number, and the number
// itself is still there for whoever reads the log.
std::string ErrorText(DWORD error) {
    // A null pointer means that the number is not one of the smart card errors. Because this comes
    // first, its text would win over an entry for the same number in Texts().
    if (const char* text = ScardErrorText(error)) return text;
    const auto& texts = Texts();
    if (auto it = texts.find(error); it != texts.end()) return it->second;
    char buffer[40];
    // The number is printed as unsigned decimal, so a code usually written in hex looks different
    // here: 0x80000000 would appear as 2147483648. At most 25 characters are needed.
    std::snprintf(buffer, sizeof buffer, "Unknown error %u.", error);
    return buffer;
}

}  // namespace platform

namespace {
// Every thread has its own value, starting at ERROR_SUCCESS, so no lock is needed and a failure on
// one thread cannot overwrite the number another is about to read. It also means that a worker's
// error has to be handed over explicitly if a different thread is to report it.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

// Reading does not reset the value. It stays until the same thread sets another, so fetch it right
// after the failed call, before logging or cleaning up can replace it.
DWORD GetLastError() { return t_lastError; }

// Takes any number, whether or not ErrorText has a text for it. Functions that succeed need not
// call this, so an old error may still stand after a success; test the function's own result
// first.
void SetLastError(DWORD error) { t_lastError = error; }
