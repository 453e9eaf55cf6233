// Test helper: throw-away system users (useradd -r), made for one test and removed when it ends
// however it ends, so that tests can run helpers as other local users. Only root can make them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class SystemUsers {
public:
    // Makes `count` users with names unique to this process; Ok() tells whether all exist.
    explicit SystemUsers(int count);
    ~SystemUsers();
    SystemUsers(const SystemUsers&) = delete;
    SystemUsers& operator=(const SystemUsers&) = delete;

    bool Ok() const { return ok_; }
    uid_t Uid(int index) const { return users_[static_cast<std::size_t>(index)].uid; }
    gid_t Gid(int index) const { return users_[static_cast<std::size_t>(index)].gid; }
    const std::string& Name(int index) const { return users_[static_cast<std::size_t>(index)].name; }

private:
    struct User {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    std::vector<User> users_;
    bool ok_ = false;
};

}  // namespace testing_support
