// The PIN-pad platform library's interface as its callers bind it by name: open a reader by its
// device name (card-change and key callbacks on the library's own thread), CT-API exchanges on the
// handle, close, and the firmware update of a reader.
#pragma once

#include <cstdint>

extern "C" {
// The context given to ctapiInit and one byte: non-zero a card is present / the key's code.
typedef void (*PadcoreEventCallback)(void* context, unsigned char value);

typedef std::uintptr_t (*PadcoreInitFn)(const char* deviceName, void* context, PadcoreEventCallback onCardChange,
                                        PadcoreEventCallback onKey);
typedef signed char (*PadcoreDataFn)(std::uintptr_t handle, unsigned char* dad, unsigned char* sad,
                                     unsigned short lenc, const unsigned char* command, unsigned short* lenr,
                                     unsigned char* response);
typedef void (*PadcoreCloseFn)(std::uintptr_t handle);
// The firmware update of the reader on `deviceName`: the firmware file's length, the file, a context,
// a progress callback (called with the context, one step each time) and the number of steps, each
// pointer-sized. 0 when the reader took the file, else a failure value (PadcoreUpdateResult).
typedef void (*PadcoreProgressCallback)(void* context);
typedef signed char (*PadcoreUpdateFn)(const char* deviceName, std::intptr_t length, std::intptr_t file,
                                       std::intptr_t context, std::intptr_t progress, std::intptr_t steps);
}

// The failure values of the firmware update.
enum PadcoreUpdateResult : signed char {
    kPadcoreUpdateOk = 0,
    kPadcoreUpdateBadArguments = 1,  // no device name, no file, a length out of range
    kPadcoreUpdateBusy = 2,          // another opener has the reader
    kPadcoreUpdateNoReader = 3,      // the reader is not there, or left during the transfer
    kPadcoreUpdateRefused = 4,       // the reader refused the transfer (no firmware store, no room, a piece)
    kPadcoreUpdateNotAuthentic = 5,  // the reader's check of the file's signature failed
};
