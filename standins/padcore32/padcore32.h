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
typedef signed char (*PadcoreUpdateFn)(const char* deviceName, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3,
                                       std::uint32_t v4, std::uint32_t v5);
}
