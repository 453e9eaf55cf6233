// Answers of GET_ATTRIBUTE and SET_ATTRIBUTE for one reader.
#include "cardsvc/reader/pcsc_attributes.h"

#include <cstdio>

#include "cardsvc/base/hex_line.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_request_mgr.h"
#include "cardsvc/reader/reader_line.h"
#include "common/cardaccess/reader_port_mgr.h"

namespace {

// Answers the smart-card subsystem's requests to read or change a reader attribute. In both
// directions the attribute id is the little-endian DWORD at offset 8 of the request, and the
// answer starts with a status DWORD. GetAttribute collects the value in a separate block, lets the
// card state overrule the status, and appends the value only on success. SetAttribute chooses its
// action by request length and id together, after checking whether a CT-API client holds the card,
// and answers with the status alone. The reader context carries the state both use, such as the
// device-in-use value that one stores and the other returns.
DWORD ReadDword(const CMemBlock& block, DWORD at) {
    DWORD value = 0;
    // Starts with the highest byte, so 01 BA 07 00 gives 0x7BA01. The caller must have checked
    // that four bytes exist at this offset.
    for (int i = 3; i >= 0; --i) value = value << 8 | block[at + static_cast<DWORD>(i)];
    return value;
}

// Zero-padded, upper-case form for the log lines: 0x7BA01 becomes 0007BA01.
std::string Hex8(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

struct Named {
    DWORD id;
    const char* name;
};

// Ids that are refused but known by name. The table serves the log only: an id missing here gets
// the same status, with a warning in place of its name.
constexpr Named kRefused[] = {
    {0x50142, "SCARD_ATTR_USER_AUTH_INPUT_DEVICE"}, {0x7A000, "SCARD_ATTR_ESC_RESET"},
    {0x7A003, "SCARD_ATTR_ESC_CANCEL"},             {0x7A005, "SCARD_ATTR_ESC_AUTHREQUEST"},
    {0x7A007, "SCARD_ATTR_MAXINPUT"},               {0x8020C, "SCARD_ATTR_EXTENDED_BWT"},
    {0x90302, "SCARD_ATTR_CURRENT_IO_STATE"},       {0x7FFF0003, "SCARD_ATTR_DEVICE_FRIENDLY_NAME_A"},
    {0x7FFF0004, "SCARD_ATTR_DEVICE_SYSTEM_NAME_A"}, {0x7FFF0005, "SCARD_ATTR_DEVICE_FRIENDLY_NAME_W"},
    {0x7FFF0006, "SCARD_ATTR_DEVICE_SYSTEM_NAME_W"}, {0x7FFF0007, "SCARD_ATTR_SUPRESS_T1_IFS_REQUEST"},
};

}  // namespace

void CPcScAttributes::GetAttribute(CPcScReaderContext& context, const CPcScRequestMgr& requests,
                                   const CMemBlock& request, CMemBlock& answer) {
    answer.SetLength(0);
    // A read request is exactly 12 bytes, the id being the last four. Any other length is answered
    // with the status alone, before the id is read.
    if (request.GetLength() != 12) {
        context.Log("RQMGR: #WARNUNG: Datenl\xE4nge in GET_ATTR ist falsch (" + std::to_string(request.GetLength()) +
                    " Byte)");
        answer.AppendDword(CPcScRequestMgr::kStatusNotSupported);
        return;
    }
    const DWORD id = ReadDword(request, 8);
    context.Log("RQMGR: ATTR Tag = " + std::to_string(id));
    CMemBlock value(256);
    DWORD status = 0;
    // Taken once, because the card-status worker may change the state meanwhile; the value and the
    // status override below then judge by the same state. SetCtStatus sets 1 for a removed card
    // and 3 for an inserted one.
    const DWORD state = context.m_nPcScCardState;
    // Set by the attributes that make sense only with a card in use; the checks after the switch
    // turn it into an error for states 1 and 3.
    bool card = false;
    const char* name = nullptr;
    auto fixed = [&](const char* hex) { value.AppendHex(hex); };
    const CPcScAtrValues& atr = requests.GetAtrValues();
    switch (id) {
        case 0x10100:
            name = "SCARD_ATTR_VENDOR_NAME";
            value.AppendText(context.m_sVendor.c_str());
            break;
        case 0x10101: {
            name = "SCARD_ATTR_VENDOR_IFD_TYPE";
            std::string model;
            context.m_pThread->GetReaderName(model);
            value.AppendText(model.c_str());
            break;
        }
        case 0x10102: {
            name = "SCARD_ATTR_VENDOR_IFD_VERSION";
            const BYTE* v = context.m_firmwareVersion.bytes;
            // The first version byte ends up highest: 1, 2, 3, 4 gives 0x01020304. The cast keeps
            // a first byte of 0x80 or more from being shifted into the sign bit of an int.
            value.AppendDword(static_cast<DWORD>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3]);
            break;
        }
        case 0x10103:
            name = "SCARD_ATTR_VENDOR_IFD_SERIAL_NO";
            // The length of the stored block tells which layout the reader delivered. The 756-byte
            // one holds the serial number as 11 consecutive bytes from offset 36.
            if (context.m_readerInfo.GetLength() == 756) {
                value.AppendBytes(context.m_readerInfo.GetData(36), 11);
            } else if (context.m_idBytes.GetLength() == 115) {
                // In the 115-byte layout the serial number occupies every second byte, so offsets
                // 93, 95 and so on to 111 give 10 bytes.
                for (DWORD i = 93; i <= 111; i += 2) value.AppendByte(context.m_idBytes[i]);
            } else {
                status = CPcScRequestMgr::kStatusNotSupported;
            }
            break;
        // The fixed values are written as the bytes of a DWORD, lowest first: 80 25 00 00 further
        // down is 0x2580, that is 9600, and FE 00 00 00 is 254.
        case 0x20110: name = "SCARD_ATTR_CHANNEL_ID"; fixed("00 00 F0 00"); break;
        case 0x30120: name = "SCARD_ATTR_PROTOCOL_TYPES"; fixed("03 00 01 00"); break;
        case 0x30121: name = "SCARD_ATTR_DEFAULT_CLK"; fixed("F3 0D 00 00"); break;
        case 0x30122: name = "SCARD_ATTR_MAX_CLK"; fixed("F3 0D 00 00"); break;
        case 0x30123: name = "SCARD_ATTR_DEFAULT_DATA_RATE"; fixed("80 25 00 00"); break;
        case 0x30124: name = "SCARD_ATTR_MAX_DATA_RATE"; fixed("80 25 00 00"); break;
        case 0x30125: name = "SCARD_ATTR_MAX_IFSD"; fixed("FE 00 00 00"); break;
        case 0x40131: name = "SCARD_ATTR_POWER_MGMT_SUPPORT"; fixed("00 00 00 00"); break;
        case 0x50140: name = "SCARD_ATTR_USER_TO_CARD_AUTH_DEVICE"; fixed("02 00 00 00"); break;
        case 0x60150: name = "SCARD_ATTR_CHARACTERISTICS"; fixed("00 00 00 00"); break;
        case 0x7BA01: name = "SCARD_ATTR_GET_ACTIVATION_ID"; value.AppendDword(context.m_nActivationId); break;
        case 0x80201:
            name = "SCARD_ATTR_CURRENT_PROTOCOL_TYPE";
            card = true;
            // The protocol counts only in state 6; in other states the value is 0, and states 1
            // and 3 are turned into an error below.
            value.AppendDword(state == 6 ? context.m_nActiveProtocol.load() : 0);
            break;
        case 0x80202: name = "SCARD_ATTR_CURRENT_CLK"; card = true; fixed("F3 0D 00 00"); break;
        case 0x80203: name = "SCARD_ATTR_CURRENT_F"; card = true; fixed("74 01 00 00"); break;
        case 0x80204: name = "SCARD_ATTR_CURRENT_D"; card = true; fixed("01 00 00 00"); break;
        case 0x80205: name = "SCARD_ATTR_CURRENT_N"; card = true; value.AppendDword(atr.n); break;
        case 0x80206: name = "SCARD_ATTR_CURRENT_W"; card = true; value.AppendDword(atr.wi); break;
        case 0x80207: name = "SCARD_ATTR_CURRENT_IFSC"; card = true; value.AppendDword(atr.ifsc); break;
        case 0x80208: name = "SCARD_ATTR_CURRENT_IFSD"; card = true; fixed("FE 00 00 00"); break;
        case 0x80209: name = "SCARD_ATTR_CURRENT_BWT"; card = true; value.AppendDword(atr.bwi); break;
        case 0x8020A: name = "SCARD_ATTR_CURRENT_CWT"; card = true; value.AppendDword(atr.cwi); break;
        case 0x8020B: name = "SCARD_ATTR_CURRENT_EBC_ENCODING"; card = true; value.AppendDword(0); break;
        // Presence and interface status are not marked as card attributes, since they must be
        // answerable without a card. State 1 gives presence 0. State 3, a card inserted but not
        // yet in use, gives presence 2 but interface status 0.
        case 0x90300: name = "SCARD_ATTR_ICC_PRESENCE"; value.AppendByte(state == 1 ? 0 : 2); break;
        case 0x90301:
            name = "SCARD_ATTR_ICC_INTERFACE_STATUS";
            value.AppendByte(state == 1 || state == 3 ? 0 : 1);
            break;
        case 0x90303: name = "SCARD_ATTR_ATR_STRING"; value.Append(context.m_atr); break;
        case 0x90304:
            name = "SCARD_ATTR_ICC_TYPE_PER_ATR";
            card = true;
            // Decided by the first ATR byte alone: 3B or 3F gives 1, anything else 2.
            value.AppendDword(context.m_atr[0] == 0x3B || context.m_atr[0] == 0x3F ? 1 : 2);
            break;
        case 0x7FFF0001:
            name = "SCARD_ATTR_DEVICE_UNIT";
            value.AppendDword(static_cast<DWORD>(context.m_pThread->GetReaderNumber()));
            break;
        case 0x7FFF0002: name = "SCARD_ATTR_DEVICE_IN_USE"; value.AppendDword(context.m_nDeviceInUse); break;
        default:
            // Searched only for a name to log; the status is the same whether or not one is found.
            for (const Named& refused : kRefused)
                if (refused.id == id) name = refused.name;
            if (name == nullptr) context.Log("RQMGR: Warnung - Unbehandelter ATTR Request");
            status = CPcScRequestMgr::kStatusNotSupported;
            value.SetLength(0);
            break;
    }
    if (name != nullptr) context.Log(std::string("RQMGR: ") + name);
    if (id == 0x80201)
        context.Log(state == 6 ? "RQMGR: SCARD_ATTR_CURRENT_PROTOCOL_TYPE: " + Hex8(context.m_nActiveProtocol)
                               : std::string("RQMGR: SCARD_ATTR_CURRENT_PROTOCOL_TYPE: 0"));
    // Runs after the switch so that the cases can fill in their values without looking at the
    // card. The status set here also keeps such a value out of the answer.
    if (card && state == 1) status = CPcScRequestMgr::kStatusNoMedia;
    if (card && state == 3) status = CPcScRequestMgr::kStatusInvalidDeviceState;
    answer.AppendDword(status);
    if (status == 0) answer.Append(value);
    context.Log("RQMGR: ATTR Data <" + HexLine(answer) + ">");
}

