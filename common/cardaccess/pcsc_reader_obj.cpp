/*
 * Fills a reader record from one READER element in two passes and answers two questions from it.
 * The first pass stores the model class and the second branches on it, so ReadIdentity has to run
 * before ReadDetails on the same element. Class 2 modules end up in m_modules, class 6 modules in
 * m_trxModules. All methods share the position inside the one CXmlFile, so whoever enters a nested
 * element with IntoElem leaves it with OutOfElem before the next read.
 */
#include "common/cardaccess/pcsc_reader_obj.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/data/hex_text.h"
#include "common/data/xml_file.h"

namespace {

// Values of m_nModelClass, taken from READER_PT_ID. ReadDetails reads no platform data and no
// modules for any other value.
constexpr LONG kModelTpxPinPad = 5;
constexpr LONG kModelVinta = 2;
constexpr LONG kModelTrxFamily = 6;
// No byte field of a reader's answer is longer; a run item naming more is cut here, so a few bytes
// of answer cannot expand into megabytes.
constexpr DWORD kMaxAnswerBytes = 4096;

// Searches from the first child, whatever was looked up before. On success the found child is the
// current one, so callers can go straight on with IntoElem.
bool HasChild(CXmlFile& xml, const char* name) {
    xml.ResetChildPos();
    return xml.FindChildElem(name);
}

// Keeps the low 8 bits only: 258 gives 2 and -1 gives 255.
BYTE ChildByte(CXmlFile& xml, const char* name) { return static_cast<BYTE>(xml.GetChildInt(name) & 0xFF); }

// An unsigned 32-bit field: decimal with an optional sign (the service writes "%d", so values
// from 2^31 up arrive negative) or, with a leading "0x", hexadecimal (the service writes the RAM
// addresses of vinta modules so). Out-of-range values wrap to 32 bits; no digits give 0.
DWORD ChildDword(CXmlFile& xml, const char* name) {
    std::string text = xml.GetChildText(name);
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return 0;
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
        DWORD value = 0;
        // Stops at the first character that is no hex digit. Each step shifts within 32 bits, so
        // with more than eight digits the leading ones drop out: "0x123456789" gives 0x23456789.
        for (i += 2; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i)
            value = (value << 4) | static_cast<DWORD>(HexDigitValue(text[i]));
        return value;
    }
    bool negative = false;
    // The index moves past a sign of either kind, but only a minus sets the flag.
    if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
    std::uint64_t value = 0;
    // Clamping after each digit keeps the 64-bit product from overflowing, however long the text
    // is: "4294967296" stays at 0xFFFFFFFF.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(text[i] - '0'), 0xFFFFFFFFull);
    // The 64-bit negation is cut to its low 32 bits, which restores the unsigned value: "-1" gives
    // 0xFFFFFFFF and "-2147483648" gives 0x80000000.
    return static_cast<DWORD>(negative ? 0 - value : value);
}

// Decodes a child's hex text into an emptied block. A caller whose target is smaller than the
// general limit passes its own maxBytes.
void ChildBytes(CXmlFile& xml, const char* name, CMemBlock& bytes, DWORD maxBytes = kMaxAnswerBytes) {
    bytes.SetLength(0);
    bytes.SetHexString(xml.GetChildText(name), maxBytes);
}

// A text into a fixed zero-terminated field; a longer text is cut, never written past the field.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    // One byte is kept back for the terminator: "abcde" into a field of 4 becomes "abc" and a
    // zero. The fill below therefore writes at least one zero and leaves no old bytes behind.
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

}  // namespace

void CPcScReaderObj::ReadIdentity(CXmlFile& xml) {
    m_nReaderId = xml.GetChildInt("READER_TYPE");
    // Steers the branches of ReadDetails and the class test in IsModuleStoreCandidate.
    m_nModelClass = xml.GetChildInt("READER_PT_ID");
    m_strReaderName = xml.GetChildText("READER_NAME");
    m_strReaderId = xml.GetChildText("READER_ID");
    ChildBytes(xml, "READER_VERSION", m_version);
    ChildBytes(xml, "READER_ID_RAW", m_idRaw);
    ChildBytes(xml, "READER_HW", m_hw);
    m_strHwId = xml.GetChildText("READER_HW_ID");
    m_nContrastSupported = xml.GetChildInt("DISPLAY_CONTRAST_SUPPORTED");
    m_nConnected = xml.GetChildInt("CONNECTED");
}

