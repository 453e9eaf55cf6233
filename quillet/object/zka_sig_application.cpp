// Opening and closing the signature application on the card, the information text, and the two small
// card queries (key information, protocol data).
#include <stdexcept>

#include "quillet/api/zka_sig_object_list.h"
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/kt/kt_command.h"
#include "quillet/object/init_answer.h"
#include "quillet/object/zka_sig.h"

// Opens the signature application and keeps what the terminal returns, so that later operations
// can work from it. INIT finds the object by CT handle, gives it a card handle, sends the KT
// command and copies the parsed answer into the object; the card data and KT card handle stored
// there are what certificate loading later draws on. FINI clears that state without sending
// anything to terminal or card. The two queries talk to the card through TRANSPARENTCMD after
// restoring SE1, and the information text also works without an object.
C_ZkaSigResult C_ZKASIG::INIT_SIGNATURE_APPLICATION(int ctHandle, int& cardHandle, ByteString& efId,
                                                    ByteString& efGdo, std::uint8_t& keyFlag) {
    // Captures by reference, so the enter line shows the values the caller passed in and the
    // leaving line the ones written since.
    const auto fields = [&] {
        return std::to_string(ctHandle) + " , " + std::to_string(cardHandle) + " , " + HexText(efId) + " , " +
               HexText(efGdo) + " , " + HexText(ByteOf(keyFlag));
    };
    try {
        ApiLog("C_ZKASIG INIT_SIGNATURE_APPLICATION - enter", fields());
        C_ZKASIG* object = nullptr;
        // Past handles count too: an application's handle outlives its FINI in the caller's hands.
        int largest = s_lastCardHandle;
        // Runs over the whole list, since the largest handle is wanted besides the match. With 3
        // given out last and objects holding 0 and 2, largest stays 3 and the next handle is 4.
        for (C_ZKASIG* o : ZkaSigObjectList::Instance().Objects()) {
            if (o == nullptr) continue;
            if (o->m_ctHandle == ctHandle) object = o;
            if (o->m_cardHandle > largest) largest = o->m_cardHandle;
        }
        if (object == nullptr) return zka_result::NoObject();
        // An object that already has a handle keeps it, so a repeated INIT returns the same
        // number.
        if (object->m_cardHandle == 0) object->m_cardHandle = s_lastCardHandle = largest + 1;
        if (!object->m_ktLayer) return zka_result::NoObject();
        const ByteString answer = object->KtCall(kKtInitSignatureApplication, {}, true);
        C_InitAnswer parsed;
        // Seeded with the present values because both fields are copied back below: what the
        // parser leaves untouched then stays as it was.
        parsed.cardData = object->m_cardData;
        parsed.keyFlag = object->m_keyFlag;
        const C_ZkaSigResult result = ParseInitAnswer(answer, parsed);
        // What was read stands, even when a later step failed.
        if (answer.size() >= 49) {
            // An answer of 48 bytes changes nothing in the object; from 49 on all nine fields are
            // replaced, whatever the result code says.
            object->m_ktCardHandle = parsed.ktCardHandle;
            object->m_efId = parsed.efId;
            object->m_efGdo = parsed.efGdo;
            object->m_signatureKeyLength = parsed.signatureKeyLength;
            object->m_authenticationKeyLength = parsed.authenticationKeyLength;
            object->m_decryptionKeyLength = parsed.decryptionKeyLength;
            object->m_csaPasswordLengthClass = parsed.csaPasswordLengthClass;
            object->m_cardData = parsed.cardData;
            object->m_keyFlag = parsed.keyFlag;
        }
        if (result.code != 0) return result;
        // The caller's variables are written on success alone; after an error they still hold what
        // was passed in.
        cardHandle = object->m_cardHandle;
        efId = object->m_efId;
        efGdo = object->m_efGdo;
        keyFlag = object->m_keyFlag;
        ApiLog("C_ZKASIG INIT_SIGNATURE_APPLICATION - leaving", fields());
        return {};
    } catch (const C_ZkaSigException& e) {
        return e.Result();
    } catch (...) {
        return zka_result::Unexpected();
    }
}

