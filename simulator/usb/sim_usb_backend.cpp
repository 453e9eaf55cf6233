/*
 * Translates the kernel layer's transfer calls into calls on the simulated device and its results
 * back again. Endpoint addresses become pipe indexes first, and the device's status codes are
 * folded into three kernel ones. A completion runs inside the call for control and OUT transfers,
 * while an IN transfer may wait in the device until the reader has output.
 */
#include "simulator/usb/sim_usb_backend.h"

#include "simulator/usb/usb_descriptors.h"

namespace sim::usb {

namespace {

int PipeOf(std::uint8_t endpoint) {
    switch (endpoint) {
    case kInterruptIn: return SimUsbDevice::kPipeInterrupt;
    case kBulkIn: return SimUsbDevice::kPipeBulkIn;
    case kBulkOut: return SimUsbDevice::kPipeBulkOut;
    default: return -1;
    }
}

kernel::usb::TransferResult ToKernel(TransferResult r) {
    kernel::usb::TransferResult out;
    switch (r.status) {
    case TransferStatus::kOk: out.status = kernel::usb::TransferStatus::Success; break;
    case TransferStatus::kStalled: out.status = kernel::usb::TransferStatus::Stall; break;
    // Cancelled, invalid and no-device results are not told apart on the kernel side.
    default: out.status = kernel::usb::TransferStatus::Error; break;
    }
    out.data = std::move(r.data);
    out.length = static_cast<std::uint32_t>(r.length);
    return out;
}

}  // namespace

void SimUsbBackend::Control(kernel::usb::TransferId, const kernel::usb::SetupPacket& setup,
                            std::vector<std::uint8_t> data, kernel::usb::TransferDone done) {
    done(ToKernel(device_->Control({setup.requestType, setup.request, setup.value, setup.index, setup.length}, data)));
}

void SimUsbBackend::Transfer(kernel::usb::TransferId id, std::uint8_t endpoint, std::vector<std::uint8_t> data,
                             std::uint32_t length, kernel::usb::TransferDone done) {
    int pipe = PipeOf(endpoint);
    auto complete = [done = std::move(done)](TransferResult r) { done(ToKernel(std::move(r))); };
    // An endpoint without a pipe is refused here, because the device indexes its per-pipe arrays
    // with this number.
    if (pipe < 0) {
        complete({TransferStatus::kStalled, {}, 0});
    } else if (endpoint & 0x80) {
        device_->SubmitIn(pipe, length, std::move(complete), id);
    } else {
        device_->SubmitOut(pipe, data, std::move(complete));
    }
}

// Control and OUT transfers are answered inside their call; only a waiting IN transfer can be taken back.
bool SimUsbBackend::Cancel(kernel::usb::TransferId id) { return device_->Forget(id); }

void SimUsbBackend::Abort(std::uint8_t endpoint) {
    int pipe = PipeOf(endpoint);
    if (pipe >= 0) device_->Abort(pipe, true);
}

void SimUsbBackend::ResetPort() {
    for (int pipe : {SimUsbDevice::kPipeInterrupt, SimUsbDevice::kPipeBulkIn, SimUsbDevice::kPipeBulkOut}) {
        // Aborting comes before ClearHalt, which pumps and could otherwise complete a transfer the
        // reset takes back.
        device_->Abort(pipe, true);
        device_->ClearHalt(pipe);
    }
    device_->Control({0x00, 0x09, 0, 0, 0});  // back to the unconfigured state
}

void SimUsbBackend::Unplugged() { device_->Unplug(); }

}  // namespace sim::usb
