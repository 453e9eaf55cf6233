/*
 * Converts three card commands into TCOS command sequences when the switch is on and the inserted
 * card identifies itself as TCOS. HandleIccRequest is the entry: it asks IsTcosCard, which probes
 * once and remembers the result in tcosKind_ until the next card change, and then picks the
 * conversion by INS. Each conversion sends its steps through CardIo and hands the combined result
 * to AnswerFromCard. A return of true means the request has been answered here; false leaves it
 * untouched to go to the card as it came.
 */
#include "rdrlink32/reader/ct_api_tcos.h"

#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

// 256 data bytes, the most a short command can return, plus the two status bytes.
constexpr WORD kTcosAnswerRoom = 258;

using Bytes = std::vector<BYTE>;

std::string Num(long value) { return std::to_string(value); }

std::string Hex(const Bytes& bytes) { return HexBytes(bytes.data(), static_cast<DWORD>(bytes.size())); }

// A status word fills the last four of the eight digits, so 0x9000 is logged as 9000.
std::string StatusText(WORD status) { return Hex8(status).substr(4); }

// Bytes [from, from + count) of `bytes`, as many as it has.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    // Answers can be shorter than expected or empty; without this check the start iterator would
    // lie beyond the end of the vector.
    if (from >= bytes.size()) return {};
    return Bytes(bytes.begin() + static_cast<long>(from),
                 bytes.begin() + static_cast<long>(std::min(bytes.size(), from + count)));
}

// `bytes` cut or padded with zeros to exactly `length`: a command's data always matches its Lc.
Bytes Exactly(Bytes bytes, std::size_t length) {
    bytes.resize(length, 0);
    return bytes;
}

Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

CCtApiTcos::CCtApiTcos(ReaderId readerId) : CCtApiBcs(readerId) {
    // Read once per reader object, so a changed registry value takes effect with the next object.
    // A missing value means no conversion.
    tcosSwitch_ =
        registry_values::GetDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey, "Tcos", 0);
}

void CCtApiTcos::CardStatusChanged(int inserted) {
    Log("TCOS: Card Status Changed - Status now: " + Num(inserted));
    // 2 means not yet probed. It is set on removal as well as insertion, and before the base class
    // passes the change on, so whatever that call sets going already finds the old result gone.
    tcosKind_ = 2;
    CCtApiBcs::CardStatusChanged(inserted);
}

// Sends through TransmitRequest and not through HandleIccRequest, so the layer's own commands,
// several of which use INS B2, are not themselves converted.
Bytes CCtApiTcos::CardIo(WORD ctn, const char* name, BYTE dad, const Bytes& command, WORD& status) {
    Bytes answer(kTcosAnswerRoom);
    CCtRequestObj own(ctn, dad, command, answer);
    own.SetReader(this);
    TransmitRequest(own);
    // Cuts the buffer to what was received. After a failed transmission it becomes empty, so the
    // zeros it was created with are not taken for card data.
    answer.resize(own.GetResult() == CT_OK ? own.GetResponseLength() : 0);
    // The status is the last two bytes, high byte first: 90 00 gives 0x90 * 256 + 0 = 0x9000. With
    // fewer than two bytes it is 0xFFFF, which no caller can mistake for success.
    status = answer.size() >= 2 ? static_cast<WORD>(answer[answer.size() - 2] * 256 + answer.back()) : 0xFFFF;
    Log(std::string("TCOS Card IO <") + name + "># Sad:<" + Num(own.GetSad()) + "> Cmd: <" + Hex(command) +
        "> Rsp: <" + Hex(answer) + ">");
    return answer;
}

void CCtApiTcos::AnswerFromCard(CCtRequestObj& request, const Bytes& answer) {
    request.SetAnswer(answer.data(), static_cast<DWORD>(answer.size()));
    request.SetStatus(kStatusComplete);
    request.SetResult(CT_OK);
    request.SetDad(2);
    request.SetSad(0);
}

BOOL CCtApiTcos::HandleIccRequest(CCtRequestObj& request) {
    bool tcos = false;
    if (tcosSwitch_ != 0) {
        tcos = IsTcosCard(request.GetCtn());
        if (tcos) Log("TCOS JA");
        Log("");
    }
    if (!tcos) return FALSE;
    // The literal is split because a \x escape takes in every hex digit that follows; joined, the
    // f and e of the next word would become part of the character code.
    Log("Pr\xFC"
        "fe ob TCOS Befehl umgesetzt werden mu\xDF# INS: " +
        Hex8(request.GetIns()).substr(6));
    switch (request.GetIns()) {
        case 0x88:
            return HbciEncryptKey(request);
        case 0xB2:
            return HbciMac(request);
        case 0xDA:
            return HbciPutData(request);
        default:
            Log("TCOS: Keine Befehls-Umsetzung n\xF6tig!");
            return FALSE;
    }
}

