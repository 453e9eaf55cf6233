// IRP allocation and release inside the kernel (the driver API's IoAllocateIrp and IoFreeIrp are
// built on these), and the top of a device stack.
#pragma once

#include "platform/kernel/kernel_internal.h"

namespace kernel {

PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
// Ends the IRP's life as a request (no longer live) and drops the reference of its flow.
void FreeIrp(PIRP irp);
// Drops one reference; the memory goes with the last.
void ReleaseIrp(PIRP irp);
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

// A thread inside a driver's code: a dispatch routine of that driver, or a callback (completion,
// power completion, cancel routine), which must not block. A driver's library is unmapped only
// once no thread can still return into it (WaitUntilOutOfDriver).
class DriverCodeScope {
public:
    explicit DriverCodeScope(PDRIVER_OBJECT dispatchOf = nullptr);
    ~DriverCodeScope();
    DriverCodeScope(const DriverCodeScope&) = delete;
    DriverCodeScope& operator=(const DriverCodeScope&) = delete;

private:
    std::atomic<int>* counter_;
};

// Waits, at most `boundMs`, until no thread is in the driver's dispatch routines and no other
// thread runs a callback; false when the bound passed first.
bool WaitUntilOutOfDriver(KvDriverPrivate& driver, std::uint32_t boundMs);

}  // namespace kernel
