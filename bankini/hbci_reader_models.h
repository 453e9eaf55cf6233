// The four reader models that the banking ini tool registers as card terminals: section stem,
// the ReaderName value, the CT port and the reader whose existence the automatic choice checks.
// Fixed values only; the edits are CHbciIniFile.
#pragma once

#include <array>

#include "common/cardaccess/reader_ids.h"

struct HbciReaderModel {
    const char* stem;
    const char* readerName;
    CtPortNumber port;
    ReaderId reader;
};

// In the order every run handles them: keyboard, parallel port, USB, serial.
inline constexpr std::array<HbciReaderModel, 4> kHbciReaderModels = {{
    {"KAVIRA-KB", "Kavira Keyboard", 50, eReaderTypeKb},
    {"KAVIRA-LPT", "Kavira LPT", 51, eReaderTypeLpt},
    {"KAVIRA-USB", "Kavira USB", 52, eReaderTypeUsbFirst},
    {"KAVIRA-SER", "Kavira SER", 100, eReaderTypeSer},
}};

enum HbciModelIndex { eHbciKb = 0, eHbciLpt = 1, eHbciUsb = 2, eHbciSer = 3 };
