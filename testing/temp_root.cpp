#include "testing/temp_root.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "testing/test_guard.h"

namespace testing_support {

ScopedRoot::ScopedRoot() {
    if (const char* old = std::getenv("KAVIRA_ROOT")) previous_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "kavira-root-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary root");
    path_ = pattern;
    // What the test starts in the root is stopped, and the root removed, also when the test is killed.
    GuardRoot(path_);
    ::setenv("KAVIRA_ROOT", path_.c_str(), 1);
    // The user running the tests administers the test machine, as root does in the product.
    std::ofstream(path_ / "privileged_uids") << ::geteuid() << "\n";
    std::filesystem::permissions(path_ / "privileged_uids", std::filesystem::perms(0644));
}

ScopedRoot::~ScopedRoot() {
    // The root's system host (if a test started one) ends with the root: first this process lets go
    // of it, then the host is stopped and waited for, so that no host outlives its test.
    platform::client::DisconnectHost();
    syshost::StopHost(path_);
    if (previous_)
        ::setenv("KAVIRA_ROOT", previous_->c_str(), 1);
    else
        ::unsetenv("KAVIRA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    UnguardRoot(path_);
}

}  // namespace testing_support
