// The simulator's control server in its place in the root: a stale socket of its own user is
// replaced, anything else standing there is refused and left as it is.
#include "simulator/usb/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "testing/temp_root.h"

namespace {

using ControlServerTest = testing_support::TempRootTest;

std::string Echo(const std::string& request) { return "OK " + request; }

TEST_F(ControlServerTest, AStaleSocketIsReplacedAndAnythingElseIsLeft) {
    const auto path = root() / "kvsim.sock";
    std::ofstream(path) << "someone's";
    {
        sim::control::ControlServer server(path, Echo);
        EXPECT_FALSE(server.Start());
        EXPECT_EQ(server.Problem(), "kvsim.sock is not a socket");
    }
    std::ifstream left(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "someone's") << "never removed";
    std::filesystem::remove(path);

    // A socket left by a host that ended.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    sim::control::ControlServer server(path, Echo);
    ASSERT_TRUE(server.Start());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

}  // namespace
