// The test reader driver "KvCtApi": a function driver over the scripted USB device that publishes a
// smart-card reader as the PC/SC service shows its readers to the signature API: a direct connection
// with power and protocol requests, the CT-API pass-through to a simulated card terminal in process
// (pending while the terminal waits for keys), the activation id, the application-protection code,
// the skipped power-down and the device-in-use value. Only for tests; the service's own dispatcher
// is not this.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/wdm.h"
#include "simulator/core/ct_terminal.h"
#include "simulator/core/memory_card.h"
#include "simulator/core/processor_card.h"
#include "simulator/core/reader_model.h"
#include "simulator/core/signature_card.h"
#include "testing/kvctapi_codes.h"
#include "testing/test_driver.h"

namespace {

using test_driver::Complete;
using test_driver::CompleteWithBytes;

// Requests enter through Control, which reads the leading 32-bit word of the input and either
// answers from the reader's state or hands on to the helpers for attributes, power, card tracking
// and pass-through. State is read and changed under the reader's mutex, and IRPs are completed
// once it is let go. Two requests can stay pending, one waiting for a card change and one for
// keys; a later control, a cancel, the file's cleanup or the device's removal ends them. Whoever
// ends one must first win it through IoSetCancelRoutine, so that it is completed once. Pnp opens
// and closes the reader for requests, and AddDevice builds its state.
const GUID kReaderClass = {0x50dd5230, 0xba8a, 0x11d1, {0xbf, 0x5d, 0x00, 0x00, 0xf8, 0x05, 0xf5, 0x30}};
// The answer to power and protocol requests while the slot is empty.
constexpr NTSTATUS kStatusNoMedia = static_cast<NTSTATUS>(0xC0000178);
// Tested as a bit in the caller's protocol mask: a mask of 3 or 2 selects it and 2 is reported
// back, a mask of 1 is refused.
constexpr ULONG kProtocolT1 = 2;
// A code of another length is answered with STATUS_NOT_SUPPORTED and changes nothing. With the
// attribute id in front, a valid request has 4 + 20 = 24 input bytes.
constexpr std::size_t kAuthCodeLength = 20;

// Static storage, because g_parameters points into it and KeyboardReader reads the path whenever a
// device is added, long after DriverEntry has returned.
WCHAR g_parametersPath[256];
UNICODE_STRING g_parameters;
// Counts up and is not given back on removal, so the readers get 0, 1, 2 and so on while the
// driver stays loaded.
volatile LONG g_nextUnit = 0;

// What one reader is; guarded by `mutex`. The terminal's clock stands still: an entry ends by keys,
// by the test's time-out or by a cancel, never by waiting.
struct Reader {
    // Not recursive: Control lets it go before calling a helper that locks again. It is also let
    // go before an IRP is completed, since completion runs code of other drivers and wakes the
    // requester, who may come straight back.
    std::mutex mutex;
    bool keyboard = false;
    std::unique_ptr<sim::CtTerminal> terminal;
    ULONG unit = 0;
    // Set once the lower device has started and cleared by Unpublish. While false, Control answers
    // STATUS_DEVICE_REMOVED.
    bool started = false;
    // Climbs from present through negotiable (after a cold reset) to specific (after a protocol
    // was set). A power-down or a newly inserted card takes it back to present.
    ULONG state = scard::SCARD_ABSENT;
    ULONG protocol = 0;
    std::uint32_t activationId = 1;
    // Holding a value means the protection is on. A cold reset, a card change or a matching verify
    // clears it; a plain power-down leaves it.
    std::optional<std::string> authCode;
    // Good for one power-down. The skipped power-down uses it up; a matching verify or a transmit
    // request also drops it.
    bool skipPowerDown = false;
    bool failNext = false;
    PIRP tracking = nullptr;  // the pending IS_PRESENT / IS_ABSENT
    bool trackPresent = false;
    // One at a time: a second pass-through meanwhile gets STATUS_DEVICE_BUSY.
    PIRP exchange = nullptr;  // the pass-through that waits for keys
    KvCtApiCounts counts{};
    // Recording stops at 64 entries until IOCTL_KVCTAPI_TAKE_EXCHANGES empties it. An entry is the
    // raw input, with its destination and source bytes.
    std::vector<std::string> exchanges;  // the pass-through inputs, for a benchmark's replay
};

// Lives in the device extension, raw memory that no constructor or destructor runs for. That is
// why the reader, with its mutex and containers, is a separate heap object behind a pointer.
struct Device {
    PDEVICE_OBJECT lower;
    UNICODE_STRING interfaceLink;
    // Owned: AddDevice releases it into here and Pnp deletes it on IRP_MN_REMOVE_DEVICE.
    Reader* reader;
};

Device* Ext(PDEVICE_OBJECT device) { return static_cast<Device*>(device->DeviceExtension); }

// Asks the terminal and not the state field, so the slot itself decides.
bool Present(const Reader& r) { return r.terminal->HasCard(); }

// Power lost or a new card: the card's activation changes whatever an application cached about it.
void NewActivation(Reader& r) {
    ++r.activationId;
    r.counts.activationId = r.activationId;
}

// A cold reset through the terminal; the ATR, or nothing when the card does not answer.
std::optional<sim::Bytes> ColdReset(Reader& r) {
    const std::uint8_t reset[] = {0x20, 0x11, 0x01, 0x01, 0x00};
    auto answer = r.terminal->Command(sim::unit::kTerminal, reset, 0);
    // Counted before the answer is looked at, so a failed reset also raises the activation id and
    // the count, and drops the code and the protocol.
    NewActivation(r);
    ++r.counts.coldResets;
    r.authCode.reset();
    r.protocol = 0;
    // The answer ends in a two-byte status word, so two bytes or fewer carry no ATR. For example
    // 3B 00 90 01 passes, as the last byte but one is 90, and yields the ATR 3B 00.
    if (!answer || answer->bytes.size() <= 2 || answer->bytes[answer->bytes.size() - 2] != 0x90) {
        r.state = scard::SCARD_PRESENT;
        return std::nullopt;
    }
    r.state = scard::SCARD_NEGOTIABLE;
    return sim::Bytes(answer->bytes.begin(), answer->bytes.end() - 2);
}

// The card stays in the slot, so the state falls to present and not to absent. The caller does the
// counting, because a skipped power-down must not come here.
void PowerDown(Reader& r) {
    const std::uint8_t deactivate[] = {0x20, 0x14, 0x01, 0x00};
    r.terminal->Command(sim::unit::kTerminal, deactivate, 0);
    NewActivation(r);
    r.state = scard::SCARD_PRESENT;
    r.protocol = 0;
}

// The pass-through's output for an answer of the terminal.
std::string ExchangeOutput(const sim::UnitAnswer& answer) {
    std::string out;
    out.push_back(0);                                     // CT-API result
    out.push_back(2);                                     // destination after the call: the host
    out.push_back(static_cast<char>(answer.unit == sim::unit::kIcc1 ? 0 : 1));  // who answered
    out.append(answer.bytes.begin(), answer.bytes.end());
    return out;
}

// Needs the IRP alone, so it serves both an immediate answer and one that was pending. An answer
// of 90 00 from the card makes five bytes, 00 02 00 90 00; with room for four the request fails
// and nothing is copied.
NTSTATUS CompleteExchange(PIRP irp, const std::string& out) {
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (room < out.size()) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, out.data(), out.size());
    return Complete(irp, STATUS_SUCCESS, out.size());
}

