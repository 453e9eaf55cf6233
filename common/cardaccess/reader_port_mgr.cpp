#include "common/cardaccess/reader_port_mgr.h"

#include <cstdio>

#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_model_codes.h"

namespace {

bool Contains(std::string_view text, std::string_view code) {
    return text.find(code) != std::string_view::npos;
}

bool IsUsb(ReaderId id) { return id >= eReaderTypeUsbFirst && id <= eReaderTypeUsbLast; }
bool IsBox(ReaderId id) { return id >= eReaderTypeBoxFirst && id <= eReaderTypeBoxLast; }

std::string Format(const char* format, const std::string& text, int number) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, text.c_str(), number);
    return buffer;
}

// The decimal number at the start of `text` after leading blanks; -1 when there is none or it is
// too long to name anything.
int LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    int value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (digits >= 4) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return digits > 0 ? value : -1;
}

}  // namespace

CReaderPortMgr::CReaderPortMgr() { m_nSlots.fill(eReaderTypeNone); }

ReaderLine CReaderPortMgr::GetReaderLine(ReaderId id) {
    if (id == eReaderTypeKb) return eReaderLineKb;
    if (id == eReaderTypeLpt) return eReaderLineLpt;
    if (IsUsb(id)) return eReaderLineUsb;
    if (IsBox(id)) return eReaderLineBox;
    if (id == eReaderTypeSer) return eReaderLineSer;
    return eReaderLineNone;
}

WORD CReaderPortMgr::GetIndexInLine(ReaderId id) {
    if (IsUsb(id)) return static_cast<WORD>(id - 1);
    if (IsBox(id)) return static_cast<WORD>(id - 33);
    return 0;
}

CtPortNumber CReaderPortMgr::GetPortOfReader(ReaderId id) {
    switch (GetReaderLine(id)) {
        case eReaderLineKb:
            return 50;
        case eReaderLineLpt:
            return 51;
        case eReaderLineUsb:
            return static_cast<CtPortNumber>(GetIndexInLine(id) + 51);
        case eReaderLineSer:
            return 100;
        case eReaderLineBox:
            return static_cast<CtPortNumber>(GetIndexInLine(id) + 83);
        default:
            return 0;
    }
}

std::string CReaderPortMgr::GetLineName(int line) {
    switch (line) {
        case eReaderLineKb:
            return "KB";
        case eReaderLineLpt:
            return "LPT";
        case eReaderLineUsb:
            return "USB";
        case eReaderLineSer:
            return "SER";
        case eReaderLineBox:
            return "PALX";
        default:
            return "## Unknown ##";
    }
}

std::string CReaderPortMgr::GetLineIndexName(ReaderId id) {
    std::string name = GetLineName(GetReaderLine(id));
    WORD index = GetIndexInLine(id);
    return index == 0 ? name : Format("%s %02d", name, index);
}

ReaderId CReaderPortMgr::GetReaderOfFixedPort(CtPortNumber port) {
    if (port == 50) return eReaderTypeKb;
    if (port == 51) return eReaderTypeLpt;
    if (port >= 52 && port <= 99) return port - 50;
    if (port == 100) return eReaderTypeSer;
    return eReaderTypeNone;
}

ReaderId CReaderPortMgr::ParsePortText(std::string_view text) {
    if (text.empty()) return eReaderTypeNone;
    // A number or line name that names no reader leaves the port free: an out-of-range value
    // would otherwise reach every caller as a ReaderId no table knows.
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        int value = LeadingNumber(text);
        return value >= eReaderTypeKb && value <= eReaderTypeNone ? value : eReaderTypeNone;
    }
    if (text == "KB") return eReaderTypeKb;
    if (text == "LPT") return eReaderTypeLpt;
    if (auto at = text.find("USB"); at != std::string_view::npos) {
        int n = LeadingNumber(text.substr(at + 3));
        return n >= 1 && n <= 32 ? n + 1 : eReaderTypeNone;
    }
    if (auto at = text.find("PALX"); at != std::string_view::npos) {
        int n = LeadingNumber(text.substr(at + 4));
        return n >= 1 && n <= 16 ? n + 33 : eReaderTypeNone;
    }
    if (text == "SER") return eReaderTypeSer;
    return eReaderTypeNone;
}

ReaderId CReaderPortMgr::GetSlot(int port) const {
    return port >= kFirstUserPort && port <= kLastUserPort ? m_nSlots[port] : eReaderTypeNone;
}