// 0 stands for a TCOS card, 1 for another card and 2 for unknown. The probe resets the card and
// changes the selected file, so it runs for the first card command after a card change and later
// calls return the stored result.
bool CCtApiTcos::IsTcosCard(WORD ctn) {
    if (tcosKind_ != 2) return tcosKind_ == 0;
    Log("Teste ob TCOS Card:");
    const std::uint64_t start = platform::GetClock().SteadyMs();
    WORD status = 0;
    // Goes to destination 1, the terminal; the remaining probe commands go to the card at
    // destination 0.
    CardIo(ctn, "Reset", 1, {0x20, 0x11, 0x01, 0x01, 0x00}, status);
    CardIo(ctn, "Select MF", 0, {0x00, 0xA4, 0x00, 0x00, 0x00}, status);
    CardIo(ctn, "Select CardTypeID", 0, {0x00, 0xA4, 0x02, 0x00, 0x02, 0x11, 0x11, 0x00}, status);
    DWORD kind = 1;
    if (status == 0x9000) {
        Bytes id = CardIo(ctn, "ReadCardId", 0, {0x00, 0xB2, 0x01, 0x04, 0x00}, status);
        if (id.size() >= 4 && Bytes(id.begin(), id.begin() + 4) == Bytes{'T', 'C', 'O', 'S'}) kind = 0;
    }
    // The probe may have left file 11 11 selected. Selecting the master file again gives the
    // caller's command a defined starting point.
    CardIo(ctn, "SelectMf2", 0, {0x00, 0xA4, 0x00, 0x00, 0x00}, status);
    tcosKind_ = kind;
    Log(kind == 0 ? "Karte ist TCOS" : "Karte ist NICHT TCOS");
    Log("    Zeit f\xFC"
        "r check: " +
        Num(static_cast<long>(platform::GetClock().SteadyMs() - start)) + " (ms)");
    return kind == 0;
}

bool CCtApiTcos::HbciEncryptKey(CCtRequestObj& request) {
    // The eight data bytes of the incoming command: a shorter command is not converted.
    if (request.GetCommandLength() < 13) {
        Log("TCOS: HbciEncryptKey - Befehl zu kurz, keine Umsetzung");
        return false;
    }
    Log("TCOS: HbciEncryptKey - Start");
    const WORD ctn = request.GetCtn();
    WORD status = 0;
    // MSE sets up the security environment that the following PSO works in, so the two must stay
    // in this order.
    CardIo(ctn, "MSE", 0, {0x00, 0x22, 0xC1, 0xB8, 0x06, 0x80, 0x01, 0x0C, 0x83, 0x01, 0x81}, status);
    Log(" - MSE # Status:" + StatusText(status));
    const BYTE* command = request.GetCommand();
    Bytes pso = Concat({0x00, 0x2A, 0x84, 0x80, 0x08}, Bytes(command + 5, command + 13));
    // The expected answer length: eight bytes, followed by the status word.
    pso.push_back(0x08);
    Bytes answer = CardIo(ctn, "PSO", 0, pso, status);
    Log(" - PSO # Status:" + StatusText(status));
    AnswerFromCard(request, answer);
    Log("TCOS: HbciEncryptKey - Stop");
    return true;
}

