// TCOS card conversion: with the switch `Tcos` on, three home-banking card commands that a TCOS
// card does not understand (ENCRYPT KEY, the MAC read, PUT DATA) are replaced by short sequences of
// TCOS commands whose combined result answers the command that came in. The card is probed once per
// inserted card. What the sequences compute is the card's business; this layer only sends them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "rdrlink32/reader/ct_api_bcs.h"

class CCtApiTcos : public CCtApiBcs {
public:
    explicit CCtApiTcos(ReaderId readerId);

    void CardStatusChanged(int inserted) override;
    BOOL HandleIccRequest(CCtRequestObj& request) override;

    bool IsTcosCard(WORD ctn);
    bool HbciEncryptKey(CCtRequestObj& request);
    bool HbciMac(CCtRequestObj& request);
    bool HbciPutData(CCtRequestObj& request);

    DWORD GetTcosKind() const { return tcosKind_; }

private:
    // One request of the conversion straight to the reader; the answer and its status word.
    std::vector<BYTE> CardIo(WORD ctn, const char* name, BYTE dad, const std::vector<BYTE>& command,
                             WORD& status);
    // The incoming request's answer: complete as it stands, from the card (destination 2, source 0).
    void AnswerFromCard(CCtRequestObj& request, const std::vector<BYTE>& answer);

    std::atomic<DWORD> tcosKind_{2};
    DWORD tcosSwitch_ = 0;
};
