// Counts general-heap allocations made by decomposition in steady state.
// The global operator new of this test binary is replaced by a counting one
// that forwards to malloc; it only counts on threads that ask for it, so the
// other tests run exactly as before. Sanitizer builds bring their own
// allocator and keep it: there the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "decompose/decompose.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_COUNT_ALLOCATIONS 0
#else
#define KV_COUNT_ALLOCATIONS 1
#endif

#if KV_COUNT_ALLOCATIONS
namespace {
thread_local bool g_counting = false;
thread_local long g_allocations = 0;

void* counted_alloc(size_t n) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

TEST(DecomposeAlloc, SteadyStateAllocatesNothing) {
#if !KV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting needs the plain allocator";
#else
    const std::string inputs[] = {
        "gw7;node.812|temp>OK:21.5|hum>OK:40||status",
        "dev1.U.AYvP5WgA|t1>U.C:yG|p1>U.P:2Do|w1>U.2q,daW:4Q|a1>ERR.m/s2:-O|x>U.Z:0|&u4pruyd|#eC9h|@aGk",
        "n.1|a>1:2|b>3:4|c>5:6|d>7:8|e>9:10|f>11:12|g>13:14|h>15:16|",  // 16 values, all inline
    };
    std::string tmpl;
    kv::Decomposition d;
    for (const std::string& in : inputs) ASSERT_TRUE(kv::decompose(in, tmpl, d));  // warm up

    long total = 0;
    for (int round = 0; round < 100; ++round) {
        for (const std::string& in : inputs) {
            g_allocations = 0;
            g_counting = true;
            const bool ok = kv::decompose(in, tmpl, d);
            g_counting = false;
            ASSERT_TRUE(ok);
            ASSERT_FALSE(d.values.on_heap());
            total += g_allocations;
        }
    }
    EXPECT_EQ(total, 0);

    // The counter does see allocations: a first decomposition into a fresh
    // buffer has to grow it.
    std::string fresh;
    g_allocations = 0;
    g_counting = true;
    kv::decompose(inputs[1], fresh, d);
    g_counting = false;
    EXPECT_GT(g_allocations, 0);
#endif
}

}  // namespace