ReaderModelClass CReaderPortMgr::ClassifyId(std::string_view idText) {
    using namespace reader_model_codes;
    if (idText.empty()) return eModelOther;
    ReaderModelClass start = Contains(idText, kTpxPlatform) ? eModelTpxPinPad
                             : Contains(idText, kPinPad)    ? eModelPinPad
                                                            : eModelOther;
    for (auto code : kTrxFamily)
        if (Contains(idText, code)) return eModelTrxFamily;
    if (Contains(idText, kVinta)) return eModelVinta;
    ReaderModelClass result = Contains(idText, kBoxModel) ? eModelBox
                              : Contains(idText, kClass1) ? eModelClass1
                                                          : start;
    // Every non-empty text that matches no code counts as the TRX family.
    return result == eModelOther ? eModelTrxFamily : result;
}

BOOL CReaderPortMgr::IsTpxOrClass1Id(std::string_view idText) {
    return Contains(idText, reader_model_codes::kTpxPlatform) || Contains(idText, reader_model_codes::kClass1)
               ? TRUE
               : FALSE;
}

std::string CReaderPortMgr::GetDefaultDisplayName(ReaderId id) {
    if (id == eReaderTypeKb) return Format("Kavira %s", GetLineIndexName(id), 0);
    if (IsBox(id)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "Kavira Palvio %02d", GetIndexInLine(id));
        return buffer;
    }
    return Format("Kavira pinpad/vinta %s", GetLineIndexName(id), 0);
}

bool CReaderPortMgr::MatchesPcScName(ReaderId id, std::string_view listedName) {
    if (id < eReaderTypeUsbFirst || id > eReaderTypeBoxLast) return false;
    std::string copy(listedName);
    for (size_t at = copy.find("Varnox"); at != std::string::npos; at = copy.find("Varnox", at + 6))
        copy.replace(at, 6, "VARNOX");
    if (copy.rfind("VARNOX", 0) != 0) return false;
    // The port suffix, then the index suffixes. The index is the reader's position in its line
    // (n and n - 1 for USB reader n), so every reader is found, not only the first.
    int port = GetPortOfReader(id);
    int n = GetIndexInLine(id);
    char suffixes[4][32];
    std::snprintf(suffixes[0], sizeof suffixes[0], "USB %02d", port);
    std::snprintf(suffixes[1], sizeof suffixes[1], "USB %d", n);
    std::snprintf(suffixes[2], sizeof suffixes[2], " %02d 00", n - 1);
    std::snprintf(suffixes[3], sizeof suffixes[3], " %02d", n - 1);
    for (const char* suffix : suffixes) {
        std::string_view s(suffix);
        if (copy.size() >= s.size() && copy.compare(copy.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
}

std::string CReaderPortMgr::GetPcScReaderName(ReaderId id) {
    if (id == eReaderTypeKb) return "VARNOX Kavira Tavo 50";
    if (id == eReaderTypeLpt) return "VARNOX Kavira pinpad/vinta LPT 51";
    if (id == eReaderTypeNone) return "eReaderTypeNone";
    if (id < eReaderTypeUsbFirst || id >= eReaderTypeSer) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "VARNOX Kavira PC/SC Port %02d", GetPortOfReader(id));
        return buffer;
    }
    CPcScSubSystem scard;
    std::vector<std::string> names;
    if (!scard.ListReaders(names)) return {};
    for (const auto& name : names)
        if (MatchesPcScName(id, name)) return name;
    return {};
}

ReaderId CReaderPortMgr::FindReaderByPcScName(const std::string& name) {
    // One list for the whole search; each reader's name is the first listed name that matches it.
    CPcScSubSystem scard;
    std::vector<std::string> names;
    bool listed = false;
    for (ReaderId id = eReaderTypeKb; id <= eReaderTypeSer; ++id) {
        std::string readerName;
        if (id >= eReaderTypeUsbFirst && id < eReaderTypeSer) {
            if (!listed) {
                if (!scard.ListReaders(names)) names.clear();
                listed = true;
            }
            for (const auto& listedName : names) {
                if (MatchesPcScName(id, listedName)) {
                    readerName = listedName;
                    break;
                }
            }
        } else {
            readerName = GetPcScReaderName(id);
        }
        if (!readerName.empty() && readerName == name) return id;
    }
    return eReaderTypeNone;
}
