// Requests of a process that has gone: one still queued when the process went opens nothing, so the
// process's files cannot come back after its cleanup.
#include "testing/rdrwire/test_fixture.h"

namespace {

using namespace rdrwire_test;

TEST_F(Rdrwire, AnOpenThatRunsAfterItsProcessWentOpensNothing) {
    Plug();
    io_->AddProcess(process_);
    io_->ProcessGone(process_.key);
    kernel::DeviceRequest late;
    late.header.op = static_cast<std::uint32_t>(syshost::DeviceOp::Open);
    late.header.handle = 4;
    late.header.cookie = ++cookie_;
    const std::string name = "rdrwireu01\\vrnx_usb";
    late.input.assign(name.begin(), name.end());
    io_->Run(process_, late, answers_);
    EXPECT_EQ(Wait(late.header.cookie).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(io_->Count().files, 0u);
    EXPECT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS) << "a request that comes now is a new process's";
    Close(4);
}

}  // namespace
