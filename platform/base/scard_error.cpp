/*
 * Turns a smart-card result code into its English system text by looking it up in a fixed table.
 * The table is keyed by the constants of scard_error.h, so code and text meet through the name and
 * no number is repeated here. It is built once, is never changed afterwards and is shared by all
 * callers.
 */
#include "platform/base/scard_error.h"

#include <unordered_map>

namespace platform {

// Takes the code as a DWORD, while the smart-card constants are LONG; a LONG result cast to DWORD
// keeps its bits and finds its entry. For example 0x8010000C, SCARD_E_NO_SMARTCARD, gives "The
// operation requires a Smart Card, but no Smart Card is currently in the device." SCARD_S_SUCCESS
// has no entry, so 0 gives null just as a foreign number does, and a caller must check for null
// before using the result as a string.
const char* ScardErrorText(DWORD code) {
    // Built on the first call and kept until the program ends; C++ makes the initialisation of a
    // local static happen once even when several threads arrive together, and later calls only
    // read, so no lock is needed. The casts turn the negative LONG constants back into the
    // unsigned numbers that callers pass, since braces do not allow that narrowing silently. A new
    // constant in the header needs a row here, otherwise its text is null. Of two rows with the
    // same key only one would be kept.
    static const std::unordered_map<DWORD, const char*> texts = {
        {static_cast<DWORD>(SCARD_F_INTERNAL_ERROR), "An internal consistency check failed."},
        {static_cast<DWORD>(SCARD_E_CANCELLED), "The action was cancelled by an SCardCancel request."},
        {static_cast<DWORD>(SCARD_E_INVALID_HANDLE), "The supplied handle was invalid."},
        {static_cast<DWORD>(SCARD_E_INVALID_PARAMETER),
         "One or more of the supplied parameters could not be properly interpreted."},
        {static_cast<DWORD>(SCARD_E_INVALID_TARGET), "Registry startup information is missing or invalid."},
        {static_cast<DWORD>(SCARD_E_NO_MEMORY), "Not enough memory available to complete this command."},
        {static_cast<DWORD>(SCARD_F_WAITED_TOO_LONG), "An internal consistency timer has expired."},
        {static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER),
         "The data buffer to receive returned data is too small for the returned data."},
        {static_cast<DWORD>(SCARD_E_UNKNOWN_READER), "The specified reader name is not recognized."},
        {static_cast<DWORD>(SCARD_E_TIMEOUT), "The user-specified timeout value has expired."},
        {static_cast<DWORD>(SCARD_E_SHARING_VIOLATION),
         "The smart card cannot be accessed because of other connections outstanding."},
        {static_cast<DWORD>(SCARD_E_NO_SMARTCARD),
         "The operation requires a Smart Card, but no Smart Card is currently in the device."},
        {static_cast<DWORD>(SCARD_E_UNKNOWN_CARD), "The specified smart card name is not recognized."},
        {static_cast<DWORD>(SCARD_E_CANT_DISPOSE),
         "The system could not dispose of the media in the requested manner."},
        {static_cast<DWORD>(SCARD_E_PROTO_MISMATCH),
         "The requested protocols are incompatible with the protocol currently in use with the smart card."},
        {static_cast<DWORD>(SCARD_E_NOT_READY), "The reader or smart card is not ready to accept commands."},
        {static_cast<DWORD>(SCARD_E_INVALID_VALUE),
         "One or more of the supplied parameters values could not be properly interpreted."},
        {static_cast<DWORD>(SCARD_E_SYSTEM_CANCELLED),
         "The action was cancelled by the system, presumably to log off or shut down."},
        {static_cast<DWORD>(SCARD_F_COMM_ERROR), "An internal communications error has been detected."},
        {static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR),
         "An internal error has been detected, but the source is unknown."},
        {static_cast<DWORD>(SCARD_E_INVALID_ATR),
         "An ATR obtained from the registry is not a valid ATR string."},
        {static_cast<DWORD>(SCARD_E_NOT_TRANSACTED),
         "An attempt was made to end a non-existent transaction."},
        {static_cast<DWORD>(SCARD_E_READER_UNAVAILABLE),
         "The specified reader is not currently available for use."},
        {static_cast<DWORD>(SCARD_P_SHUTDOWN),
         "The operation has been aborted to allow the server application to exit."},
        {static_cast<DWORD>(SCARD_E_PCI_TOO_SMALL), "The PCI Receive buffer was too small."},
        {static_cast<DWORD>(SCARD_E_READER_UNSUPPORTED),
         "The reader driver does not meet minimal requirements for support."},
        {static_cast<DWORD>(SCARD_E_DUPLICATE_READER),
         "The reader driver did not produce a unique reader name."},
        {static_cast<DWORD>(SCARD_E_CARD_UNSUPPORTED),
         "The smart card does not meet minimal requirements for support."},
        {static_cast<DWORD>(SCARD_E_NO_SERVICE), "The Smart Card Resource Manager is not running."},
        {static_cast<DWORD>(SCARD_E_SERVICE_STOPPED), "The Smart Card Resource Manager has shut down."},
        {static_cast<DWORD>(SCARD_E_UNEXPECTED), "An unexpected card error has occurred."},
        {static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE), "Cannot find a smart card reader."},
        {static_cast<DWORD>(SCARD_W_UNSUPPORTED_CARD),
         "The reader cannot communicate with the card, due to ATR string configuration conflicts."},
        {static_cast<DWORD>(SCARD_W_UNRESPONSIVE_CARD), "The smart card is not responding to a reset."},
        {static_cast<DWORD>(SCARD_W_UNPOWERED_CARD),
         "Power has been removed from the smart card, so that further communication is not possible."},
        {static_cast<DWORD>(SCARD_W_RESET_CARD),
         "The smart card has been reset, so any shared state information is invalid."},
        {static_cast<DWORD>(SCARD_W_REMOVED_CARD),
         "The smart card has been removed, so that further communication is not possible."},
        {static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), "Access was denied because of a security violation."},
    };
    // find leaves the table as it is; operator[] would add an entry for an unknown code and does
    // not compile on a const map.
    auto it = texts.find(code);
    // The text is a string literal: it stays valid for the life of the program, and the caller
    // must not free it.
    return it != texts.end() ? it->second : nullptr;
}

}  // namespace platform
