/* The baseline's reader: an IFD handler for a private pcscd whose one slot answers at once. A card is
 * always present with a fixed answer-to-reset; a card command comes back as itself followed by 90 00; a
 * control request comes back as itself. Nothing waits and nothing is kept but the slot's power state, so
 * a round trip through pcscd measures pcscd and its client library alone. */
#include <ifdhandler.h>
#include <reader.h>
#include <string.h>

/* TS 3B, T0 80 (TD1 follows, no historical bytes), TD1 80 (T=0, TD2 follows), TD2 01 (T=1), TCK. */
static const UCHAR kAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
static int powered;

static RESPONSECODE CopyOut(const UCHAR* data, DWORD size, PUCHAR out, PDWORD length) {
    if (*length < size) return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(out, data, size);
    *length = size;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    (void)Lun;
    (void)DeviceName;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    (void)Lun;
    (void)Channel;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    (void)Lun;
    powered = 0;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    (void)Lun;
    UCHAR one = 1;
    switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING:
        return CopyOut(kAtr, sizeof kAtr, Value, Length);
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return CopyOut(&one, 1, Value, Length);
    default:
        return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3) {
    (void)Lun;
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS
                                                                          : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    (void)Lun;
    switch (Action) {
    case IFD_POWER_UP:
    case IFD_RESET:
        powered = 1;
        return CopyOut(kAtr, sizeof kAtr, Atr, AtrLength);
    case IFD_POWER_DOWN:
        powered = 0;
        *AtrLength = 0;
        return IFD_SUCCESS;
    default:
        return IFD_NOT_SUPPORTED;
    }
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    (void)Lun;
    (void)SendPci;
    if (!powered) return IFD_COMMUNICATION_ERROR;
    if (*RxLength < TxLength + 2) return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(RxBuffer, TxBuffer, TxLength);
    RxBuffer[TxLength] = 0x90;
    RxBuffer[TxLength + 1] = 0x00;
    *RxLength = TxLength + 2;
    if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
    (void)Lun;
    (void)dwControlCode;
    *pdwBytesReturned = 0;
    if (RxLength < TxLength) return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(RxBuffer, TxBuffer, TxLength);
    *pdwBytesReturned = TxLength;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    (void)Lun;
    return IFD_ICC_PRESENT;
}
