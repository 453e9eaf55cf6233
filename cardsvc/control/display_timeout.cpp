// The display time-out's get, set and read through the reader escape with the reader-option code;
// a reader without reader information or without a back-light is never asked.
#include "cardsvc/control/display_timeout.h"

#include <cstdio>
#include <string>

#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_request_mgr.h"

namespace {

std::string Hex8(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

constexpr DWORD kReaderInfoSize = 756;
constexpr DWORD kBacklightBit = 0x40000;

}  // namespace

void CDisplayTimeout::Log(const std::string& text) const {
    if (m_pContext != nullptr) m_pContext->Log(text);
}

int CDisplayTimeout::Get(BOOL milliseconds) const {
    // Copied once, so the check for -1 and the value returned agree even if Read stores a new one
    // in between.
    const int timeout = m_nTimeout;
    if (timeout == -1) {
        Log("DTM: Get display-timeout (t= not available )");
        return -1;
    }
    Log("DTM: Get display-timeout (t=" + std::to_string(timeout / 1000) + " sec)");
    return milliseconds ? timeout : timeout / 1000;
}

// The result reflects the reader's status for the set alone; the stored value comes from the Read
// that follows, whether or not the set was accepted.
BOOL CDisplayTimeout::Set(DWORD value, BOOL milliseconds) {
    const DWORD seconds = milliseconds ? value / 1000 : value;
    Log("DTM: Set display-timeout (t=" + std::to_string(seconds) + " sec)");
    const BYTE input[] = {0x01, 0x00, 0x00, 0x01, kOptionDisplayTimeout, 0x00, static_cast<BYTE>(seconds)};
    CMemBlock output(64);
    // Stays in place when there is no context or request manager, so Set then returns FALSE.
    DWORD status = CPcScRequestMgr::kStatusInvalidDeviceRequest;
    if (m_pContext != nullptr && m_pContext->m_pRequestMgr)
        status = m_pContext->m_pRequestMgr->Vendor().ReaderEscape(kReaderOptions, CMemBlock(input, sizeof input), output);
    Log("DTM: ret=0x" + Hex8(status));
    Read();
    return status == 0;
}

int CDisplayTimeout::Read() {
    int timeout = -1;
    DWORD status = 0;
    if (m_pContext != nullptr && m_pContext->m_pRequestMgr) {
        const CMemBlock& info = m_pContext->m_readerInfo;
        // Checking the exact size first also makes the access to bytes 12 to 15 valid.
        if (info.GetLength() == kReaderInfoSize) {
            // Little-endian word: a byte 14 of 0x04 is shifted to 0x40000, the back-light bit.
            const DWORD features =
                static_cast<DWORD>(info[12]) | info[13] << 8 | info[14] << 16 | static_cast<DWORD>(info[15]) << 24;
            if ((features & kBacklightBit) == 0) {
                Log("DTM: HW unterst\xFCtzt kein Backlight");
            } else {
                // Same layout as in Set, with 0xFF in the place of the seconds to ask for the
                // current value.
                const BYTE input[] = {0x01, 0x00, 0x00, 0x01, kOptionDisplayTimeout, 0x00, 0xFF};
                CMemBlock output(64);
                status = m_pContext->m_pRequestMgr->Vendor().ReaderEscape(kReaderOptions,
                                                                         CMemBlock(input, sizeof input), output);
                // Expects four zero bytes, then the seconds: 00 00 00 00 1E gives 30 * 1000 =
                // 30000 ms. A shorter output or a non-zero lead byte leaves -1; the status is only
                // logged.
                if (output.GetLength() >= 5 && output[0] == 0 && output[1] == 0 && output[2] == 0 && output[3] == 0)
                    timeout = output[4] * 1000;
            }
        }
    }
    // Stored on every path, so a read that fails replaces an earlier value with -1.
    m_nTimeout = timeout;
    if (timeout == -1)
        Log("DTM: Read display-timeout (not supported)");
    else
        Log("DTM: Read display-timeout (ret=0x" + Hex8(status) + ", t=" + std::to_string(timeout / 1000) + " sec)");
    return timeout;
}
