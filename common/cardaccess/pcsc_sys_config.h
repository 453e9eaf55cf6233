// The records the control-request client fills from the PC/SC service's SYS_CONFIG answers: the
// service's configuration (GET_SYS_CONFIG) and one process of the smart-card process list
// (GET_WINSCARD_PROCESS_LIST). Plain records; CPcScReaderMgr fills them.
#pragma once

#include <string>

#include "common/data/su_version.h"
#include "platform/base/win_types.h"

struct CPcScSysConfig {
    LONG m_nDimDesktop = 0;
    std::string m_strLangId;
    LONG m_nKeyEvent = 0;
    LONG m_nOptBlind = 0;
    LONG m_nFlagVinta = 0;
    LONG m_nOptTcos = 0;
    LONG m_nOptCtxReaderNames = 0;
    LONG m_nOptNoProcessList = 0;
    LONG m_nOptMapAtr = 0;
    LONG m_nWtsComPort = 0;
    LONG m_nWtsComPortActive = 0;
    LONG m_nSupportPcSc = 0;
    LONG m_nWinEnableScPnp = 0;
    std::string m_strClientOs;
    std::string m_strClientName;
    CSuVersion m_clientSuVersion;
};

struct CPcScProcessEntry {
    std::string m_strExe;
    DWORD m_nPid = 0;
};
