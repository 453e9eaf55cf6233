// The kvsim tool in a fresh root: the model table without a system host, then the readers through
// the simulator it starts in the host; its exit codes tell a caller what happened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"

namespace {

class KvsimTest : public testing_support::TempRootTest {
protected:
    DWORD Run(const std::vector<std::string>& arguments) {
        testing_support::ChildProcess kvsim("kvsim", arguments);
        EXPECT_TRUE(kvsim.Started());
        return kvsim.Wait();
    }

    // The host the first request starts serves a row of short programs, none of which stays
    // connected to it: on a loaded machine the gaps add up past the host's idle time, and the
    // readers would go with it. (The test's root stops the host at the end.)
    testing_support::ScopedEnv neverIdle_{"KAVIRA_SYSHOST_IDLE_MS", "-1"};
};

TEST_F(KvsimTest, ModelsNeedNoHostAndRequestsGoThroughTheOneItStarts) {
    EXPECT_EQ(Run({"models"}), 0u);
    EXPECT_FALSE(std::filesystem::exists(root() / "syshost.sock")) << "models started the host";
    EXPECT_FALSE(std::filesystem::exists(root() / "kvsim.sock"));
    EXPECT_EQ(Run({}), 2u);

    struct Case {
        std::vector<std::string> arguments;
        DWORD exitCode;
    };
    const Case cases[] = {
        {{"plug", "vinta"}, 0}, {{"list"}, 0},           {{"insert", "1", "processor"}, 0},
        {{"fault", "1", "wtx", "2"}, 0}, {{"display", "1"}, 0}, {{"plug", "nosuch"}, 1},
        {{"fault", "1", "bogus"}, 1},    {{"remove", "7"}, 1},
        {{"insert", "1", "signature", "sigs=3", "keyflag=0"}, 0}, {{"card", "1"}, 0},
        {{"insert", "1", "signature", "tries=99"}, 1},          {{"timeout", "1"}, 1},
        {{"unplug", "1"}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.arguments), c.exitCode) << c.arguments[0];
    struct stat socket {};
    ASSERT_EQ(::stat((root() / "kvsim.sock").c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 0777, 0666u) << "privileged users may connect; the server checks who they are";
}

}  // namespace
