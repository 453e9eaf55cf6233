/*
 * Exercises the server end of a named pipe in this process against a client in a helper process.
 * One test streams data through a blocking pipe and closes it, the other polls a non-blocking pipe
 * and checks the error codes once the client is killed. In both, the pipe is created before the
 * child starts, so the name exists when the client opens it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ChildProcess;
using NamedPipesAcrossProcesses = testing_support::TempRootTest;

TEST_F(NamedPipesAcrossProcesses, EverythingWrittenBeforeTheCloseArrives) {
    const char* name = "\\\\.\\pipe\\cardprompt_1234";
    HANDLE server =
        CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                         PIPE_UNLIMITED_INSTANCES, 10000, 10000, 10, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ChildProcess reader("syshost_test_helper", {"pipe-read-all", name, "100000"});
    // The child may connect before this call, which then returns FALSE with ERROR_PIPE_CONNECTED.
    // That counts as success too.
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    std::vector<unsigned char> data(100000);
    // 251 does not divide the 4000-byte chunk, so neighbouring chunks start differently: offset 0
    // holds 0, offset 4000 holds 4000 % 251 = 235.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
    // More than the buffers hold: blocking writes wait for the reader.
    for (std::size_t sent = 0; sent < data.size(); sent += 4000) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(server, data.data() + sent, 4000, &written, nullptr));
        ASSERT_EQ(written, 4000u);
    }
    // Closes without a flush or disconnect, so the last bytes may still sit in the buffer and must
    // reach the reader all the same.
    CloseHandle(server);
    EXPECT_EQ(reader.Wait(), 0u);
}

TEST_F(NamedPipesAcrossProcesses, AClientThatDiesBreaksThePipe) {
    const char* name = "\\\\.\\pipe\\vrnx_key_pressed_53";
    HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                     PIPE_UNLIMITED_INSTANCES, 10000, 10000, 10, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ChildProcess client("syshost_test_helper", {"pipe-hold", name});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With PIPE_NOWAIT the connect call returns at once, so it is repeated until the error changes
    // from listening to connected or ten seconds pass.
    while (ConnectNamedPipe(server, nullptr) == FALSE && GetLastError() == ERROR_PIPE_LISTENING &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    char byte;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(server, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA) << "connected, nothing sent yet";

    client.Kill();
    // The host hands the client its end after it marks the pipe connected: a client killed in between
    // leaves the end with the host for the moment the host needs to find the client gone and drop it.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ReadFile(server, &byte, 1, &got, nullptr) && GetLastError() == ERROR_NO_DATA &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reads once more to show that the broken state lasts.
    EXPECT_FALSE(ReadFile(server, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    DWORD total = 0;
    EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    DWORD word = 0x10100000, written = 0;
    // On a write, ERROR_NO_DATA means the pipe is closing, not that it is empty as for the read
    // above.
    EXPECT_FALSE(WriteFile(server, &word, 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    // The server end was not disconnected from its dead client, so it cannot accept another.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(server);
}

}  // namespace
