// The object itself: construction for the configured reader, destruction, the list's lookups and the
// card-command primitive with the two security-environment routines most card operations use.
#include "quillet/object/zka_sig.h"

#include "quillet/api/zka_sig_object_list.h"
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/kt/kt_command.h"
#include "quillet/kt/kt_response.h"

int C_ZKASIG::s_lastCardHandle = 0;

std::mutex& ZkaSigApiLock() {
    // A local static is created on the first call, so the lock can already be used while other
    // static objects are being initialised.
    static std::mutex lock;
    return lock;
}

// The name is read and written: an empty one is replaced in the caller's string by the configured
// KT name. Any other name than that throws 1, 00 05 before the command layer is made.
C_ZKASIG::C_ZKASIG(std::string& readerName, int ctHandle) {
    C_ZkaSigConfig& config = C_ZkaSigConfig::Instance();
    ApiLog("C_ZKASIG CONSTRUCTOR - enter", readerName + " , " + std::to_string(ctHandle));
    const std::string ktName = config.KtName();
    if (!readerName.empty() && readerName != ktName) {
        ApiLog("C_ZKASIG CONSTRUCTOR - leaving bad", std::to_string(ctHandle));
        throw C_ZkaSigException(1, Bytes({0x00, 0x05}));
    }
    if (readerName.empty()) readerName = ktName;
    m_readerName = readerName;
    m_ctHandle = ctHandle;
    m_ktVersion = config.KtVersion();
    m_ktVendor = config.KtVendor();
    m_ktLayer = std::make_unique<C_KTCommandLayer>(m_readerName);
    ApiLog("C_ZKASIG CONSTRUCTOR - leaving", std::to_string(ctHandle));
}

C_ZKASIG::~C_ZKASIG() {
    ApiLog("C_ZKASIG DESTRUCTOR - enter", std::to_string(m_ctHandle));
    // Released by hand so that the layer is gone before the leaving line is logged; as a plain
    // member it would outlive this body.
    m_ktLayer.reset();
    ApiLog("C_ZKASIG DESTRUCTOR - leaving", std::to_string(m_ctHandle));
}

void C_ZKASIG::CLEAR() {
    C_ZkaSigLog::Instance().SetMask(0);
    ApiLog("C_ZKASIG CLEAR - enter", "");
    // Destroyed outside the list's lock: a destructor closes its reader.
    auto objects = ZkaSigObjectList::Instance().TakeAll();
    // Pointers that the two lookups below returned earlier are invalid from here on.
    objects.clear();
    s_lastCardHandle = 0;
    ApiLog("C_ZKASIG CLEAR - leaving", "");
}

// The caller borrows the pointer and must not use it after the object is destroyed.
C_ZKASIG* C_ZKASIG::GETZKASIGBYCARDHANDLE(int cardHandle) {
    ApiLog("C_ZKASIG GETZKASIGBYCARDHANDLE - enter", std::to_string(cardHandle));
    // 0 marks an object without an open application: it is never a valid card handle.
    C_ZKASIG* found = cardHandle == 0 ? nullptr : ZkaSigObjectList::Instance().First([cardHandle](const C_ZKASIG& o) {
        return o.m_cardHandle == cardHandle;
    });
    ApiLog("C_ZKASIG GETZKASIGBYCARDHANDLE - leaving", found ? "found" : "missed");
    return found;
}

C_ZKASIG* C_ZKASIG::GETZKASIGBYCTHANDLE(int ctHandle) {
    ApiLog("C_ZKASIG GETZKASIGBYCTHANDLE - enter", std::to_string(ctHandle));
    // Unlike the card handle, 0 gets no special treatment here and is looked up like any other
    // value.
    C_ZKASIG* found =
        ZkaSigObjectList::Instance().First([ctHandle](const C_ZKASIG& o) { return o.m_ctHandle == ctHandle; });
    ApiLog("C_ZKASIG GETZKASIGBYCTHANDLE - leaving", found ? "found" : "missed");
    return found;
}

