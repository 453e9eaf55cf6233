// What the transfer-file dialogs show alike: four bytes as upper-case hex pairs joined by colons, a
// time as UTC "%d.%m.%Y %H:%M:%S", and a report list's columns titled and sized from language keys.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "devcenter/shell/lang_text.h"
#include "platform/base/win_types.h"
#include "platform/ui/report_ctrl.h"

inline std::string HexPairs(const BYTE* bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

inline std::string UtcText(std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &utc);
    return text;
}

// Columns first to last: titled by "<namePrefix>n", as wide as the number in "<sizePrefix>n".
inline void InsertKeyedColumns(CReportCtrl& list, const std::string& namePrefix, const std::string& sizePrefix,
                               int first, int last) {
    for (int column = first; column <= last; ++column)
        list.InsertColumn(column - first, Text(namePrefix + std::to_string(column)), LVCFMT_LEFT,
                          std::atoi(Text(sizePrefix + std::to_string(column)).c_str()));
}
