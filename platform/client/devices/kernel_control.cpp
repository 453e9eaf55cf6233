/*
 * Turns each control call into one blocking round trip to the system host and returns the outcome
 * as a Win32 error. A request starts with its operation code, followed by the operands in a fixed
 * order. Calls that expect data back keep the reply and read its fields in the order they were
 * sent, since the fields carry no names. No state is kept here between calls.
 */
#include "platform/client/devices/kernel_control.h"

#include "platform/base/error.h"
#include "platform/base/ntstatus.h"
#include "platform/client/host/syshost_connection.h"

namespace platform::client {
namespace {

syshost::MessageWriter ControlRequest(syshost::KernelControlOp op) {
    syshost::MessageWriter request(syshost::Request::KernelControl);
    request.PutU32(static_cast<std::uint32_t>(op));
    return request;
}

// Folds two kinds of failure into one result: a round trip that failed gives the thread's last
// error, a completed one gives the error the host put in its reply.
DWORD Send(const syshost::MessageWriter& request, HostReply& reply) {
    // Drivers may take their time: a connection of its own, as for any blocking request.
    if (!CallHostBlocking(request, reply)) return GetLastError();
    return reply.error;
}

// A request naming one thing; its answer's fields in `answer` when given.
DWORD SendNamed(syshost::KernelControlOp op, const std::string& name, HostReply* answer = nullptr) {
    auto request = ControlRequest(op);
    request.PutString(name);
    HostReply reply;
    return Send(request, answer != nullptr ? *answer : reply);
}

}  // namespace

DWORD LoadHostPlugin(const std::string& name) { return SendNamed(syshost::KernelControlOp::LoadPlugin, name); }

DWORD LoadKernelDriver(const std::string& service) { return SendNamed(syshost::KernelControlOp::LoadDriver, service); }

DWORD UnloadKernelDriver(const std::string& service) {
    return SendNamed(syshost::KernelControlOp::UnloadDriver, service);
}

DWORD SendPnpAction(const std::string& instance, PnpAction action, std::int32_t* status) {
    auto request = ControlRequest(syshost::KernelControlOp::Pnp);
    request.PutString(instance).PutU32(static_cast<std::uint32_t>(action));
    HostReply reply;
    DWORD error = Send(request, reply);
    // Read before the error is looked at, so a given `status` is written even when the call fails;
    // it means something only when the result is ERROR_SUCCESS.
    std::uint32_t value = reply.Fields().GetU32();
    if (status != nullptr) *status = static_cast<std::int32_t>(value);
    return error;
}

DWORD SetSystemPowerState(std::uint32_t systemState) {
    auto request = ControlRequest(syshost::KernelControlOp::SystemPower);
    request.PutU32(systemState);
    HostReply reply;
    DWORD error = Send(request, reply);
    if (error != ERROR_SUCCESS) return error;
    auto status = static_cast<std::int32_t>(reply.Fields().GetU32());
    // An NTSTATUS with its top bit set is negative as a signed number: 0xC0000010 is mapped to a
    // Win32 error, while 0x00000103 (STATUS_PENDING) is positive and counts as success.
    return status < 0 ? platform::NtStatusToWin32Error(status) : ERROR_SUCCESS;
}

namespace {

DWORD CountingControl(syshost::KernelControlOp op, std::uint32_t* count) {
    auto request = ControlRequest(op);
    HostReply reply;
    DWORD error = Send(request, reply);
    // A failed call reports a count of 0, so the caller's variable never keeps an old value.
    std::uint32_t value = error == ERROR_SUCCESS ? reply.Fields().GetU32() : 0;
    if (count != nullptr) *count = value;
    return error;
}

}  // namespace

DWORD EnumerateRootDevices(std::uint32_t* made) {
    return CountingControl(syshost::KernelControlOp::EnumerateRoot, made);
}

DWORD RestartUsbHubs(std::uint32_t* restarted) {
    return CountingControl(syshost::KernelControlOp::RestartUsbHubs, restarted);
}

DWORD FailKernelAllocation(std::uint32_t n, std::uint32_t m) {
    auto request = ControlRequest(syshost::KernelControlOp::FailAllocation);
    request.PutU32(n).PutU32(m);
    HostReply reply;
    return Send(request, reply);
}

DWORD QueryKernelCounts(KernelCounts& counts) {
    auto request = ControlRequest(syshost::KernelControlOp::Counts);
    HostReply reply;
    DWORD error = Send(request, reply);
    if (error != ERROR_SUCCESS) return error;
    auto& in = reply.Fields();
    // The order of these reads is the wire format. A reply that ends early is noticed only at the
    // end, when `counts` has already been partly overwritten.
    counts.irps = in.GetU32();
    counts.links = in.GetU32();
    counts.interfaces = in.GetU32();
    counts.threads = in.GetU32();
    counts.poolBlocks = in.GetU32();
    counts.devices = in.GetU32();
    counts.files = in.GetU32();
    counts.faults = in.GetU32();
    counts.detail = in.GetString();
    return in.Ok() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD ListDeviceInterfaces(const std::string& classGuid, std::vector<std::string>& paths) {
    HostReply reply;
    DWORD error = SendNamed(syshost::KernelControlOp::Interfaces, classGuid, &reply);
    if (error != ERROR_SUCCESS) return error;
    auto& in = reply.Fields();
    std::uint32_t count = in.GetU32();
    paths.clear();
    // The count comes from the reply, so the loop also stops at the first failed read. With
    // ERROR_INVALID_DATA, `paths` may hold an incomplete list; after an error from the host it is
    // unchanged.
    for (std::uint32_t i = 0; i < count && in.Ok(); ++i) paths.push_back(in.GetString());
    return in.Ok() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD QueryDriverFile(const std::string& driverName, std::string& file) {
    HostReply reply;
    DWORD error = SendNamed(syshost::KernelControlOp::DriverFile, driverName, &reply);
    if (error != ERROR_SUCCESS) return error;
    auto& in = reply.Fields();
    file = in.GetString();
    return in.Ok() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

}  // namespace platform::client