// Sends one KT command and returns the answer's data; an answer with error bytes leaves by
// exception. outputRequired matters only for the all-zero error block: an answer without error
// bytes may return empty data even when it is set.
ByteString C_ZKASIG::KtCall(std::uint8_t number, const ByteString& data, bool outputRequired) {
    if (!m_ktLayer) throw C_ZkaSigException(zka_result::NoObject());
    // Counted before sending, so a command that fails counts too.
    ++m_commandsSent;
    C_KTResponse response;
    response.Parse(m_ktLayer->Command(number, data));
    if (response.Failed()) {
        C_ZkaSigResult result = response.GetResult();
        // The terminal's all-zero error block means success without output: not enough where output is needed.
        if (result.code == 0 && outputRequired) throw C_ZkaSigException(zka_result::Malformed());
        // The all-zero block also arrives here, with code 0, when no output is required; a handler
        // has to look at the code.
        throw C_ZkaSigException(std::move(result));
    }
    return response.Data();
}

// Sends a card APDU and returns the answer without its status word. Terminal errors keep the code
// from GetResult, while a refusal by the card is code 5. The secret flag changes only the log,
// which then shows the first five APDU bytes and lengths in place of the contents.
ByteString C_ZKASIG::TRANSPARENTCMD(const ByteString& apdu, bool secret) {
    ApiLog("C_ZKASIG TRANSPARENTCMD - enter",
           CardHandleText() + " , " + (secret ? HexText(apdu.substr(0, 5)) + " " + LengthText(apdu.substr(std::min<std::size_t>(5, apdu.size()))) : ApduText(apdu)));
    if (!m_ktLayer) throw C_ZkaSigException(zka_result::NoObject());
    ++m_commandsSent;
    C_KTResponse response;
    response.Parse(m_ktLayer->TRANSPARENTCMD(apdu));
    if (response.Failed()) {
        ApiLog("C_ZKASIG TRANSPARENTCMD - leaving bad", CardHandleText());
        C_ZkaSigResult result = response.GetResult();
        // A card answer always carries a status word: an all-zero error block without one is malformed.
        if (result.code == 0) throw C_ZkaSigException(zka_result::Malformed());
        throw C_ZkaSigException(std::move(result));
    }
    ByteString data = response.Data();
    // Takes the last two bytes off data: 01 02 90 00 leaves 01 02 to return and 90 00 to check.
    const ByteString status = CutTail(data, 2);
    // 62 82 is the card's warning that the file ended before the requested length, so the data
    // read up to there is still returned.
    if (status != Bytes({0x90, 0x00}) && status != Bytes({0x62, 0x82})) {
        // The first four APDU bytes, then the status, as in 00 22 F3 01 69 82.
        // TransparentWithCsaPassword relies on the status being the last two.
        const ByteString errorBytes = apdu.substr(0, 4) + status;
        ApiLog("C_ZKASIG TRANSPARENTCMD - leaving bad", CardHandleText() + " , " + HexText(errorBytes));
        throw C_ZkaSigException(5, errorBytes);
    }
    ApiLog("C_ZKASIG TRANSPARENTCMD - leaving",
           CardHandleText() + " , " + (secret ? LengthText(data) : HexText(data)) + " , " + HexText(status));
    return data;
}

void C_ZKASIG::SE1_RESTORE() {
    if (!m_environmentFlag) return;
    TRANSPARENTCMD(Bytes({0x00, 0x22, 0xF3, 0x01}));
    // Cleared only after the command has succeeded; if it throws, the flag stays set and the next
    // call tries again.
    m_environmentFlag = false;
}

void C_ZKASIG::SE2_RESTORE() {
    // Set first: a switch whose answer got lost still has the next operation restore environment 1.
    m_environmentFlag = true;
    TRANSPARENTCMD(Bytes({0x00, 0x22, 0xF3, 0x02}));
}

// Tries the command first and asks for the CSA password only when the card demands it, so a card
// that is already unlocked causes no extra verification.
ByteString C_ZKASIG::TransparentWithCsaPassword(const ByteString& apdu, bool secret) {
    try {
        return TRANSPARENTCMD(apdu, secret);
    } catch (const C_ZkaSigException& e) {
        // Only code 5 ends in a card status, so the code is tested along with the bytes. 69 82
        // means the security status is not satisfied; anything else goes on to the caller.
        if (e.Result().code != 5 || TailBytes(e.Result().errorBytes, 2) != Bytes({0x69, 0x82})) throw;
    }
    const C_ZkaSigResult verified = VERIFY_CSA_PASSWORD();
    // A failed verification replaces the card's 69 82 as the error reported, and the command is
    // not sent again.
    if (verified.code != 0) throw C_ZkaSigException(verified);
    // Outside the try block, so a second 69 82 reaches the caller instead of starting another
    // round.
    return TRANSPARENTCMD(apdu, secret);
}