// Takes the waiting pass-through out of the reader when it can still be completed; null otherwise.
PIRP TakeExchange(Reader& r) {
    PIRP irp = r.exchange;
    // A null from IoSetCancelRoutine means that a cancel has already claimed the IRP. The pointer
    // then stays in place, and CancelExchange clears it and completes the request; completing it
    // here too would be a double completion.
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;
    r.exchange = nullptr;
    return irp;
}

void CancelExchange(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held. It must go before the
    // mutex is taken, because waiting for a mutex can block.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Reader& r = *Ext(device)->reader;
    {
        std::lock_guard lock(r.mutex);
        if (r.exchange == irp) {
            r.exchange = nullptr;
            // Ends the keypad entry in the terminal as well, or it would go on waiting for keys on
            // behalf of a request that is gone.
            r.terminal->Abort();
        }
    }
    Complete(irp, STATUS_CANCELLED);
}

void CancelTracking(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Reader& r = *Ext(device)->reader;
    {
        std::lock_guard lock(r.mutex);
        // Frees the single tracking place, so that the next IS_PRESENT or IS_ABSENT request is not
        // answered as busy.
        if (r.tracking == irp) r.tracking = nullptr;
    }
    Complete(irp, STATUS_CANCELLED);
}

// The tracking request when what it waits for has come (or, with `force`, regardless); completed by
// the caller once the lock is let go.
PIRP SettledTracking(Reader& r, bool force) {
    PIRP irp = r.tracking;
    // The order matters: the cancel routine is taken off last, once the request is certain to be
    // completed. Taken off earlier, a request that goes on waiting could no longer be cancelled.
    if (irp == nullptr || (!force && r.trackPresent != Present(r)) || IoSetCancelRoutine(irp, nullptr) == nullptr)
        return nullptr;
    r.tracking = nullptr;
    return irp;
}

