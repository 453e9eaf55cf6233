// The test side of the IFD handler: its entries bound by name, as pcscd binds them, and called with
// pcsc-lite's types; only this file sees those types.
#include "testing/pcscbridge/ifd_entries.h"

#include <dlfcn.h>

#include <cstring>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

namespace pcscbridge::testing {

const long IfdCodes::kSuccess = IFD_SUCCESS, IfdCodes::kCommunicationError = IFD_COMMUNICATION_ERROR,
           IfdCodes::kPresent = IFD_ICC_PRESENT, IfdCodes::kNotPresent = IFD_ICC_NOT_PRESENT,
           IfdCodes::kProtocolNotSupported = IFD_PROTOCOL_NOT_SUPPORTED, IfdCodes::kErrorTag = IFD_ERROR_TAG,
           IfdCodes::kNotSupported = IFD_NOT_SUPPORTED, IfdCodes::kInsufficientBuffer = IFD_ERROR_INSUFFICIENT_BUFFER;
const std::uint32_t IfdCodes::kPowerUp = IFD_POWER_UP, IfdCodes::kPowerDown = IFD_POWER_DOWN,
                    IfdCodes::kReset = IFD_RESET, IfdCodes::kTagAtr = TAG_IFD_ATR,
                    IfdCodes::kTagPollingThread = TAG_IFD_POLLING_THREAD_WITH_TIMEOUT,
                    IfdCodes::kTagStopPolling = TAG_IFD_STOP_POLLING_THREAD,
                    IfdCodes::kTagThreadSafe = TAG_IFD_THREAD_SAFE,
                    IfdCodes::kTagSimultaneous = TAG_IFD_SIMULTANEOUS_ACCESS,
                    IfdCodes::kProtocolT0 = SCARD_PROTOCOL_T0, IfdCodes::kProtocolT1 = SCARD_PROTOCOL_T1;

// RTLD_NOW resolves the functions the module needs while it loads, so one that is missing shows
// here as Loaded() being false, not at some later call. RTLD_LOCAL keeps the module's symbols out
// of other libraries' lookups.
IfdEntries::IfdEntries(const std::string& module) { module_ = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL); }

// The handler stays loaded: its slot table is made once and kept for the life of the process that
// loaded it (threads may still look at it while the process ends), so unloading it would only leave
// the table behind for the leak checker to report.
IfdEntries::~IfdEntries() = default;

// Null when the module did not load or does not export the name. The calls below use the result as
// it comes, so a test has to see Loaded() true first.
void* IfdEntries::Entry(const char* name) const { return module_ ? ::dlsym(module_, name) : nullptr; }

// F comes by decltype from the declarations in ifdhandler.h, so arguments are converted to the
// widths declared there. decltype does not evaluate its operand, so the test program links without
// a definition of the entry.
template <typename F>
static F As(void* entry) {
    return reinterpret_cast<F>(entry);
}

long IfdEntries::CreateChannelByName(std::uint32_t lun, const std::string& name) {
    // The entry takes writable characters, so it gets a copy and the caller's string stays as it
    // is.
    std::string copy = name;
    return As<decltype(&IFDHCreateChannelByName)>(Entry("IFDHCreateChannelByName"))(lun, copy.data());
}

long IfdEntries::CloseChannel(std::uint32_t lun) {
    return As<decltype(&IFDHCloseChannel)>(Entry("IFDHCloseChannel"))(lun);
}

long IfdEntries::Presence(std::uint32_t lun) {
    return As<decltype(&IFDHICCPresence)>(Entry("IFDHICCPresence"))(lun);
}

long IfdEntries::Power(std::uint32_t lun, std::uint32_t action, std::vector<std::uint8_t>* atr) {
    UCHAR bytes[MAX_ATR_SIZE];
    DWORD length = sizeof bytes;
    const RESPONSECODE rc = As<decltype(&IFDHPowerICC)>(Entry("IFDHPowerICC"))(lun, action, bytes, &length);
    // The buffer starts uninitialised, so it is read only after a success. A failure leaves atr
    // empty; a null atr is for callers that do not want the bytes.
    if (atr) atr->assign(bytes, bytes + (rc == IFD_SUCCESS ? length : 0));
    return rc;
}

