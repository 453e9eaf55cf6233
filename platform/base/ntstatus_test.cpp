/*
 * Checks which Win32 error each listed NTSTATUS turns into, and how the severity macros sort
 * statuses into success, warning and error.
 */
#include "platform/base/ntstatus.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"

TEST(NtStatusToWin32Error, MapsAsWindowsDoes) {
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_DEVICE_NOT_CONNECTED, 1167},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NO_SUCH_DEVICE, 433},
        {STATUS_INVALID_DEVICE_STATE, 22},
        {STATUS_DEVICE_BUSY, 170},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {static_cast<NTSTATUS>(0xC0FFEE00u), 317},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::NtStatusToWin32Error(c.status), c.error) << std::hex << c.status;
}

TEST(NtStatus, SeverityClasses) {
    // The top two bits of a status hold its severity: 0 success, 1 information, 2 warning, 3
    // error. NT_SUCCESS accepts the first two, so STATUS_MORE_ENTRIES passes although it is not
    // zero, while STATUS_DEVICE_BUSY, a warning, does not.
    EXPECT_TRUE(NT_SUCCESS(STATUS_MORE_ENTRIES));
    EXPECT_FALSE(NT_SUCCESS(STATUS_DEVICE_BUSY));
    EXPECT_TRUE(NT_WARNING(STATUS_DEVICE_BUSY));
    EXPECT_TRUE(NT_ERROR(STATUS_CANCELLED));
}
