// Kernel handles (values with the top bit set, as kernel handles are): system threads, registry
// keys and named events a driver holds. ZwClose drops one; the teardown check counts them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kernel/wdm.h"

// The host links these (its C++ interface of the kernel library).
#pragma GCC visibility push(default)
namespace kernel {

enum class KernelHandleType { Thread, Key, Event };

struct KernelHandleObject {
    virtual ~KernelHandleObject() = default;
    virtual KernelHandleType Type() const = 0;
    // The object ObReferenceObjectByHandle hands out (nullptr: not referenceable).
    virtual PVOID Referenced() { return nullptr; }
};

HANDLE InsertKernelHandle(std::shared_ptr<KernelHandleObject> object);
std::shared_ptr<KernelHandleObject> FindKernelHandle(HANDLE handle);
std::shared_ptr<KernelHandleObject> RemoveKernelHandle(HANDLE handle);
std::uint32_t CountKernelHandles();
std::uint32_t CountRunningSystemThreads();

}  // namespace kernel
#pragma GCC visibility pop
