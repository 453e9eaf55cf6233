// The client side of an object the host holds for a handle (event, mutex, mapping): its host object
// id, and for mappings the memory file that views map.
#pragma once

#include <cstdint>

#include "platform/base/unique_fd.h"
#include "platform/client/objects/handle_object.h"

namespace platform::client {

class HostObject : public HandleObject {
public:
    HostObject(HandleType type, std::uint64_t id) : type_(type), id_(id) {}
    HandleType Type() const override { return type_; }
    bool HostBound() const override { return true; }
    std::uint64_t Id() const { return id_; }

private:
    HandleType type_;
    std::uint64_t id_;
};

class MappingHandle : public HostObject {
public:
    MappingHandle(std::uint64_t id, UniqueFd fd, std::uint64_t size, DWORD protect, DWORD access)
        : HostObject(HandleType::Mapping, id),
          fd(std::move(fd)),
          size(size),
          protect(protect),
          access(access) {}
    UniqueFd fd;
    std::uint64_t size;
    DWORD protect;
    DWORD access;
};

}  // namespace platform::client
