// Own binary: it replaces the allocation operators to watch the largest
// block the decompression asks for.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "record/mcap/compression.h"

namespace {

std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
// Larger requests are refused, so that a decompression that trusts a
// damaged size field fails here instead of taking the machine's memory.
constexpr size_t kRefuseAbove = size_t{1} << 30;

void* allocate(size_t size)
{
    if (g_watch.load()) {
        size_t seen = g_largest.load();
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
        if (size > kRefuseAbove) {
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using lirex::mcap::Compression;

// A chunk's uncompressed size comes from the file. A size that the
// compressed bytes cannot reach is refused before any room is made for it;
// the largest legitimate ratios still decompress.
TEST(ChunkSizeClaims, ASizeTheBytesCannotReachIsRefusedWithoutAllocatingIt)
{
    const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
    for (const Compression c : {Compression::Lz4, Compression::Zstd}) {
        const std::string name(lirex::mcap::compression_name(c));
        SCOPED_TRACE(name);
        std::vector<uint8_t> packed;
        ASSERT_TRUE(lirex::mcap::compress(c, zeros.data(), zeros.size(), packed));

        std::vector<uint8_t> out;
        std::string error;
        ASSERT_TRUE(lirex::mcap::decompress(name, packed.data(), packed.size(), zeros.size(), out, error)) << error;
        EXPECT_EQ(out, zeros);

        for (const uint64_t claim : {uint64_t{100} << 20, uint64_t{8} << 30}) {
            SCOPED_TRACE(claim);
            g_largest = 0;
            g_watch = true;
            bool ok = true;
            EXPECT_NO_THROW(ok = lirex::mcap::decompress(name, packed.data(), packed.size(), claim, out, error));
            g_watch = false;
            EXPECT_FALSE(ok);
            EXPECT_LT(g_largest.load(), size_t{1} << 20) << "asked for " << g_largest.load() << " bytes";
        }
    }
}

}  // namespace
