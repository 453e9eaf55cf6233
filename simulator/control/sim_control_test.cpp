// The simulator's control client in a root where someone else listens on the control socket: a
// request (a PIN to type, say) never reaches a listener that is not the root's host.
#include "simulator/control/sim_control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "simulator/control/control_protocol.h"
#include "testing/child_wait.h"
#include "testing/temp_root.h"

namespace {

using SimControlTest = testing_support::TempRootTest;

TEST_F(SimControlTest, ASocketAnotherUserListensOnNeverHearsARequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    int heard[2];
    ASSERT_EQ(::pipe(heard), 0);
    const std::string path = (root() / sim::control::kSocketName).string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The listener's credentials are taken when it listens: another user's, from here on.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setgid(4321) != 0 || ::setuid(4321) != 0 || ::listen(fd, 4) != 0)
            ::_exit(2);
        char ready = 'L';
        if (::write(heard[1], &ready, 1) != 1) ::_exit(3);
        for (;;) {
            int client = ::accept(fd, nullptr, nullptr);
            pollfd pfd{client, POLLIN, 0};
            char buffer[256];
            char what = ::poll(&pfd, 1, 2000) > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0 ? 'R' : 'N';
            if (::write(heard[1], &what, 1) != 1) ::_exit(4);
            ::close(client);
        }
    }
    ::close(heard[1]);
    const std::optional<char> listening = testing_support::ReadByteWithin(heard[0]);
    std::optional<char> heardOf;
    if (listening == 'L') {
        sim::control::SimControl control(root());
        EXPECT_EQ(control.Request("pin 1 1234"), "ERR the control socket is not the system host's");
        heardOf = testing_support::ReadByteWithin(heard[0]);
    }
    testing_support::StopChild(child, "another user's listener", SIGKILL);
    ::close(heard[0]);
    ASSERT_EQ(listening, 'L') << "the other user's listener did not start";
    EXPECT_EQ(heardOf, 'N') << "the listener got the request, or never answered";
}

}  // namespace
