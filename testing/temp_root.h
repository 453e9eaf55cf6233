// Test fixture: a fresh, empty root folder per test, named by KAVIRA_ROOT while the test runs and
// removed afterwards. Tests never see each other's state or the developer's machine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// Makes the folder, names the current user as privileged in it (privileged_uids) and points
// KAVIRA_ROOT at it; when it goes out of scope it stops the root's system host (when one runs),
// restores the former value and removes the folder.
class ScopedRoot {
public:
    ScopedRoot();
    ~ScopedRoot();
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

class TempRootTest : public ::testing::Test {
protected:
    const std::filesystem::path& root() const { return root_.path(); }

private:
    ScopedRoot root_;
};

}  // namespace testing_support