// Expects m_nModelClass to be set already; with its default of 0 only the common fields are read.
// dropLowModules matters for class 6 alone.
void CPcScReaderObj::ReadDetails(CXmlFile& xml, BOOL dropLowModules) {
    m_strCardAtr = xml.GetChildText("CARD_ATR");
    m_strPcscDev = xml.GetChildText("PCSC_DEV");
    m_nPcscSlot = xml.GetChildInt("PCSC_SLOT");
    m_nCtapiPid = xml.GetChildInt("CTAPI_PID");
    m_nCtapiTid = xml.GetChildInt("CTAPI_TID");
    m_strCtapiApp = xml.GetChildText("CTAPI_APP");
    m_firmwareVersion.Parse(xml.GetChildText("VERSION_FIRMWARE"));
    m_driverVersion.Parse(xml.GetChildText("VERSION_DRIVER"));
    m_timeStamps[0] = xml.GetChildInt("TIMESTAMP_CTAPI_MGR");
    m_timeStamps[1] = xml.GetChildInt("TIMESTAMP_CARD_MGR");
    m_timeStamps[2] = xml.GetChildInt("TIMESTAMP_REQUEST_MGR");
    m_nBuzzer = xml.GetChildInt("BUZZER");
    m_nDisplayTimeout = xml.GetChildInt("DISPLAY_TIMEOUT");
    ReadPcScNames(xml);

    // The two platforms deliver the serial number under different element names; for other classes
    // m_strSerialNumber is not touched.
    if (m_nModelClass == kModelTrxFamily) {
        ReadTrxInfo(xml);
        m_strSerialNumber = xml.GetChildText("TRX_SERNUM");
        m_nHwMask = xml.GetChildInt("TRX_HW_MASK");
    } else if (m_nModelClass == kModelTpxPinPad) {
        m_bTpxPresent = TRUE;
        // The service reports the platform data only when it has them: unknown stays -1.
        if (HasChild(xml, "TPX_ACTIVE_MOD")) m_nTpxActiveModule = xml.GetChildInt("TPX_ACTIVE_MOD");
        m_strSerialNumber = xml.GetChildText("TPX_SERNUM");
    }

    // MODULE elements of the two classes carry different fields, hence one method and one vector
    // for each.
    if (m_nModelClass == kModelVinta)
        ReadClass2Modules(xml);
    else if (m_nModelClass == kModelTrxFamily)
        ReadClass6Modules(xml, dropLowModules);
}

void CPcScReaderObj::ReadPcScNames(CXmlFile& xml) {
    // Cleared ahead of the early return, so an element without PCSC_READERS leaves an empty list
    // and not the former one.
    m_pcscNames.clear();
    if (!HasChild(xml, "PCSC_READERS")) return;
    xml.IntoElem();
    // Each call goes on from the last match. Calling HasChild at this level inside the loop would
    // reset the position and find the first entry again.
    while (xml.FindChildElem("PCSC_READER"))
        m_pcscNames.emplace_back(xml.GetChildAttrib("GROUP"), xml.GetChildAttrib("READER"));
    xml.OutOfElem();
}

void CPcScReaderObj::ReadTrxInfo(CXmlFile& xml) {
    CPcScReaderTrxInfo& trx = m_trxInfo;
    // Set for each class 6 reader, even when the single fields below are missing from the answer.
    trx.m_bPresent = TRUE;
    trx.m_strProductDate = xml.GetChildText("TRX_PRODUCT_DATE");
    trx.m_strProductTime = xml.GetChildText("TRX_PRODUCT_TIME");
    trx.m_strTestDate = xml.GetChildText("TRX_TEST_DATE");
    trx.m_strTestTime = xml.GetChildText("TRX_TEST_TIME");
    trx.m_strCommissionDate = xml.GetChildText("TRX_COMMISSION_DATE");
    trx.m_strCommissionTime = xml.GetChildText("TRX_COMMISSION_TIME");
    trx.m_strHwStr = xml.GetChildText("TRX_HW_STR");
    trx.m_strProductStr = xml.GetChildText("TRX_PRODUCT_STR");
    ChildBytes(xml, "TRX_MOD_STORE_INFO", trx.m_modStoreInfo);
    // These fields sit one level deeper. Without the element m_bSecoderInfo is not set and the id
    // keeps its initial -1.
    if (HasChild(xml, "TRX_SECODER_INFO")) {
        xml.IntoElem();
        trx.m_bSecoderInfo = TRUE;
        trx.m_nSecoderFmodId = xml.GetChildInt("TRX_SECODER_FMOD_ID");
        trx.m_nSecoderFmodVer = ChildByte(xml, "TRX_SECODER_FMOD_VER");
        trx.m_nSecoderFmodRev = ChildByte(xml, "TRX_SECODER_FMOD_REV");
        xml.OutOfElem();
    }
}

