// Run-time processor checks for the wider vector paths.
#include "engine/cpu.h"

#include <atomic>

#include "engine/testing.h"

namespace krel {
namespace {

// Each check combines a processor test made once, on its first call, with this shared switch, read
// on every call, so the switch still works after the processor's answer is cached.
std::atomic<int> wide_allowed{1};

}  // namespace

int cpu_has_avx() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const int avx = __builtin_cpu_supports("avx") ? 1 : 0;
    return avx && wide_allowed.load(std::memory_order_relaxed);
#else
    return 0;
#endif
}

int cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const int avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
    return avx2 && wide_allowed.load(std::memory_order_relaxed);
#else
    return 0;
#endif
}

void cpu_allow_wide_vectors(int allow) {
    // Relaxed order is enough because the flag guards no other data.
    wide_allowed.store(allow ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace krel
