// The function types of a CT-API library's exports as the suite binds them by name: the three
// CT-API entry points (CT_init/CT_data/CT_close or reader_init/reader_data/reader_close) and the
// optional extras. Types only; the binding itself is CCtapiDll.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

// Signed 8-bit CT-API result: 0 success, negative errors.
using CtApiResultValue = signed char;

using PFN_CT_INIT = CtApiResultValue (*)(WORD ctn, WORD pn);
using PFN_CT_DATA = CtApiResultValue (*)(WORD ctn, BYTE* dad, BYTE* sad, WORD lenc, BYTE* command, WORD* lenr,
                                         BYTE* response);
using PFN_CT_CLOSE = CtApiResultValue (*)(WORD ctn);
// Request name and a text buffer that carries the request in and the answer out; 0 on success.
using PFN_CT_INFO = CtApiResultValue (*)(char* request, char* text);
using PFN_CONFIGURE_PORTS = LONG (*)();
// The process id that holds the reader; -1 when the library has no object for it.
using PFN_GET_PID = LONG (*)(LONG readerId);
using PFN_GET_READER_DATA_OBJ = void* (*)(LONG readerId);
// The firmware update of a PIN-pad platform reader: the reader, then five values the library hands
// to the platform's update unchanged: the image's length, the image, a context, a progress callback
// (called with the context, one step each time) and the number of steps. The values are
// pointer-sized, so the image and the callback cross as they are.
using FwTpxValue = std::intptr_t;
using PFN_FW_TPX = CtApiResultValue (*)(LONG readerId, FwTpxValue v1, FwTpxValue v2, FwTpxValue v3, FwTpxValue v4,
                                        FwTpxValue v5);
using PFN_FW_TPX_PROGRESS = void (*)(void* context);
