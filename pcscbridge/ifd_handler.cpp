// The IFD handler entries pcscd calls (interface version 3): each finds its slot by the logical
// unit number and hands the call to the slot, turning outcomes into pcscd's response codes.
// pcsc-lite's header declares the entries without C linkage for C++.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pcscbridge/bridge_slot.h"
#include "pcscbridge/device_name.h"

#define IFD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using pcscbridge::BridgeSlot;
using pcscbridge::Outcome;

// The resource manager's protocol bits, as the slot takes them.
constexpr std::uint32_t kT0 = 1, kT1 = 2;

// The slots by logical unit number. pcscd's polling threads may still call in while its exit runs
// the static destructors, so the table is made once and never destroyed (nor are the slots it holds
// then); a slot closed by pcscd goes with the last call running on it.
struct SlotTable {
    std::mutex mutex;  // the slots and the process's root
    std::map<DWORD, std::shared_ptr<BridgeSlot>> slots;
};

SlotTable& Table() {
    static SlotTable* const table = new SlotTable;
    return *table;
}

void Log(const std::string& line) { std::fprintf(stderr, "kavira_ifd: %s\n", line.c_str()); }

std::shared_ptr<BridgeSlot> Slot(DWORD lun) {
    SlotTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.slots.find(lun);
    return found == table.slots.end() ? nullptr : found->second;
}

bool SameFolder(const std::string& a, const std::string& b) {
    std::error_code ignored;
    return std::filesystem::weakly_canonical(a, ignored) == std::filesystem::weakly_canonical(b, ignored);
}

RESPONSECODE Code(Outcome outcome) {
    switch (outcome) {
    case Outcome::kOk:
        return IFD_SUCCESS;
    case Outcome::kProtocol:
        return IFD_PROTOCOL_NOT_SUPPORTED;
    case Outcome::kBufferTooSmall:
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    case Outcome::kNoCard:
        return IFD_ICC_NOT_PRESENT;
    case Outcome::kFailed:
        break;
    }
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE CopyOut(const void* data, std::size_t size, PDWORD length, PUCHAR value) {
    if (*length < size) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (size != 0) std::memcpy(value, data, size);  // an empty answer to reset has no bytes to copy from
    *length = size;
    return IFD_SUCCESS;
}

// pcscd's polling thread sits here between presence checks, so nothing polls while nothing changes.
RESPONSECODE WaitForCardEvent(DWORD lun, int timeoutMs) {
    auto slot = Slot(lun);
    if (!slot) return IFD_COMMUNICATION_ERROR;
    slot->WaitForChange(std::chrono::milliseconds(timeoutMs));
    return IFD_SUCCESS;
}

RESPONSECODE StopCardEvents(DWORD lun) {
    if (auto slot = Slot(lun)) slot->StopWaiting();
    return IFD_SUCCESS;
}

}  // namespace

// "<root folder>:<reader name or position>". A process serves one root: libwinscard takes it from
// KAVIRA_ROOT, set here when pcscd's environment has none.
IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    const std::string text = DeviceName != nullptr ? DeviceName : "";
    auto name = pcscbridge::ParseDeviceName(text);
    if (!name) {
        Log("device name \"" + text + "\" is not <root folder>:<reader name or position>");
        return IFD_COMMUNICATION_ERROR;
    }
    SlotTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const char* current = std::getenv("KAVIRA_ROOT");
    if (current == nullptr || *current == '\0') {
        ::setenv("KAVIRA_ROOT", name->root.c_str(), 1);
    } else if (!SameFolder(current, name->root)) {
        Log("device name \"" + text + "\" names another root than this process's " + current);
        return IFD_COMMUNICATION_ERROR;
    }
    if (table.slots.count(Lun) != 0) return IFD_COMMUNICATION_ERROR;
    table.slots.emplace(Lun, std::make_shared<BridgeSlot>(std::move(*name)));
    return IFD_SUCCESS;
}

// Without a device name there is no reader to bind to.
IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    (void)Lun;
    (void)Channel;
    Log("a reader configuration needs DEVICENAME <root folder>:<reader name or position>");
    return IFD_COMMUNICATION_ERROR;
}

IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<BridgeSlot> slot;
    {
        SlotTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto found = table.slots.find(Lun);
        if (found == table.slots.end()) return IFD_COMMUNICATION_ERROR;
        slot = std::move(found->second);
        table.slots.erase(found);
    }
    // The slot's status wait ends before the close returns; the slot goes with the last call still
    // running on it (pcscd has ended its polling thread before it closes).
    slot->StopWaiting();
    return IFD_SUCCESS;
}

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    auto slot = Slot(Lun);
    if (!slot) return IFD_COMMUNICATION_ERROR;
    if (Length == nullptr || Value == nullptr) return IFD_COMMUNICATION_ERROR;
    const UCHAR one = 1, readers = PCSCLITE_MAX_READERS_CONTEXTS;
    switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        const std::vector<std::uint8_t> atr = slot->Atr();
        if (atr.empty()) {
            *Length = 0;
            return IFD_SUCCESS;
        }
        return CopyOut(atr.data(), atr.size(), Length, Value);
    }
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_THREAD_SAFE:
        return CopyOut(&one, 1, Length, Value);
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return CopyOut(&readers, 1, Length, Value);
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: {
        auto wait = &WaitForCardEvent;
        return CopyOut(&wait, sizeof wait, Length, Value);
    }
    case TAG_IFD_STOP_POLLING_THREAD: {
        auto stop = &StopCardEvents;
        return CopyOut(&stop, sizeof stop, Length, Value);
    }
    case TAG_IFD_POLLING_THREAD_KILLABLE: {
        const UCHAR no = 0;
        return CopyOut(&no, 1, Length, Value);
    }
    default:
        break;
    }
    // The resource manager's attributes (class in the upper 16 bits); pcscd's own tags end below.
    if (Tag < 0x10000) return IFD_ERROR_TAG;
    std::size_t length = *Length;
    const Outcome outcome = slot->GetAttribute(static_cast<std::uint32_t>(Tag), Value, &length);
    if (outcome == Outcome::kOk) *Length = length;
    return outcome == Outcome::kFailed ? IFD_ERROR_TAG : Code(outcome);
}

// The bridge changes nothing of a reader: neither pcscd's tags nor attributes are set through it.
IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Tag;
    (void)Length;
    (void)Value;
    return Slot(Lun) ? IFD_NOT_SUPPORTED : IFD_COMMUNICATION_ERROR;
}

IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                                  UCHAR PTS3) {
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    auto slot = Slot(Lun);
    if (!slot) return IFD_COMMUNICATION_ERROR;
    if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1) return IFD_PROTOCOL_NOT_SUPPORTED;
    const Outcome outcome = slot->SetProtocol(Protocol == SCARD_PROTOCOL_T0 ? kT0 : kT1);
    return outcome == Outcome::kFailed ? IFD_COMMUNICATION_ERROR : Code(outcome);
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    auto slot = Slot(Lun);
    if (!slot || AtrLength == nullptr) return IFD_COMMUNICATION_ERROR;
    std::vector<std::uint8_t> atr;
    Outcome outcome;
    switch (Action) {
    case IFD_POWER_UP:
        outcome = slot->PowerUp(&atr);
        break;
    case IFD_RESET:
        outcome = slot->Reset(&atr);
        break;
    case IFD_POWER_DOWN:
        *AtrLength = 0;
        return Code(slot->PowerDown());
    default:
        return IFD_NOT_SUPPORTED;
    }
    if (outcome != Outcome::kOk) {
        *AtrLength = 0;
        return outcome == Outcome::kNoCard ? IFD_COMMUNICATION_ERROR : Code(outcome);
    }
    if (Atr == nullptr || atr.size() > MAX_ATR_SIZE) return IFD_COMMUNICATION_ERROR;
    return CopyOut(atr.data(), atr.size(), AtrLength, Atr);
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                          PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    auto slot = Slot(Lun);
    if (!slot || RxLength == nullptr || (TxLength != 0 && TxBuffer == nullptr) || RxBuffer == nullptr)
        return IFD_COMMUNICATION_ERROR;
    std::size_t length = *RxLength;
    const Outcome outcome = slot->Transmit(TxBuffer, TxLength, RxBuffer, &length);
    if (outcome != Outcome::kOk) {
        *RxLength = 0;
        return Code(outcome == Outcome::kNoCard ? Outcome::kFailed : outcome);
    }
    *RxLength = length;
    if (RecvPci != nullptr) *RecvPci = SendPci;
    return IFD_SUCCESS;
}

IFD_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                                    PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    auto slot = Slot(Lun);
    if (!slot || pdwBytesReturned == nullptr || (TxLength != 0 && TxBuffer == nullptr) ||
        (RxLength != 0 && RxBuffer == nullptr))
        return IFD_COMMUNICATION_ERROR;
    std::size_t got = 0;
    const Outcome outcome = slot->Control(static_cast<std::uint32_t>(dwControlCode), TxBuffer, TxLength, RxBuffer,
                                          RxLength, &got);
    *pdwBytesReturned = outcome == Outcome::kOk ? got : 0;
    return Code(outcome == Outcome::kNoCard ? Outcome::kFailed : outcome);
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    auto slot = Slot(Lun);
    if (!slot) return IFD_COMMUNICATION_ERROR;
    return slot->CardPresent() ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}