long IfdEntries::SetProtocol(std::uint32_t lun, std::uint32_t protocol) {
    return As<decltype(&IFDHSetProtocolParameters)>(Entry("IFDHSetProtocolParameters"))(lun, protocol, 0, 0, 0, 0);
}

long IfdEntries::Transmit(std::uint32_t lun, const std::vector<std::uint8_t>& command,
                          std::vector<std::uint8_t>* answer, std::size_t room) {
    // The header takes the protocol's plain number, 1 for T=1, where SetProtocol takes the
    // SCARD_PROTOCOL_ bits.
    SCARD_IO_HEADER send{1, 0};
    SCARD_IO_HEADER received{};
    std::vector<UCHAR> in(command.begin(), command.end());
    answer->assign(room, 0);
    // Going in, length is the room on offer; coming back, the bytes written. With a room of 300
    // and the answer 90 00 it returns as 2, and the vector shrinks to those two bytes.
    DWORD length = room;
    const RESPONSECODE rc = As<decltype(&IFDHTransmitToICC)>(Entry("IFDHTransmitToICC"))(
        lun, send, in.data(), in.size(), answer->data(), &length, &received);
    answer->resize(rc == IFD_SUCCESS ? length : 0);
    return rc;
}

long IfdEntries::Control(std::uint32_t lun, std::uint32_t code, const std::vector<std::uint8_t>& in,
                         std::vector<std::uint8_t>* out, std::size_t room) {
    std::vector<UCHAR> copy(in.begin(), in.end());
    out->assign(room, 0);
    DWORD got = 0;
    // Empty input goes in as a null pointer with length zero. The room and the length written are
    // separate arguments here, unlike in Transmit.
    const RESPONSECODE rc = As<decltype(&IFDHControl)>(Entry("IFDHControl"))(
        lun, code, copy.empty() ? nullptr : copy.data(), copy.size(), out->data(), room, &got);
    out->resize(rc == IFD_SUCCESS ? got : 0);
    return rc;
}

long IfdEntries::Capability(std::uint32_t lun, std::uint32_t tag, std::vector<std::uint8_t>* value, std::size_t room) {
    value->assign(room, 0);
    DWORD length = room;
    const RESPONSECODE rc =
        As<decltype(&IFDHGetCapabilities)>(Entry("IFDHGetCapabilities"))(lun, tag, &length, value->data());
    value->resize(rc == IFD_SUCCESS ? length : 0);
    return rc;
}

long IfdEntries::SetCapability(std::uint32_t lun, std::uint32_t tag, const std::vector<std::uint8_t>& value) {
    std::vector<UCHAR> copy(value.begin(), value.end());
    return As<decltype(&IFDHSetCapabilities)>(Entry("IFDHSetCapabilities"))(lun, tag, copy.size(), copy.data());
}

using WaitFunction = RESPONSECODE (*)(DWORD, int);
using StopFunction = RESPONSECODE (*)(DWORD);

long IfdEntries::WaitForEvent(std::uint32_t lun, int timeoutMs) {
    std::vector<std::uint8_t> value;
    // The capability's value is the function's address itself, so it must be exactly as long as a
    // pointer, 8 bytes on a 64-bit system. Any other length ends in an error without a call.
    if (Capability(lun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &value) != IFD_SUCCESS || value.size() != sizeof(void*))
        return IFD_COMMUNICATION_ERROR;
    WaitFunction wait = nullptr;
    std::memcpy(&wait, value.data(), sizeof wait);
    return wait(lun, timeoutMs);
}

// WaitForEvent holds its calling thread, so a test that wants to cut the wait short calls this
// from another one.
long IfdEntries::StopWaiting(std::uint32_t lun) {
    std::vector<std::uint8_t> value;
    if (Capability(lun, TAG_IFD_STOP_POLLING_THREAD, &value) != IFD_SUCCESS || value.size() != sizeof(void*))
        return IFD_COMMUNICATION_ERROR;
    StopFunction stop = nullptr;
    std::memcpy(&stop, value.data(), sizeof stop);
    return stop(lun);
}

}  // namespace pcscbridge::testing
