// Fuzz target for the IFD handler's entries as pcscd calls them: the reader configuration's device
// name, then a run of entry calls whose units, actions, tags, control codes, commands and buffer
// sizes come from the input, with the resource manager's answers under the bridge scripted by the
// same input. No entry may write past the buffer pcscd gives or report more bytes than it holds.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pcscbridge/fuzz/scripted_resource_manager.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

// The root every slot of this process must name (the handler takes the process's from KAVIRA_ROOT).
constexpr char kRoot[] = "/kavira-fuzz-root";
constexpr DWORD kUnits = 3;  // units 0 and 1 get slots, 2 never has one

using WaitEntry = RESPONSECODE (*)(DWORD, int);
using StopEntry = RESPONSECODE (*)(DWORD);

std::vector<UCHAR> Bytes(pcscbridge_fuzz::Script& script, std::size_t count) {
    const std::string text = script.Text(count);
    return std::vector<UCHAR>(text.begin(), text.end());
}

// pcscd's buffer: exactly `room` bytes, so that the sanitizer sees a write past it.
struct Buffer {
    explicit Buffer(std::size_t room) : bytes(room == 0 ? 1 : room), length(static_cast<DWORD>(room)) {}
    std::vector<UCHAR> bytes;
    DWORD length;
};

DWORD CapabilityTag(pcscbridge_fuzz::Script& script) {
    static const DWORD kTags[] = {TAG_IFD_ATR,
                                  SCARD_ATTR_ATR_STRING,
                                  TAG_IFD_SLOTS_NUMBER,
                                  TAG_IFD_THREAD_SAFE,
                                  TAG_IFD_SIMULTANEOUS_ACCESS,
                                  TAG_IFD_POLLING_THREAD_WITH_TIMEOUT,
                                  TAG_IFD_STOP_POLLING_THREAD,
                                  TAG_IFD_POLLING_THREAD_KILLABLE,
                                  SCARD_ATTR_VENDOR_NAME,
                                  SCARD_ATTR_DEVICE_FRIENDLY_NAME};
    const std::uint8_t pick = script.Byte();
    return pick < std::size(kTags) ? kTags[pick] : script.Word();
}

void CallEntry(pcscbridge_fuzz::Script& script, const std::string& deviceName) {
    const DWORD lun = script.Byte() % kUnits;
    switch (script.Byte() % 9) {
    case 0:
        (void)IFDHICCPresence(lun);
        break;
    case 1: {
        static const DWORD kActions[] = {IFD_POWER_UP, IFD_POWER_DOWN, IFD_RESET, 0};
        Buffer atr(MAX_ATR_SIZE);
        if (IFDHPowerICC(lun, kActions[script.Byte() % 4], atr.bytes.data(), &atr.length) == IFD_SUCCESS)
            FUZZ_CHECK(atr.length <= MAX_ATR_SIZE);
        break;
    }
    case 2: {
        static const DWORD kProtocols[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW, 0};
        const DWORD protocol = kProtocols[script.Byte() % 4];
        (void)IFDHSetProtocolParameters(lun, protocol, script.Byte(), 0, 0, 0);
        break;
    }
    case 3: {
        std::vector<UCHAR> command = Bytes(script, script.Byte());
        const std::size_t room = script.Byte() * 2u;
        Buffer answer(room);
        SCARD_IO_HEADER send{}, receive{};
        send.Protocol = script.Byte() & 1;
        if (IFDHTransmitToICC(lun, send, command.data(), static_cast<DWORD>(command.size()), answer.bytes.data(),
                              &answer.length, &receive) == IFD_SUCCESS)
            FUZZ_CHECK(answer.length <= room);
        else
            FUZZ_CHECK(answer.length == 0 || answer.length == room);
        break;
    }
    case 4: {
        const DWORD code = script.Word();
        std::vector<UCHAR> in = Bytes(script, script.Byte());
        const std::size_t room = script.Byte();
        Buffer out(room);
        DWORD returned = 0xFFFFFFFF;
        (void)IFDHControl(lun, code, in.data(), static_cast<DWORD>(in.size()), out.bytes.data(), out.length,
                          &returned);
        FUZZ_CHECK(returned <= room || returned == 0xFFFFFFFF);
        break;
    }
    case 5: {
        const DWORD tag = CapabilityTag(script);
        const std::size_t low = script.Byte();
        const std::size_t room = low + (script.Byte() & 1 ? 256 : 0);
        Buffer value(room);
        if (IFDHGetCapabilities(lun, tag, &value.length, value.bytes.data()) == IFD_SUCCESS)
            FUZZ_CHECK(value.length <= room);
        break;
    }
    case 6: {
        std::vector<UCHAR> value = Bytes(script, script.Byte() % 8);
        (void)IFDHSetCapabilities(lun, CapabilityTag(script), static_cast<DWORD>(value.size()), value.data());
        break;
    }
    case 7: {
        // pcscd's polling thread: the wait and its stop as the capabilities hand them out, with
        // waits of a few milliseconds at most.
        WaitEntry wait = nullptr;
        StopEntry stop = nullptr;
        DWORD length = sizeof wait;
        if (IFDHGetCapabilities(lun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length,
                                reinterpret_cast<PUCHAR>(&wait)) != IFD_SUCCESS)
            break;
        length = sizeof stop;
        FUZZ_CHECK(IFDHGetCapabilities(lun, TAG_IFD_STOP_POLLING_THREAD, &length, reinterpret_cast<PUCHAR>(&stop)) ==
                   IFD_SUCCESS);
        const std::uint8_t how = script.Byte();
        (void)wait(lun, how % 3);
        if (how & 0x80) (void)stop(lun);
        break;
    }
    default: {
        (void)IFDHCloseChannel(lun);
        std::string name = deviceName;
        (void)IFDHCreateChannelByName(lun, name.data());
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool rooted = ::setenv("KAVIRA_ROOT", kRoot, 1) == 0;
    FUZZ_CHECK(rooted);
    auto& script = pcscbridge_fuzz::CurrentScript();
    script = {data, size};
    // The configuration's device name for unit 0; unit 1 follows the root's second reader.
    const std::string deviceName = script.Text(script.Byte());
    std::string name = deviceName;
    (void)IFDHCreateChannelByName(0, name.data());
    std::string second = std::string(kRoot) + ":1";
    FUZZ_CHECK(IFDHCreateChannelByName(1, second.data()) == IFD_SUCCESS);
    for (int step = 0; step < 64 && script.size > 0; ++step) CallEntry(script, deviceName);
    for (DWORD lun = 0; lun < kUnits; ++lun) (void)IFDHCloseChannel(lun);
    return 0;
}
