// Pool memory of drivers: blocks with tags, counted so that the teardown check can name what a
// driver left allocated, and a test switch that makes the n-th allocation or mapping fail.
#pragma once

#include <cstdint>
#include <string>

// The host links these (its C++ interface of the kernel library).
#pragma GCC visibility push(default)
namespace kernel {

struct PoolCounts {
    std::uint32_t blocks = 0;
    std::uint64_t bytes = 0;
    std::string tags;  // "Tag1 x2, Tag2 x1" of the blocks still allocated
};
PoolCounts CountPool();

// The n-th pool allocation from now (1 = the next) fails; 0 turns it off. The same for mappings of
// request buffers (MmGetSystemAddressForMdlSafe).
void FailNthAllocation(std::uint32_t n);
void FailNthMapping(std::uint32_t n);
// Whether this mapping is to fail (counts one mapping).
bool MappingFails();

}  // namespace kernel
#pragma GCC visibility pop
