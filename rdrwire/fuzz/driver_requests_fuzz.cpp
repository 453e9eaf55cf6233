// Fuzz target for the requests a process sends the reader driver through its device channel: opens
// of each kind, reads, writes and IOCTLs with malformed buffers, cancels and closes, on a reader
// plugged once into an I/O manager in this process. The input: a byte picking the name opened, then
// records of an op byte, a code byte (an IOCTL of the driver's, or any value), an output length byte
// and a length-prefixed input. Every request is answered or cancelled by the process's end, and the
// kernel then holds no request, file or pool block of the process.
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/usb_hub.h"
#include "platform/registry/registry.h"
#include "rdrwire/raw_channel.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/rdrwire/fake_usb_reader.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class Answers : public kernel::ReplySink {
public:
    void Send(const syshost::DeviceReplyHeader& header, const std::uint8_t*, std::size_t) override {
        std::lock_guard lock(mutex_);
        answered_[header.cookie] = true;
        changed_.notify_all();
    }
    // Whether every request up to `last` was answered within the bound.
    bool WaitAll(std::uint64_t first, std::uint64_t last) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (std::uint64_t c = first; c <= last; ++c)
                if (!answered_.count(c)) return false;
            return true;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, bool> answered_;
};

void SetText(const std::string& path, const char* name, const std::string& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

// One reader under the driver for the life of the process; unplugged and gone with the root at its end.
struct Kernel {
    testing_support::ScopedRoot root;
    std::unique_ptr<kernel::IoManager> io;
    std::shared_ptr<rdrwire_test::ScriptedUsbDevice> reader;
    std::uint32_t port = 0;
    Kernel() {
        SetText("SYSTEM\\CurrentControlSet\\Services\\rdrwire", "ImagePath", "System32\\drivers\\rdrwire.sys");
        SetText("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_4E2B&PID_0300", "Service", "rdrwire");
        io = std::make_unique<kernel::IoManager>(kernel::IoManager::Options{});
        reader = rdrwire_test::MakeFakeUsbReader(0x0300, "Reader", "S0");
        port = io->Usb().Plug(reader);
        FUZZ_CHECK(port != 0);
        io->Pnp().WaitIdle();
    }
    ~Kernel() {
        io->Usb().Unplug(port);
        io->Pnp().WaitIdle();
        io.reset();
    }
};

Kernel* g_kernel = nullptr;

Kernel& TheKernel() {
    if (g_kernel == nullptr) {
        g_kernel = new Kernel();
        std::atexit([] { delete g_kernel; });
    }
    return *g_kernel;
}

const char* const kNames[] = {"rdrwireu01\\vrnx_usb", "rdrwireu01\\devplug", "rdrwireu01\\cardsvc",
                              "vrnx_dev_52\\devplug", "rdrwireu01",           "rdrwireu02\\vrnx_usb"};
const std::uint32_t kCodes[] = {rdrwire::IOCTL_CCID_INT,
                                rdrwire::IOCTL_RAW_CLASS_REQUEST,
                                rdrwire::IOCTL_RAW_GET_DEVICE_INFO,
                                rdrwire::IOCTL_RAW_GET_DRIVER_VERSION,
                                rdrwire::IOCTL_SMARTCARD_IS_PRESENT,
                                rdrwire::IOCTL_SMARTCARD_IS_ABSENT,
                                rdrwire::IOCTL_SMARTCARD_SET_PROTOCOL_OLD,
                                rdrwire::IOCTL_SMARTCARD_SET_PROTOCOL_NEW,
                                rdrwire::IOCTL_SCBRIDGE_GET_REQUEST,
                                rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER,
                                rdrwire::IOCTL_SCBRIDGE_INIT_IFD};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Kernel& k = TheKernel();
    static std::uint64_t processKey = 100;
    static std::uint64_t cookie = 0;
    // Every input is a process of its own, of an ordinary user or of the host's.
    kernel::ProcessIdentity process{++processKey, 4242, (data[0] & 0x80) ? static_cast<std::uint32_t>(::geteuid())
                                                                          : 54321u,
                                    54321};
    auto answers = std::make_shared<Answers>();
    const std::uint64_t first = cookie + 1;
    auto submit = [&](syshost::DeviceOp op, std::uint32_t handle, std::uint32_t code, Bytes input,
                      std::uint32_t outLength, std::uint32_t flags = 0, bool withOutput = false) {
        kernel::DeviceRequest request;
        request.header.op = static_cast<std::uint32_t>(op);
        request.header.handle = handle;
        request.header.cookie = ++cookie;
        request.header.code = code;
        request.header.flags = flags;
        request.header.inLength = static_cast<std::uint32_t>(input.size());
        request.header.outLength = outLength;
        request.input = std::move(input);
        if (withOutput) {
            // The output buffer's contents travel too (direct and neither methods), guard bytes first.
            request.header.flags |= syshost::kDeviceWithOutput;
            request.output = Bytes(outLength, 0);
            if (outLength >= 4) std::copy(rdrwire::RawChannelGuard, rdrwire::RawChannelGuard + 4, request.output.begin());
        }
        k.io->Submit(process, std::move(request), answers);
    };
    const std::string name = kNames[(data[0] & 0x7F) % std::size(kNames)];
    submit(syshost::DeviceOp::Open, 4, 0xC0000000, Bytes(name.begin(), name.end()), 0);

    std::size_t pos = 1;
    for (int records = 0; pos + 4 <= size && records < 16; ++records) {
        const std::uint8_t op = data[pos], codeByte = data[pos + 1], outByte = data[pos + 2];
        std::size_t length = data[pos + 3];
        pos += 4;
        if (length > size - pos) length = size - pos;
        Bytes input(data + pos, data + pos + length);
        pos += length;
        // A read or IOCTL's buffers begin with the channel's guard bytes unless the input says otherwise.
        if ((op & 0x40) == 0 && input.size() >= 4) std::copy(rdrwire::RawChannelGuard, rdrwire::RawChannelGuard + 4, input.begin());
        const std::uint32_t code = codeByte < 0xF0 ? kCodes[codeByte % std::size(kCodes)]
                                                   : 0x80722200u + (codeByte & 0x0F) * 2;
        const std::uint32_t outLength = outByte < 0x80 ? outByte : (outByte & 0x7F) * 64u;
        const std::uint32_t handle = (op & 0x80) ? 5 : 4;
        switch (op & 0x07) {
            case 0:
            case 1:
                submit(syshost::DeviceOp::Control, handle, code, std::move(input), outLength,
                       (op & 0x08) ? syshost::kDeviceOverlapped : 0, (op & 0x10) != 0);
                break;
            case 2:
                submit(syshost::DeviceOp::Read, handle, 0, {}, outLength, (op & 0x08) ? syshost::kDeviceOverlapped : 0,
                       (op & 0x10) != 0);
                break;
            case 3:
                submit(syshost::DeviceOp::Write, handle, 0, std::move(input), 0);
                break;
            case 4:
                submit(syshost::DeviceOp::Cancel, handle, 0, {}, 0, syshost::kDeviceCancelAll);
                break;
            case 5:
                submit(syshost::DeviceOp::Open, 5, 0xC0000000, Bytes(input.begin(), input.end()), 0);
                break;
            case 6:
                submit(syshost::DeviceOp::Close, handle, 0, {}, 0);
                break;
            default: {
                const std::string other = kNames[codeByte % std::size(kNames)];
                submit(syshost::DeviceOp::Open, 5, 0xC0000000, Bytes(other.begin(), other.end()), 0);
                break;
            }
        }
    }
    // The process ends: whatever it left is cancelled and closed, and every request is answered.
    k.io->ProcessGone(process.key);
    FUZZ_CHECK(answers->WaitAll(first, cookie));
    kernel::KernelCounts counts{};
    for (int i = 0; i < 4000; ++i) {
        counts = k.io->Count();
        if (counts.irps == 0 && counts.files == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!(counts.irps == 0 && counts.files == 0)) std::fprintf(stderr, "irps %u files %u\n%s\n", static_cast<unsigned>(counts.irps), static_cast<unsigned>(counts.files), counts.detail.c_str());
    FUZZ_CHECK(counts.irps == 0 && counts.files == 0);
    return 0;
}