// The KT layer and CT handle stay, so INIT can open the application again; it then gets a new
// handle, because s_lastCardHandle is not reset.
C_ZkaSigResult C_ZKASIG::FINI_SIGNATURE_APPLICATION() {
    ApiLog("C_ZKASIG FINI_SIGNATURE_APPLICATION - enter", CardHandleText());
    m_ktCardHandle.clear();
    m_efId.clear();
    m_efGdo.clear();
    m_cardData.clear();
    m_signatureKeyLength = m_authenticationKeyLength = m_decryptionKeyLength = 0;
    m_csaPasswordLengthClass = 0;
    // From here GETZKASIGBYCARDHANDLE no longer finds the object, and the leaving line shows 0.
    m_cardHandle = 0;
    ApiLog("C_ZKASIG FINI_SIGNATURE_APPLICATION - leaving", CardHandleText());
    return {};
}

// Builds KEY=value lines ended by CR LF: five without an object, ten with one.
std::string C_ZKASIG::GETINFO(C_ZKASIG* object) {
    C_ZkaSigConfig& config = C_ZkaSigConfig::Instance();
    ApiLog("C_ZKASIG GETINFO - enter", object != nullptr ? "with Handle" : "no Handle");
    std::string text = "APISPECVERSION=1.9h\r\n";
    text += "QUILLETVERSION=" + std::string(kApiVersion) + "\r\n";
    text += "QUILLETVENDOR=Varnox\r\n";
    text += "APILOGFILE=" + config.ApiLogFile() + "\r\n";
    text += "APILOGLEVEL=" + std::to_string(config.ApiLogLevel()) + "\r\n";
    if (object != nullptr) {
        text += "KTVERSION=" + object->m_ktVersion + "\r\n";
        text += "KTVENDOR=" + object->m_ktVendor + "\r\n";
        text += "KTNAME=" + object->m_readerName + "\r\n";
        text += "KTLOGFILE=" + config.KtLogFile() + "\r\n";
        text += "KTLOGLEVEL=" + std::to_string(config.KtLogLevel()) + "\r\n";
    }
    ApiLog("C_ZKASIG GETINFO - leaving", "\"" + text + "\"");
    return text;
}

// The selectors go out unchecked as P1 and P2. If the card refuses them, the result is 5 with the
// command header and status word, and keyInfo is untouched.
C_ZkaSigResult C_ZKASIG::GET_KEY_INFO(std::uint8_t selector1, std::uint8_t selector2, ByteString& keyInfo) {
    return RunFrame("C_ZKASIG GET_KEY_INFO", FrameCatch::kVeryBad, [&]() -> C_ZkaSigResult {
        ApiLog("C_ZKASIG GET_KEY_IBFO - enter",
               CardHandleText() + " , " + std::to_string(selector1) + " , " + std::to_string(selector2));
        if (!m_ktLayer) return zka_result::NoObject();
        // SELECT by application name (P1 04) with no answer data wanted (P2 0C). It precedes the
        // restore so that SE1 is restored within this application.
        TRANSPARENTCMD(Bytes({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01}));
        SE1_RESTORE();
        keyInfo = TRANSPARENTCMD(Bytes({0xB0, 0xEE, selector1, selector2, 0x00}));
        ApiLog("C_ZKASIG GET_KEY_INFO  - leaving", CardHandleText() + " , " + HexText(keyInfo));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::GET_PROTDATA(ByteString& protData) {
    try {
        ApiLog("C_ZKASIG GET_PROTDATA - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        SE1_RESTORE();
        // GET DATA for the object DF 20; Le 00 asks for up to 256 bytes.
        protData = TRANSPARENTCMD(Bytes({0x00, 0xCA, 0xDF, 0x20, 0x00}));
        ApiLog("C_ZKASIG GET_PROTDATA - leaving", CardHandleText() + " , " + HexText(protData));
        return {};
    } catch (const C_ZkaSigException& e) {
        // Logs the error bytes alone, where RunFrame would log the text of the whole result.
        ApiLog("C_ZKASIG GET_PROTDATA - leaving bad", CardHandleText() + " , " + HexText(e.Result().errorBytes));
        return e.Result();
    } catch (const std::exception& e) {
        ApiLog("C_ZKASIG GET_PROTDATA - leaving very bad", CardHandleText() + " ," + e.what());
        return zka_result::Unexpected();
    } catch (...) {
        ApiLog("C_ZKASIG GET_PROTDATA - leaving very bad", CardHandleText() + kUnknownObject);
        return zka_result::Unexpected();
    }
}