NTSTATUS Track(Reader& r, PIRP irp, bool present) {
    std::unique_lock lock(r.mutex);
    // What the caller waits for is already so, and the request succeeds at once. This comes before
    // the busy check, so it works even while another request is tracking.
    if (Present(r) == present) {
        lock.unlock();
        return Complete(irp, STATUS_SUCCESS);
    }
    if (r.tracking != nullptr) {
        lock.unlock();
        return Complete(irp, STATUS_DEVICE_BUSY);
    }
    IoSetCancelRoutine(irp, CancelTracking);
    // A cancel may have come before the routine was set, and then nobody would call it. If the
    // flag is set and the routine can still be taken back, the request ends here. If it cannot,
    // CancelTracking is already running and waits for the mutex, so the request is parked below
    // for it to find.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        lock.unlock();
        return Complete(irp, STATUS_CANCELLED);
    }
    // The mark must be set before the mutex is let go, because from then on another thread may
    // complete the IRP. STATUS_PENDING has to go with it.
    IoMarkIrpPending(irp);
    r.tracking = irp;
    r.trackPresent = present;
    return STATUS_PENDING;
}

// The first byte picks the card and the rest, for a signature card, is its option text without a
// terminator: 02 followed by five bytes gives a text of five characters. Empty input, an unknown
// kind or options that do not parse give null, which Control reports as STATUS_INVALID_PARAMETER.
std::unique_ptr<sim::SimCard> MakeCard(const UCHAR* in, ULONG length) {
    if (length < 1) return nullptr;
    switch (static_cast<KvCtApiCard>(in[0])) {
        case KvCtApiCard::kProcessor:
            return std::make_unique<sim::ProcessorCard>();
        case KvCtApiCard::kMemory:
            return std::make_unique<sim::MemoryCard>();
        case KvCtApiCard::kSignature: {
            std::string error;
            auto options = sim::SignatureCardOptions::Parse(std::string(reinterpret_cast<const char*>(in) + 1, length - 1), error);
            if (!options) return nullptr;
            return std::make_unique<sim::SignatureCard>(*options);
        }
    }
    return nullptr;
}

// The service's rule for commands while an application-protection code is set: a command to the
// card, or a PIN command to the terminal, first resets the card, so that nobody but the code's owner
// finds it in the state the owner left.
void GuardProtectedCard(Reader& r, std::uint8_t destination, const std::string& command) {
    if (!r.authCode) return;
    const bool pinCommand = destination == 1 && command.size() >= 2 && static_cast<std::uint8_t>(command[0]) == 0x20 &&
                            (command[1] == 0x18 || command[1] == 0x19);
    // ColdReset also clears the code, so the guard acts once and later commands pass without a
    // reset. With a code set, 20 18 to destination 1 resets the card first, while 20 13 to the
    // terminal does not.
    if (destination == 0 || pinCommand) ColdReset(r);
}

