// CPcScReaderObj: one reader of the PC/SC service's reader list as the control-request client
// reads it from a READER element of the GET_CONNECTED_READERS answer, with its class-2 and
// class-6 module records and platform data. A record filled by CPcScReaderMgr; it sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/cardaccess/kv_module_info.h"
#include "common/cardaccess/reader_ids.h"
#include "common/data/mem_block.h"
#include "common/data/su_version.h"
#include "platform/base/win_types.h"

class CXmlFile;

// A module of a vinta (class 2) reader, one MODULE element.
struct CPcScModuleObj {
    int m_nIndex = 0;  // the element's ID attribute
    std::string m_strName;
    std::string m_strDate;
    std::string m_strTime;
    std::string m_strBank;
    BYTE m_nState = 0;
    BYTE m_nVersion0 = 0;
    BYTE m_nVersion1 = 0;
    DWORD m_nRamStart = 0;
    DWORD m_nRamStop = 0;
    DWORD m_nHwConfig = 0;
    DWORD m_nScrollValid = 0;
    BYTE m_scroll[4] = {0, 0, 0, 0};
    LONG m_nId = 0;
    LONG m_nType = 3;
};

// The platform data of a TRX-platform (class 6) reader.
struct CPcScReaderTrxInfo {
    BOOL m_bPresent = FALSE;
    std::string m_strProductDate;
    std::string m_strProductTime;
    std::string m_strTestDate;
    std::string m_strTestTime;
    std::string m_strCommissionDate;
    std::string m_strCommissionTime;
    std::string m_strHwStr;
    std::string m_strProductStr;
    CMemBlock m_modStoreInfo;
    BOOL m_bSecoderInfo = FALSE;
    LONG m_nSecoderFmodId = -1;
    BYTE m_nSecoderFmodVer = 0;
    BYTE m_nSecoderFmodRev = 0;
};

class CPcScReaderObj {
public:
    static constexpr DWORD kBacklightBit = 0x40000;
    static constexpr DWORD kLowModuleIdLimit = 0x1000000;

    CPcScReaderObj() = default;
    virtual ~CPcScReaderObj() = default;

    // Read from the current element of `xml`, which must be a READER element entered with
    // IntoElem. ReadIdentity takes what decides whether the reader is kept (id, class, names,
    // byte values, connected); ReadDetails the rest.
    void ReadIdentity(CXmlFile& xml);
    void ReadDetails(CXmlFile& xml, BOOL dropLowModules);

    BOOL HasBacklight() const { return (static_cast<DWORD>(m_nHwMask) & kBacklightBit) != 0 ? TRUE : FALSE; }
    BOOL HasModule(DWORD moduleId) const;
    // For a class-6 reader: 1 when its local module store has no valid version or one that is not
    // 0.0.0.0. Raises CExceptionExt when the store cannot be read.
    BOOL IsModuleStoreCandidate() const;

    ReaderId m_nReaderId = eReaderTypeNone;
    LONG m_nModelClass = 0;
    LONG m_nCtapiPid = 0;
    LONG m_nCtapiTid = 0;
    std::string m_strCtapiApp;
    std::string m_strCardAtr;
    std::string m_strPcscDev;
    LONG m_nPcscSlot = 0;
    CMemBlock m_version;
    CMemBlock m_idRaw;
    CMemBlock m_hw;
    std::string m_strReaderName;
    std::string m_strReaderId;
    std::string m_strHwId;
    LONG m_nContrastSupported = 0;
    LONG m_nConnected = 0;
    CSuVersion m_firmwareVersion;
    CSuVersion m_driverVersion;
    std::int64_t m_timeStamps[3] = {0, 0, 0};  // CT-API, card-status and request workers
    std::string m_strSerialNumber;
    LONG m_nBuzzer = 0;
    LONG m_nDisplayTimeout = 0;
    LONG m_nHwMask = 0;
    std::vector<CPcScModuleObj> m_modules;                         // class 2
    std::vector<kv_ModuleInfo> m_trxModules;                       // class 6
    std::vector<std::pair<std::string, std::string>> m_pcscNames;  // (group, reader)
    CPcScReaderTrxInfo m_trxInfo;
    BOOL m_bTpxPresent = FALSE;
    LONG m_nTpxActiveModule = -1;

private:
    void ReadClass2Modules(CXmlFile& xml);
    void ReadClass6Modules(CXmlFile& xml, BOOL dropLowModules);
    void ReadTrxInfo(CXmlFile& xml);
    void ReadPcScNames(CXmlFile& xml);
};
