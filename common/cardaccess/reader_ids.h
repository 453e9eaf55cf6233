// The two ways the suite names a reader: ReaderId (line and position) and CtPortNumber (what a
// CT-API application passes to CT_init), with the reader lines and model classes. Numbers only;
// the conversions are CReaderPortMgr.
#pragma once

#include "platform/base/win_types.h"

// 0 keyboard reader, 1 parallel-port reader, 2 to 33 USB readers 1 to 32, 34 to 49 box readers
// 1 to 16, 50 serial reader, 51 no reader. Any other value behaves as 51.
using ReaderId = int;
inline constexpr ReaderId eReaderTypeKb = 0;
inline constexpr ReaderId eReaderTypeLpt = 1;
inline constexpr ReaderId eReaderTypeUsbFirst = 2;
inline constexpr ReaderId eReaderTypeUsbLast = 33;
inline constexpr ReaderId eReaderTypeBoxFirst = 34;
inline constexpr ReaderId eReaderTypeBoxLast = 49;
inline constexpr ReaderId eReaderTypeSer = 50;
inline constexpr ReaderId eReaderTypeNone = 51;

// 1 to 32 user ports, 50 keyboard reader, 51 parallel-port reader, 52 to 83 USB readers, 84 to 99
// box readers, 100 serial reader; anything else names no reader.
using CtPortNumber = WORD;
inline constexpr CtPortNumber kFirstUserPort = 1;
inline constexpr CtPortNumber kLastUserPort = 32;

enum ReaderLine : int {
    eReaderLineKb = 0,
    eReaderLineLpt = 1,
    eReaderLineUsb = 2,
    eReaderLineSer = 3,
    eReaderLineBox = 4,
    eReaderLineNone = 5,
};

// The model class of a reader; the same numbers travel as READER_PT_ID.
enum ReaderModelClass : int {
    eModelDefault = 0,    // never produced by the classifier
    eModelPinPad = 1,     // "pinpad"
    eModelVinta = 2,      // "vinta", or "vinta biometric"
    eModelBox = 3,        // "Palvio"
    eModelClass1 = 4,     // "basic"
    eModelTpxPinPad = 5,  // "pinpad (a)"
    eModelTrxFamily = 6,  // "vinta (a)"
    eModelOther = 7,      // only for an empty identification text
    eModelAbsent = 8,     // no such reader; as an argument: look the class up
};