// Picks the terminal commands after which ExecCtApi counts a new activation, whatever the terminal
// answers. 20 11 to destination 1 qualifies; the same bytes sent to the card, or a command of one
// byte, do not.
bool RaisesActivation(std::uint8_t destination, const std::string& command) {
    if (destination != 1 || command.size() < 2 || static_cast<std::uint8_t>(command[0]) != 0x20) return false;
    const auto ins = static_cast<std::uint8_t>(command[1]);
    return ins == 0x10 || ins == 0x11 || ins == 0x12 || ins == 0x14 || ins == 0x15;
}

NTSTATUS ExecCtApi(Reader& r, PIRP irp, const UCHAR* in, ULONG length) {
    // Destination and source take two bytes, so at least a third is needed for there to be a
    // command.
    if (length <= 2) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    const std::uint8_t destination = in[0];
    // A copy, because a buffered request has one system buffer for both directions and the answer
    // will overwrite the input.
    const std::string command(reinterpret_cast<const char*>(in) + 2, length - 2);
    std::unique_lock lock(r.mutex);
    // Checked ahead of the counting and the recording, so the failed call shows up in neither and
    // the one after it runs normally.
    if (r.failNext) {
        r.failNext = false;
        lock.unlock();
        return Complete(irp, STATUS_IO_DEVICE_ERROR);
    }
    if (r.exchange != nullptr) {
        lock.unlock();
        return Complete(irp, STATUS_DEVICE_BUSY);
    }
    ++(destination == 0 ? r.counts.cardCommands : r.counts.terminalCommands);
    if (r.exchanges.size() < 64) r.exchanges.emplace_back(reinterpret_cast<const char*>(in), length);
    // Must run before the command reaches the terminal, or the command would still find the card
    // as the code's owner left it.
    GuardProtectedCard(r, destination, command);
    if (RaisesActivation(destination, command)) NewActivation(r);
    const sim::Bytes bytes(command.begin(), command.end());
    auto answer = r.terminal->Command(destination == 0 ? sim::unit::kIcc1 : sim::unit::kTerminal, bytes, 0);
    if (answer) {
        // A terminal command may have switched the card off. The reader's state then drops to
        // present; with the card still active it stays as it was.
        if (destination == 1 && r.terminal->HasCard()) r.state = r.terminal->CardActive() ? r.state : scard::SCARD_PRESENT;
        lock.unlock();
        return CompleteExchange(irp, ExchangeOutput(*answer));
    }
    // The terminal waits for keys: the request waits with it, and a cancel ends the entry.
    IoSetCancelRoutine(irp, CancelExchange);
    // Handled as in Track, with one step more: the terminal has already begun the entry, so it is
    // aborted before the request is cancelled.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        r.terminal->Abort();
        lock.unlock();
        return Complete(irp, STATUS_CANCELLED);
    }
    IoMarkIrpPending(irp);
    r.exchange = irp;
    return STATUS_PENDING;
}

// Ends the waiting pass-through with the terminal's answer, when there is one.
void Finish(Reader& r, std::unique_lock<std::mutex>& lock, const std::optional<sim::UnitAnswer>& answer) {
    // No answer means that the entry goes on, for instance after a digit, and the request keeps
    // waiting.
    if (!answer) return;
    PIRP irp = TakeExchange(r);
    if (irp == nullptr) return;
    // The caller's lock is open during the completion, so other requests may change the reader in
    // between. Callers must not rely on state they read before this call.
    lock.unlock();
    CompleteExchange(irp, ExchangeOutput(*answer));
    lock.lock();
}

