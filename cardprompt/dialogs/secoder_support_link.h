// The secoder notice's data ("-d" bytes from the service: platform code, reader type, the reader's
// response) and the support page address built from it. Every value in the query is percent-encoded,
// so nothing from the data or the settings can add parameters or leave the query.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

struct SecoderNoticeData {
    int platformCode = 255;
    int readerType = 255;
    // The response bytes as "90_00"; empty for two bytes of data or fewer.
    std::string responseText;
};

SecoderNoticeData ParseSecoderNoticeData(const std::vector<BYTE>& data);
// Letters, digits and "-._~" stay; every other byte becomes %XX.
std::string PercentEncode(const std::string& text);
// The support server's base address: HKLM `SupportServer` (scheme and host, set by the installer),
// else the maker's default.
std::string SupportServerBase();
// base + "/vrnx_support/secoder.php?lang_id=..&t=<reader type>&p=<platform code>&r=<response>".
std::string SecoderSupportAddress(const std::string& base, const std::string& languageId, const SecoderNoticeData& data);
