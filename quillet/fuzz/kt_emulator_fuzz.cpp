// Fuzz target for the emulated card terminal: the KT commands it takes (number and data, as the API's
// callers make them) and the reader's and card's answers it gets back through the PC/SC service, both
// from the input, with the display's answers too. The service, its shared info block and the display
// are played from the input in this process: the resource manager's calls the transport makes and
// the mapping of the block are defined here (the program's own definitions come before the
// libraries'). Every command ends with an answer or the API's own error, within a bounded number of
// reader exchanges, and no answer is larger than the room the terminal gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "platform/scard/winscard.h"
#include "quillet/base/byte_string.h"
#include "quillet/display/kt_display.h"
#include "quillet/emulator/kt_pcsc_pp_transport.h"
#include "quillet/kt/kt_command.h"
#include "quillet/pcsc/zka_info_block.h"
#include "sigtools/infokeeper/zka_info_block_name.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"

namespace {

fuzz_input::ByteScript gScript;
int gExchanges = 0;  // reader and card commands of the current input
std::uint8_t gBlock[C_ZkaInfoBlock::kUsedSize];
// What stands for the block's mapping; no handle of the platform's has this value.
HANDLE const kBlockMapping = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7EB10C));

LONG Result() {
    static const LONG kResults[] = {SCARD_E_NO_SMARTCARD, SCARD_W_REMOVED_CARD, SCARD_E_SHARING_VIOLATION,
                                    SCARD_E_NO_SERVICE, SCARD_E_TIMEOUT};
    const std::uint8_t pick = gScript.Byte();
    return pick == 0 ? SCARD_S_SUCCESS : kResults[(pick - 1) % std::size(kResults)];
}

// libwinscard's answer into a caller's buffer: SCARD_E_INSUFFICIENT_BUFFER when it does not fit.
LONG Fill(void* out, DWORD* length, std::size_t tail = 0) {
    return gScript.Answer(out, length, tail) ? SCARD_S_SUCCESS : SCARD_E_INSUFFICIENT_BUFFER;
}

// The display: each wait ends as the input says (OK when it says nothing), its number field too.
class ScriptedDisplay : public C_KTDisplay {
public:
    void SetText(const std::string&) override {}
    void SetOkText(const std::string&) override {}
    void EnableOk() override {}
    void DisableOk() override {}
    void EnableCancel() override {}
    void DisableCancel() override {}
    void ShowInput() override {}
    void HideInput() override {}
    int GetInputNumber() override { return gScript.Byte() % 4; }
    void StartTimer(unsigned) override {}
    void PrepareWait() override {}
    int WaitFor(unsigned) override { return gScript.Byte() % 4; }
    void FinishWait() override {}
    void Hide() override {}
};

}  // namespace

// The resource manager as the transport sees it: a direct connection to the one reader.
extern "C" {

LONG SCardEstablishContext(DWORD, const void*, const void*, SCARDCONTEXT* context) {
    *context = 1;
    return SCARD_S_SUCCESS;
}
LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
// A refused connection is tried again after a pause, so only one byte value refuses it.
LONG SCardConnectA(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* card, DWORD* protocol) {
    const LONG rc = gScript.Byte() == 0xEE ? SCARD_E_SHARING_VIOLATION : SCARD_S_SUCCESS;
    *card = rc == SCARD_S_SUCCESS ? 2 : 0;
    *protocol = 0;
    return rc;
}
LONG SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }
LONG SCardSetAttrib(SCARDHANDLE, DWORD, const BYTE*, DWORD) { return SCARD_S_SUCCESS; }
LONG SCardGetAttrib(SCARDHANDLE, DWORD, BYTE* value, DWORD* length) {
    const LONG rc = Result();
    return rc == SCARD_S_SUCCESS ? Fill(value, length) : rc;
}
LONG SCardStatusA(SCARDHANDLE, char*, DWORD*, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLength) {
    const LONG rc = Result();
    if (rc != SCARD_S_SUCCESS) return rc;
    *state = gScript.Byte() % 7;
    *protocol = gScript.Byte() % 3;
    return Fill(atr, atrLength);
}
// The pass-through's answer: [CT-API result][destination][source][answer with status word].
LONG SCardControl(SCARDHANDLE, DWORD, const void*, DWORD, void* out, DWORD outLength, DWORD* returned) {
    FUZZ_CHECK(++gExchanges < 10000);
    const LONG rc = Result();
    if (rc != SCARD_S_SUCCESS) return rc;
    *returned = outLength;
    return Fill(out, returned);
}

}  // extern "C"

// The keeper's info block of this user and reader; no application-protection code.
HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name) {
    if (std::string(name).find(kZkaCodeBlockBaseName) == std::string::npos) return kBlockMapping;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}
LPVOID MapViewOfFile(HANDLE mapping, DWORD, DWORD, DWORD, SIZE_T) {
    return mapping == kBlockMapping ? gBlock : nullptr;
}
BOOL UnmapViewOfFile(LPCVOID) { return TRUE; }
// The block is this user's own: the transport refuses one another user made first, and the platform
// would ask the system host about a handle that is not its own.
bool platform::MadeByAnotherUser(HANDLE, std::uint32_t& creator, bool) {
    creator = platform::CurrentUserId();
    return false;
}

// Input: per KT command its number, two length bytes (high first, at most the terminal's limit) and
// the data; the answers the transport and the display ask for come from the same bytes, in the
// order they are asked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        SetKtDisplayFactory([] { return std::make_unique<ScriptedDisplay>(); });
        return true;
    }();
    (void)once;
    gScript = {data, size};
    gExchanges = 0;
    std::memset(gBlock, 0, sizeof gBlock);
    // The reader's name decides whether its PIN pad is the keyboard's.
    C_KTPCSCPPTransport terminal(gScript.Byte() & 1 ? "VARNOX Kavira Keyboard 00" : "VARNOX Kavira pinpad USB 00");
    try {
        terminal.Open();
    } catch (const C_ZkaSigException&) {
        return 0;
    }
    for (int i = 0; i < 16 && gScript.size > 0; ++i) {
        ByteString command(1, static_cast<char>(gScript.Byte()));
        const std::size_t high = gScript.Byte();
        const std::size_t length = (high << 8 | gScript.Byte()) % (kKtMaxCommandData + 2);
        AppendBigEndian(command, length, 2);
        command += gScript.Text(length);
        try {
            const ByteString answer = terminal.TransmitKtCommand(command);
            // [result][two length bytes][data]: the length tells the data that follows.
            FUZZ_CHECK(answer.size() >= 3);
            FUZZ_CHECK(answer.size() <= 8194 + 3);
        } catch (const C_ZkaSigException& e) {
            FUZZ_CHECK(e.Result().code >= 1 && e.Result().code <= 6);
        }
    }
    terminal.Close();
    return 0;
}