void CPcScAttributes::SetAttribute(CPcScReaderContext& context, const CMemBlock& request, CMemBlock& answer) {
    answer.SetLength(0);
    DWORD status = CPcScRequestMgr::kStatusNotSupported;
    const DWORD length = request.GetLength();
    // A request shorter than 12 bytes gets id 0, which matches no branch, so nothing is read past
    // its end and the status stays "not supported".
    const DWORD id = length >= 12 ? ReadDword(request, 8) : 0;
    // Repeats the length and id conditions of the activation and code branches below, and must
    // change along with them, or a request could reach the card while a client holds it. A
    // malformed request does not count and is refused as unsupported even during a hold.
    const bool onTheCard = (length == 12 && id == 0x7BA01) || (length > 16 && (id == 0x7BA02 || id == 0x7BA03));
    if (onTheCard && context.CtApiClientHolds()) {
        // The card's activation id and protection code are the CT-API client's while it holds the
        // reader (a code left with it would reset the client's card at its next command): for the
        // smart-card subsystem there is no card.
        context.Log("RQMGR: CTAPI Init aktiv -> Karte belegt (ATTR=0x" + Hex8(id) + ")");
        status = CPcScRequestMgr::kStatusNoMedia;
    } else if (length == 12) {
        if (id == 0x7BA00) {
            context.m_bSkipNextPowerDown = TRUE;
            context.Log("RQMGR: SCARD_ATTR_SKIP_NEXT_POWER_DOWN");
            status = 0;
        } else if (id == 0x7BA01) {
            // With this id GetAttribute returns the activation id; here the request carries no
            // value and asks for an increment.
            context.m_pCtApi->IncrementActivationId();
            context.Log("RQMGR: SCARD_ATTR_INC_ACTIVATION_ID");
            status = 0;
        } else {
            context.Log("RQMGR: Unknow ATTR=0x" + Hex8(id) + " (12 Byte)");
        }
    } else if (length == 16 && id == 0x7FFF0002) {
        // The 16 bytes are the 12 up to the end of the id plus one DWORD, the new value. It is
        // kept in the context for GetAttribute and passed to the port manager under this reader's
        // id.
        const DWORD value = ReadDword(request, 12);
        context.Log("RQMGR: SCARD_ATTR_DEVICE_IN_USE:  " + Hex8(value));
        context.m_nDeviceInUse = value;
        CReaderPortMgr::SetPcscConnected(context.m_nReaderId, value);
        status = 0;
    } else if (length > 16 && (id == 0x7BA02 || id == 0x7BA03)) {
        // The code starts right after the id. As the length must exceed 16, it has at least 5
        // bytes.
        const CMemBlock code = request.Mid(12);
        bool refused = false;
        if (id == 0x7BA02) {
            context.Log("RQMGR: SCARD_ATTR_SET_AUTH_CODE");
            context.m_pCtApi->SetAuthCode(code, CPcScCtApiDll::kReaderAttributeUser, &refused);
        } else {
            context.Log("RQMGR: SCARD_ATTR_VERIFY_AUTH_CODE");
            context.m_pCtApi->VerifyAuthCode(code, CPcScCtApiDll::kReaderAttributeUser, &refused);
        }
        // A code a user left through the service's objects is his: the attribute's set or verify
        // touched neither it nor the card, and its caller hears that it was refused, not that it was done.
        status = refused ? CPcScRequestMgr::kStatusAccessDenied : 0;
    } else if (length > 12) {
        // Also reached by known ids with an unfitting length: a set-code request of 16 bytes, so
        // with only 4 code bytes, ends here and stays unsupported.
        context.Log("RQMGR: Unknow ATTR=0x" + Hex8(id) + " (> 12 Byte)");
    }
    answer.AppendDword(status);
    context.Log("RQMGR: Exit (0x" + Hex8(status) + ")");
}
