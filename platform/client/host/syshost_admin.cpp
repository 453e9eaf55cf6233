/*
 * Asks the host for its counts and process id over the process's shared connection; CallHost may
 * start a host when none runs.
 */
#include "platform/client/host/syshost_admin.h"

#include "platform/client/host/syshost_connection.h"

namespace platform::client {

bool QueryHostCounts(HostCounts& counts) {
    syshost::MessageWriter request(syshost::Request::Stats);
    HostReply reply;
    if (!CallHost(request, reply) || reply.error != 0) return false;
    auto& in = reply.Fields();
    counts.objects = in.GetU32();
    counts.named = in.GetU32();
    counts.processes = in.GetU32();
    counts.handles = in.GetU32();
    // Checked after all four reads, so on false `counts` may already be overwritten.
    return in.Ok();
}

std::uint32_t HostProcessId() {
    syshost::MessageWriter request(syshost::Request::Info);
    HostReply reply;
    if (!CallHost(request, reply) || reply.error != 0) return 0;
    return reply.Fields().GetU32();
}

}  // namespace platform::client
