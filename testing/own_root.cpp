// Built into every test program: a test program started without KAVIRA_ROOT runs on a fresh root of
// its own for its whole run, so that no test ever uses, starts a host in, or disturbs the machine's
// root (an installation's /var/lib/kavira and its service). The root, and the host a test started in
// it, go when the tests end; the test's guard removes them when the program is killed.
// A fixture's own root (temp_root.h) stands in front of this one while its test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/temp_root.h"
#include "testing/test_guard.h"

namespace {

class OwnRoot : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* named = std::getenv("KAVIRA_ROOT"); named != nullptr && *named != '\0') return;
        testing_support::GuardThisTest();
        root_ = std::make_unique<testing_support::ScopedRoot>();
    }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<testing_support::ScopedRoot> root_;
};

[[maybe_unused]] ::testing::Environment* const g_ownRoot = ::testing::AddGlobalTestEnvironment(new OwnRoot);

}  // namespace