bool CCtApiTcos::HbciMac(CCtRequestObj& request) {
    Log("TCOS: HBCIMac - Start");
    // INS B2 also serves ordinary record reads; with any other P2 they go to the card unchanged.
    if (request.GetP2() != 0xDC) {
        Log("TCOS: HBCIMac mu\xDF NICHT umgesetzt werden....");
        Log("TCOS: HBCIMac - Stop");
        return false;
    }
    const WORD ctn = request.GetCtn();
    WORD status = 0;
    Bytes r = CardIo(ctn, "EfMac2 Read (1)", 0, {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x18, 0x00}, status);
    Log(" - EF_MAC2 Select# Status:" + StatusText(status));
    Bytes g = CardIo(ctn, "EfMac2 Read (2)", 0, {0x00, 0xB2, 0x00, 0x00, 0x08}, status);
    Log(" - EF_MAC2 Read(1)# Status:" + StatusText(status));
    r = CardIo(ctn, "EfMac2 Read (3)", 0, {0x00, 0xB2, 0x01, 0xDC, 0x0C}, status);
    Log(" - EF_MAC2 Read(3)# Status:" + StatusText(status));
    // The 12 record bytes are kept for the final answer here because r is cut and reused below.
    Bytes m = Slice(r, 0, 12);
    Log("TCOS: MacOutput:<" + Hex(m) + ">");
    Log("Berechnung Response Block: ");
    Log("  - Block1_2    : " + Hex(g));
    Log("  - RSP         : " + Hex(r));
    Bytes v = Slice(r, 8, 4);
    Log("  - Block3 (MOD1):" + Hex(v));
    // The last four record bytes become a full block by zero padding: 09 0A 0B 0C turns into 09 0A
    // 0B 0C 00 00 00 00.
    v = Exactly(v, 8);
    Log("  - Block3 (MOD2):" + Hex(v));
    r = Slice(r, 0, 8);
    // Drops the status word of the first read and appends the first eight bytes of the second,
    // giving the 16 bytes that the PSO's length byte 10 announces. The size test keeps the
    // subtraction from wrapping on an empty answer.
    g = Concat(Slice(g, 0, g.size() >= 2 ? g.size() - 2 : 0), r);
    Log("  - Block1_2+=RSP:" + Hex(g));
    CardIo(ctn, "EfMac2 Calc (1)", 0,
           {0x00, 0x22, 0xC1, 0xB8, 0x08, 0x80, 0x01, 0x09, 0x83, 0x01, 0x82, 0x85, 0x00}, status);
    Log(" - EF_MAC2 Calc(4)# Status:" + StatusText(status));
    Bytes psoCommand = {0x00, 0x2A, 0x84, 0x80, 0x10};
    Log("  - PSOCMD   :" + Hex(psoCommand));
    psoCommand = Concat(psoCommand, Exactly(g, 16));
    Log("  - PSOCMD-1 :" + Hex(psoCommand));
    psoCommand.push_back(0x30);
    Log("  - PSOCMD-2 :" + Hex(psoCommand));
    r = CardIo(ctn, "PSO", 0, psoCommand, status);
    Log(" - PSO # Status:" + StatusText(status));
    Bytes t = Exactly(Slice(r, 8, 8), 8);
    Log("  - TempBuf(ORG):" + Hex(t));
    // Mixes the second block of the PSO answer with the padded third block. Both were brought to
    // eight bytes, so v[i] stays in range. For example, 10 20 30 40 XOR 09 0A 0B 0C gives 19 2A 3B
    // 4C, and the other four bytes stay as they are.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] ^= v[i];
    Log("  - TempBuf(XOR):" + Hex(t));
    CardIo(ctn, "MSE", 0, {0x00, 0x22, 0xC1, 0xB8, 0x08, 0x80, 0x01, 0x0D, 0x83, 0x01, 0x80, 0x85, 0x00},
           status);
    Log(" - MSE # Status:" + StatusText(status));
    Bytes last = {0x00, 0x2A, 0x84, 0x80, 0x08};
    Log("  - PSO (1):" + Hex(last));
    last = Concat(last, t);
    Log("  - PSO+=TempBuf :" + Hex(last));
    last.push_back(0x08);
    Log("  - PSO+=0x08 :" + Hex(last));
    r = CardIo(ctn, "PSO", 0, last, status);
    Log(" - PSO # Status:" + StatusText(status));
    // Ten bytes are an eight-byte result plus its status word, and the answer becomes 12 + 10 = 22
    // bytes. Any other length, such as a bare error status, is returned without the record bytes.
    if (r.size() == 10) {
        Log("TCOS: Erstelle nun MAC Ausgabe");
        m = Concat(m, r);
        Log("TCOS: MAC Ausgabe:" + Hex(m));
        AnswerFromCard(request, m);
    } else {
        AnswerFromCard(request, r);
    }
    Log("TCOS: HBCIMac - Stop");
    return true;
}

bool CCtApiTcos::HbciPutData(CCtRequestObj& request) {
    Log("TCOS: HBCI Put Data - Start");
    const Bytes selectMac2 = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x18, 0x00};
    Log("TCOS - CmdEfMac2: " + Hex(selectMac2));
    const WORD ctn = request.GetCtn();
    WORD status = 0;
    CardIo(ctn, "EfMac2", 0, selectMac2, status);
    Log(" - EfMac2# Status:" + StatusText(status));
    const BYTE* command = request.GetCommand();
    const WORD length = request.GetCommandLength();
    // Keeps the length byte and the data, dropping the four header bytes, so 80 DA 01 00 04 11 22
    // 33 44 is sent on as 00 DC 00 00 04 11 22 33 44.
    Bytes original = length > 4 ? Bytes(command + 4, command + length) : Bytes();
    Bytes update = Concat({0x00, 0xDC, 0x00, 0x00}, original);
    Log(" - UpdateRecord# OrgUpdDataCmd: " + Hex(original));
    Log(" - UpdateRecord# TcosUpdDataCmd:" + Hex(update));
    CardIo(ctn, "UpdateRecord", 0, update, status);
    Log(" - UpdateRecord# Status:" + StatusText(status));
    // The answer to this SELECT is what the caller receives for its PUT DATA.
    Bytes answer = CardIo(ctn, "SelectMac", 0, {0x00, 0xA4, 0x02, 0x00, 0x02, 0x03, 0x02, 0x00}, status);
    Log(" - SelectMac# Status:" + StatusText(status));
    AnswerFromCard(request, answer);
    Log("TCOS: HBCI Put Data - Stop");
    return true;
}