void CPcScReaderObj::ReadClass2Modules(CXmlFile& xml) {
    m_modules.clear();
    if (!HasChild(xml, "MODULES")) return;
    xml.IntoElem();
    while (xml.FindChildElem("MODULE")) {
        CPcScModuleObj module;
        // The ID attribute belongs to the MODULE element itself, so it is read while that is still
        // the current child, before IntoElem moves the position inside.
        module.m_nIndex = DecimalTextToInt(xml.GetChildAttrib("ID"));
        xml.IntoElem();
        module.m_strName = xml.GetChildText("MOD_NAME");
        module.m_strDate = xml.GetChildText("MOD_DATE");
        module.m_strTime = xml.GetChildText("MOD_TIME");
        module.m_strBank = xml.GetChildText("MOD_BANK");
        module.m_nState = ChildByte(xml, "MOD_STATE");
        module.m_nVersion0 = ChildByte(xml, "MOD_VERSION_0");
        module.m_nVersion1 = ChildByte(xml, "MOD_VERSION_1");
        module.m_nRamStart = ChildDword(xml, "MOD_RAM_START");
        module.m_nRamStop = ChildDword(xml, "MOD_RAM_STOP");
        module.m_nHwConfig = ChildDword(xml, "MOD_HW_CONFIG");
        module.m_nScrollValid = ChildDword(xml, "MOD_SCROLL_VALID");
        const char* scroll[] = {"MOD_SCROLL_0", "MOD_SCROLL_1", "MOD_SCROLL_2", "MOD_SCROLL_3"};
        for (int i = 0; i < 4; ++i) module.m_scroll[i] = ChildByte(xml, scroll[i]);
        module.m_nId = xml.GetChildInt("MOD_ID");
        // A missing element must not overwrite the default type of 3, so its presence is tested
        // first.
        if (HasChild(xml, "MOD_TYPE")) module.m_nType = xml.GetChildInt("MOD_TYPE");
        xml.OutOfElem();
        m_modules.push_back(std::move(module));
    }
    xml.OutOfElem();
}

// Collects the class 6 modules. With dropLowModules set, those with an id below kLowModuleIdLimit
// are left out.
void CPcScReaderObj::ReadClass6Modules(CXmlFile& xml, BOOL dropLowModules) {
    m_trxModules.clear();
    if (!HasChild(xml, "MODULES")) return;
    xml.IntoElem();
    while (xml.FindChildElem("MODULE")) {
        xml.IntoElem();
        kv_ModuleInfo module;
        module.m_nObjSize = ChildDword(xml, "MOD_OBJ_SIZE");
        module.m_nContMask = ChildDword(xml, "MOD_CONT_MASK");
        module.m_nState = ChildDword(xml, "MOD_STATE");
        module.m_nId = ChildDword(xml, "MOD_ID");
        module.m_nVariant = ChildDword(xml, "MOD_VARIANT");
        module.m_nBaseAdr = ChildDword(xml, "MOD_BASE_ADR");
        module.m_nCodeSize = ChildDword(xml, "MOD_CODE_SIZE");
        module.m_nVersion = ChildDword(xml, "MOD_VERSION");
        module.m_nRevision = ChildDword(xml, "MOD_REVISION");
        module.m_nReqKernelVer = ChildDword(xml, "MOD_REQ_KERNEL_VER");
        module.m_nReqKernelRev = ChildDword(xml, "MOD_REQ_KERNEL_REV");
        module.m_nHeapSize = ChildDword(xml, "MOD_HEAP_SIZE");
        CMemBlock name;
        // The name arrives as hex text, not as plain characters. It is limited to the size of the
        // fixed array that it is copied to next.
        ChildBytes(xml, "MOD_NAME", name, kv_ModuleInfo::kNameBytes);
        name.CopyTo(module.m_name, kv_ModuleInfo::kNameBytes);
        CopyText(module.m_date, xml.GetChildText("MOD_DATE"));
        CopyText(module.m_time, xml.GetChildText("MOD_TIME"));
        // Has to come before the filter: the continue below would otherwise skip it, and the
        // search for the next MODULE would run inside this one.
        xml.OutOfElem();
        // The limit itself is kept: id 0xFFFFFF is dropped, 0x1000000 stays.
        if (dropLowModules && module.m_nId < kLowModuleIdLimit) continue;
        m_trxModules.push_back(module);
    }
    xml.OutOfElem();
}

// Looks at the class 6 list only. Modules of a class 2 reader, and those ReadClass6Modules
// dropped, are reported as not present.
BOOL CPcScReaderObj::HasModule(DWORD moduleId) const {
    return std::any_of(m_trxModules.begin(), m_trxModules.end(),
                       [moduleId](const kv_ModuleInfo& m) { return m.m_nId == moduleId; })
               ? TRUE
               : FALSE;
}

BOOL CPcScReaderObj::IsModuleStoreCandidate() const {
    // Other classes leave here, before the local store is touched.
    if (m_nModelClass != kModelTrxFamily) return FALSE;
    CModStoreVersionInfo info;
    // The store is picked by m_strHwId, so ReadIdentity must have filled it.
    ReadModStoreVersionInfo(info, GetLocalModStorePath(m_strHwId), TRUE);
    if (!info.m_version.m_nValid) return TRUE;
    return info.m_version.IsEqual(CSuVersion()) ? FALSE : TRUE;
}
