// Shows what a byte block's buffer holds at the moment it is released. This program replaces the
// array allocation functions so that it can look at one watched buffer just before it is freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "common/data/mem_block.h"

namespace {
const void* g_watched = nullptr;
std::size_t g_watchedSize = 0;
std::vector<BYTE> g_released;

void Watch(const CMemBlock& block) {
    g_watched = block.GetBytes();
    g_watchedSize = block.GetCapacity();
    g_released.clear();
}

bool ReleasedAllZero() {
    if (g_released.size() != g_watchedSize) return false;
    for (BYTE b : g_released)
        if (b != 0) return false;
    return true;
}
}  // namespace

void* operator new[](std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete[](void* p) noexcept {
    if (p != nullptr && p == g_watched) {
        const BYTE* bytes = static_cast<const BYTE*>(p);
        g_released.assign(bytes, bytes + g_watchedSize);
        g_watched = nullptr;
    }
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace {

TEST(MemBlockWipeTest, ReleaseWipesOnlyWhenAsked) {
    {
        CMemBlock plain("11 22 33");
        Watch(plain);
    }
    ASSERT_EQ(g_released.size(), g_watchedSize);
    EXPECT_EQ(g_released[0], 0x11);  // the watch sees what is left behind

    {
        CMemBlock secret("11 22 33");
        secret.SetWipeOnFree();
        Watch(secret);
    }
    EXPECT_TRUE(ReleasedAllZero());
}

TEST(MemBlockWipeTest, GrowingWipesTheOldBuffer) {
    CMemBlock secret("[16,170]");
    secret.SetWipeOnFree();
    secret.SetLength(4);  // bytes beyond the length still hold the secret
    Watch(secret);
    secret.SetLength(200);  // reallocates
    EXPECT_TRUE(ReleasedAllZero());
    EXPECT_EQ(secret[3], 170);  // the bytes in use moved along

    Watch(secret);
    secret.SetHexString("01");  // always reallocates
    EXPECT_TRUE(ReleasedAllZero());
}

}  // namespace
