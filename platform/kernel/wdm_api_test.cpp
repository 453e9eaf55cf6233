// The inline parts of the driver API: stack locations and completion-routine bookkeeping.
#include <gtest/gtest.h>

#include "platform/kernel/host_plugin.h"
#include "platform/kernel/usb.h"
#include "platform/kernel/wdm.h"

namespace {

// A three-entry IRP stack built by hand is walked one location down and back up, and control codes
// and structure sizes are compared with fixed numbers. Routine serves only as an address to
// compare.
NTSTATUS Routine(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

TEST(WdmApi, StackLocationsMoveDownAndUp) {
    IO_STACK_LOCATION stack[3] = {};
    IRP irp{};
    irp.StackCount = 3;
    irp.Stack = stack;
    // One past the three entries, matching stack + 3, so the first "next" location is the last
    // entry, stack[2].
    irp.CurrentLocation = 4;
    irp.Tail.Overlay.CurrentStackLocation = stack + 3;
    EXPECT_EQ(IoGetNextIrpStackLocation(&irp), &stack[2]);
    IoSetNextIrpStackLocation(&irp);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(&irp), &stack[2]);
    int context = 0;
    IoSetCompletionRoutine(&irp, Routine, &context, TRUE, FALSE, TRUE);
    EXPECT_EQ(stack[1].CompletionRoutine, &Routine);
    EXPECT_EQ(stack[1].Control, SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_CANCEL);
    IoSkipCurrentIrpStackLocation(&irp);
    EXPECT_EQ(irp.CurrentLocation, 4);
}

TEST(WdmApi, ControlCodesAndLayouts) {
    // 0x8072 << 16 gives 0x80720000, 0x885 << 2 gives 0x2214, and the method adds 2.
    EXPECT_EQ(CTL_CODE(0x8072, 0x885, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), 0x80722216u);
    EXPECT_EQ(CTL_CODE(FILE_DEVICE_SMARTCARD, 10, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x310028u);
    EXPECT_EQ(sizeof(DEVICE_CAPABILITIES), 64u);
    EXPECT_EQ(sizeof(USB_DEVICE_DESCRIPTOR), 18u);
}

}  // namespace
