#include "testing/temp_root.h"

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

ScopedRoot::ScopedRoot() {
    if (const char* old = std::getenv("KAVIRA_ROOT")) previous_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "kavira-root-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary root");
    path_ = pattern;
    ::setenv("KAVIRA_ROOT", path_.c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
    if (previous_)
        ::setenv("KAVIRA_ROOT", previous_->c_str(), 1);
    else
        ::unsetenv("KAVIRA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