NTSTATUS GetAttribute(Reader& r, PIRP irp, ULONG id, ULONG out) {
    // The cases copy what they need under the lock and let it go before completing. The texts go
    // out without a terminating zero, as strlen gives their length.
    std::unique_lock lock(r.mutex);
    switch (id) {
        case scard::SCARD_ATTR_VENDOR_NAME:
            lock.unlock();
            return CompleteWithBytes(irp, out, kKvCtApiVendor, static_cast<ULONG>(std::strlen(kKvCtApiVendor)));
        case scard::SCARD_ATTR_VENDOR_IFD_TYPE: {
            const char* type = r.keyboard ? kKvCtApiKeyboardType : kKvCtApiPinpadType;
            lock.unlock();
            return CompleteWithBytes(irp, out, type, static_cast<ULONG>(std::strlen(type)));
        }
        case scard::SCARD_ATTR_DEVICE_UNIT: {
            ULONG unit = r.unit;
            lock.unlock();
            return CompleteWithBytes(irp, out, &unit, sizeof unit);
        }
        case scard::SCARD_ATTR_CURRENT_PROTOCOL_TYPE: {
            ULONG protocol = r.protocol;
            lock.unlock();
            return CompleteWithBytes(irp, out, &protocol, sizeof protocol);
        }
        case scard::SCARD_ATTR_DEVICE_IN_USE: {
            ULONG value = r.counts.deviceInUse;
            lock.unlock();
            return CompleteWithBytes(irp, out, &value, sizeof value);
        }
        case SCARD_ATTR_GET_ACTIVATION_ID: {
            // Lets a test see how often the activation id was asked for; the read itself does not
            // change the id.
            ++r.counts.activationReads;
            std::uint32_t value = r.activationId;
            lock.unlock();
            return CompleteWithBytes(irp, out, &value, sizeof value);
        }
        default:
            lock.unlock();
            return Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS SetAttribute(Reader& r, PIRP irp, ULONG id, const UCHAR* value, ULONG length) {
    std::unique_lock lock(r.mutex);
    switch (id) {
        case scard::SCARD_ATTR_DEVICE_IN_USE:
            // A break, here and in the cases below, leads to the shared STATUS_NOT_SUPPORTED at
            // the end, before anything was counted or changed.
            if (length != 4) break;
            ++r.counts.deviceInUseSets;
            std::memcpy(&r.counts.deviceInUse, value, 4);
            lock.unlock();
            return Complete(irp, STATUS_SUCCESS);
        case SCARD_ATTR_SKIP_NEXT_POWER_DOWN:
            if (length != 0) break;
            ++r.counts.skipPowerDownSets;
            r.skipPowerDown = true;
            lock.unlock();
            return Complete(irp, STATUS_SUCCESS);
        case SCARD_ATTR_SET_AUTH_CODE: {
            if (length != kAuthCodeLength) break;
            ++r.counts.authCodeSets;
            // A second code while one is set: the card is reset and neither code holds.
            if (r.authCode)
                ColdReset(r);
            else
                r.authCode = std::string(reinterpret_cast<const char*>(value), length);
            lock.unlock();
            return Complete(irp, STATUS_SUCCESS);
        }
        case SCARD_ATTR_VERIFY_AUTH_CODE: {
            if (length != kAuthCodeLength) break;
            ++r.counts.authCodeVerifies;
            // A match ends the protection and a deferred power-down with it, and leaves the card's
            // state alone. A wrong code resets the card, which also drops the stored code; with no
            // code set nothing happens. The status is success in all three cases, so a test tells
            // them apart by authCodeMatches and coldResets.
            if (r.authCode && *r.authCode == std::string(reinterpret_cast<const char*>(value), length)) {
                ++r.counts.authCodeMatches;
                r.authCode.reset();
                r.skipPowerDown = false;
            } else if (r.authCode) {
                ColdReset(r);
            }
            lock.unlock();
            return Complete(irp, STATUS_SUCCESS);
        }
        default:
            break;
    }
    lock.unlock();
    return Complete(irp, STATUS_NOT_SUPPORTED);
}

// SCARD_POWER_DOWN is the one kind told apart; other values do a cold reset and return the ATR.
NTSTATUS Power(Reader& r, PIRP irp, ULONG kind, ULONG out) {
    std::unique_lock lock(r.mutex);
    if (!Present(r)) {
        lock.unlock();
        return Complete(irp, kStatusNoMedia);
    }
    if (kind == scard::SCARD_POWER_DOWN) {
        if (r.skipPowerDown) {
            // Used up here, so the next power-down is a real one. The card keeps its state, its
            // protocol and its activation id.
            r.skipPowerDown = false;
            ++r.counts.powerDownsSkipped;
        } else {
            ++r.counts.powerDowns;
            PowerDown(r);
        }
        lock.unlock();
        return Complete(irp, STATUS_SUCCESS);
    }
    auto atr = ColdReset(r);
    lock.unlock();
    if (!atr) return Complete(irp, STATUS_IO_TIMEOUT);
    return CompleteWithBytes(irp, out, atr->data(), static_cast<ULONG>(atr->size()));
}

NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp) {
    Reader& r = *Ext(device)->reader;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG word = 0;
    // Shorter input leaves the word at 0. The attribute and power cases test the length
    // themselves, while for a protocol request 0 selects no protocol and is refused.
    if (in >= sizeof word) std::memcpy(&word, buffer, sizeof word);
    std::unique_lock lock(r.mutex);
    if (!r.started) {
        lock.unlock();
        return Complete(irp, STATUS_DEVICE_REMOVED);
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case scard::IOCTL_SMARTCARD_GET_STATE: {
            // An empty slot is reported as absent whatever the state field says.
            ULONG state = Present(r) ? r.state : scard::SCARD_ABSENT;
            lock.unlock();
            return CompleteWithBytes(irp, out, &state, sizeof state);
        }
        case scard::IOCTL_SMARTCARD_GET_ATTRIBUTE:
            lock.unlock();
            if (in < sizeof word) return Complete(irp, STATUS_INVALID_PARAMETER);
            return GetAttribute(r, irp, word, out);
        case scard::IOCTL_SMARTCARD_SET_ATTRIBUTE:
            lock.unlock();
            if (in < sizeof word) return Complete(irp, STATUS_INVALID_PARAMETER);
            // The value is what follows the four-byte id; an input of exactly four bytes gives a
            // length of 0, as SCARD_ATTR_SKIP_NEXT_POWER_DOWN requires.
            return SetAttribute(r, irp, word, buffer + 4, in - 4);
        case scard::IOCTL_SMARTCARD_POWER:
            lock.unlock();
            if (in < sizeof word) return Complete(irp, STATUS_INVALID_PARAMETER);
            return Power(r, irp, word, out);
        case scard::IOCTL_SMARTCARD_SET_PROTOCOL: {
            // Relies on the numeric order of the state constants: a card that was not reset since
            // it was put in or powered down is below negotiable and cannot take a protocol.
            if (!Present(r) || r.state < scard::SCARD_NEGOTIABLE) {
                lock.unlock();
                return Complete(irp, Present(r) ? STATUS_INVALID_DEVICE_STATE : kStatusNoMedia);
            }
            // Counted before the mask is looked at, so a request refused for its protocol counts
            // too.
            ++r.counts.setProtocols;
            if ((word & kProtocolT1) == 0) {
                lock.unlock();
                return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            }
            r.protocol = kProtocolT1;
            r.state = scard::SCARD_SPECIFIC;
            lock.unlock();
            ULONG chosen = kProtocolT1;
            return CompleteWithBytes(irp, out, &chosen, sizeof chosen);
        }
        case scard::IOCTL_SMARTCARD_TRANSMIT:
            // Card commands go through the pass-through only; a transmit ends a deferred power-down.
            r.skipPowerDown = false;
            lock.unlock();
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        case scard::IOCTL_SMARTCARD_IS_PRESENT:
        case scard::IOCTL_SMARTCARD_IS_ABSENT:
            lock.unlock();
            return Track(r, irp, stack->Parameters.DeviceIoControl.IoControlCode == scard::IOCTL_SMARTCARD_IS_PRESENT);
        case CM_IOCTL_EXEC_CTAPI:
            lock.unlock();
            return ExecCtApi(r, irp, buffer, in);
        case IOCTL_KVCTAPI_INSERT: {
            // Made before the terminal is touched, so bad input leaves the slot and a running
            // entry as they were.
            auto card = MakeCard(buffer, in);
            if (!card) {
                lock.unlock();
                return Complete(irp, STATUS_INVALID_PARAMETER);
            }
            // Putting a card in can answer a waiting pass-through. That is completed first, and
            // the card's fields are set after it, because Finish opens the lock for a moment.
            Finish(r, lock, r.terminal->InsertCard(std::move(card), 0));
            r.state = scard::SCARD_PRESENT;
            r.protocol = 0;
            r.authCode.reset();
            NewActivation(r);
            // Taken under the lock, now that the slot has changed, and completed below after the
            // unlock.
            PIRP settled = SettledTracking(r, false);
            lock.unlock();
            if (settled != nullptr) Complete(settled, STATUS_SUCCESS);
            return Complete(irp, STATUS_SUCCESS);
        }
        case IOCTL_KVCTAPI_REMOVE: {
            // A pass-through still waiting ends with the terminal's answer to the removal, if it
            // gives one. The rest mirrors the insertion, so a request for IS_ABSENT settles here.
            Finish(r, lock, r.terminal->RemoveCard(0));
            r.state = scard::SCARD_ABSENT;
            r.protocol = 0;
            r.authCode.reset();
            NewActivation(r);
            PIRP settled = SettledTracking(r, false);
            lock.unlock();
            if (settled != nullptr) Complete(settled, STATUS_SUCCESS);
            return Complete(irp, STATUS_SUCCESS);
        }
        case IOCTL_KVCTAPI_KEYS:
            for (ULONG i = 0; i < in; ++i) {
                auto key = sim::KeyFromChar(static_cast<char>(buffer[i]));
                // Characters that are no key are passed over. If a key completes the entry, the
                // remaining ones are still pressed.
                if (key) Finish(r, lock, r.terminal->PressKey(*key, 0).answer);
            }
            lock.unlock();
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVCTAPI_DISPLAY: {
            auto lines = r.terminal->Display();
            const std::string text = lines[0] + "\n" + lines[1];
            lock.unlock();
            return CompleteWithBytes(irp, out, text.data(), static_cast<ULONG>(text.size()));
        }
        case IOCTL_KVCTAPI_TIMEOUT:
            Finish(r, lock, r.terminal->TimeOut(0));
            lock.unlock();
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVCTAPI_FAIL_NEXT:
            r.failNext = true;
            lock.unlock();
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVCTAPI_COUNTS: {
            KvCtApiCounts counts = r.counts;
            lock.unlock();
            return CompleteWithBytes(irp, out, &counts, sizeof counts);
        }
        case IOCTL_KVCTAPI_TAKE_EXCHANGES: {
            std::string record;
            for (const std::string& e : r.exchanges) {
                // A length of 300 is 0x012C and goes out as 01 2C, followed by the 300 bytes.
                record.push_back(static_cast<char>(e.size() >> 8));
                record.push_back(static_cast<char>(e.size()));
                record += e;
            }
            r.exchanges.clear();
            lock.unlock();
            return CompleteWithBytes(irp, out, record.data(), static_cast<ULONG>(record.size()));
        }
        case IOCTL_KVCTAPI_PENDING: {
            UCHAR pending = r.exchange != nullptr ? 1 : 0;
            lock.unlock();
            return CompleteWithBytes(irp, out, &pending, 1);
        }
        default:
            lock.unlock();
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Cleanup(PDEVICE_OBJECT device, PIRP irp) {
    // Whatever the closing file still waits for ends with it.
    Reader& r = *Ext(device)->reader;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PIRP tracking = nullptr;
    PIRP exchange = nullptr;
    {
        std::lock_guard lock(r.mutex);
        // Another file's request must go on waiting, so the file object in the pending IRP's own
        // stack location decides. The tracking request is forced out, since what it waits for has
        // not come.
        if (r.tracking != nullptr && IoGetCurrentIrpStackLocation(r.tracking)->FileObject == file)
            tracking = SettledTracking(r, true);
        if (r.exchange != nullptr && IoGetCurrentIrpStackLocation(r.exchange)->FileObject == file) {
            exchange = TakeExchange(r);
            // Only for a request won here. If TakeExchange gave null, CancelExchange is under way
            // and aborts the entry itself.
            if (exchange != nullptr) r.terminal->Abort();
        }
    }
    if (tracking != nullptr) Complete(tracking, STATUS_CANCELLED);
    if (exchange != nullptr) Complete(exchange, STATUS_CANCELLED);
    return Complete(irp, STATUS_SUCCESS);
}

void Unpublish(Device* ext) {
    Reader& r = *ext->reader;
    PIRP tracking = nullptr;
    PIRP exchange = nullptr;
    {
        std::lock_guard lock(r.mutex);
        // A surprise removal or a stop is followed by a remove, and both come here; the second
        // call finds the reader closed and does nothing.
        if (!r.started) return;
        // Cleared under the lock before the pending requests are taken, so that Control turns away
        // requests arriving from here on.
        r.started = false;
        tracking = SettledTracking(r, true);
        exchange = TakeExchange(r);
    }
    IoSetDeviceInterfaceState(&ext->interfaceLink, FALSE);
    if (tracking != nullptr) Complete(tracking, STATUS_DEVICE_REMOVED);
    if (exchange != nullptr) Complete(exchange, STATUS_DEVICE_REMOVED);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    Device* ext = Ext(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The lower device has to be running before this one opens. The IRP is still this
            // driver's afterwards and is completed below with the lower device's status.
            NTSTATUS status = test_driver::ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status)) {
                {
                    std::lock_guard lock(ext->reader->mutex);
                    // Set before the interface is enabled, because a client may open the reader as
                    // soon as it appears and would otherwise be told it was removed.
                    ext->reader->started = true;
                }
                IoSetDeviceInterfaceState(&ext->interfaceLink, TRUE);
            }
            return Complete(irp, status);
        }
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            Unpublish(ext);
            return test_driver::SucceedAndPassDown(ext->lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            // The order matters: Unpublish completes the pending requests and still needs the
            // reader and the link, so the reader is deleted after it and the device is detached
            // last.
            Unpublish(ext);
            NTSTATUS status = test_driver::SucceedAndPassDown(ext->lower, irp);
            delete ext->reader;
            ext->reader = nullptr;
            test_driver::DetachFunctionDevice(device, ext->lower, &ext->interfaceLink);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return test_driver::SucceedAndPassDown(ext->lower, irp);
        default:
            return test_driver::PassDown(ext->lower, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) { return test_driver::PassPowerDown(Ext(device)->lower, irp); }

// Read afresh for each added device, so a test sets the value before the device appears. A missing
// key or value, another type or another size all give false, the PIN-pad reader.
bool KeyboardReader() {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &g_parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, 0x20019, &attributes))) return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ReaderType");
    // Room for the header and a few data bytes. A longer value makes the query fail, which counts
    // as no setting.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    ZwClose(key);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (!NT_SUCCESS(status) || info->Type != 4 || info->DataLength != 4) return false;
    ULONG value = 0;
    std::memcpy(&value, info->Data, 4);
    return value == 1;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Device), nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Device* ext = Ext(device);
    std::memset(static_cast<void*>(ext), 0, sizeof *ext);
    auto reader = std::make_unique<Reader>();
    reader->keyboard = KeyboardReader();
    // The model must be known to the simulator, as the result is dereferenced unchecked. The
    // reader type therefore has to be read first.
    reader->terminal = std::make_unique<sim::CtTerminal>(*sim::FindModel(reader->keyboard ? "kb" : "vinta"),
                                                         [](const std::string&) {});
    reader->unit = static_cast<ULONG>(InterlockedIncrement(&g_nextUnit) - 1);
    // Makes the counts show the starting id 1 before the first reset or card change; afterwards
    // NewActivation keeps the two equal.
    reader->counts.activationId = reader->activationId;
    ext->reader = reader.release();
    status = test_driver::AttachFunctionDevice(device, pdo, kReaderClass, &ext->interfaceLink, &ext->lower);
    return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // The simulator's card classes hold static state: the library stays loaded once in use.
    Dl_info self{};
    // Finds this library's own path by the address of DriverEntry. RTLD_NOLOAD loads nothing new
    // and just lets RTLD_NODELETE take hold on the copy already in memory.
    if (dladdr(reinterpret_cast<void*>(&DriverEntry), &self) != 0 && self.dli_fname != nullptr)
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    g_parameters.Buffer = g_parametersPath;
    g_parameters.Length = 0;
    // In bytes, as UNICODE_STRING counts, and not in characters.
    g_parameters.MaximumLength = sizeof g_parametersPath;
    if (registryPath != nullptr) RtlAppendUnicodeStringToString(&g_parameters, registryPath);
    RtlAppendUnicodeToString(&g_parameters, u"\\Parameters");
    driver->MajorFunction[IRP_MJ_CREATE] = test_driver::Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = test_driver::Succeed;
    // Create and close hold no state per file; what a closing file leaves pending is ended in
    // Cleanup.
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
