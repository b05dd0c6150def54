// Run-time processor checks for the wider vector paths.
#include "engine/cpu.h"

namespace krel {

int cpu_has_avx() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const int avx = __builtin_cpu_supports("avx") ? 1 : 0;
    return avx;
#else
    return 0;
#endif
}

int cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const int avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
    return avx2;
#else
    return 0;
#endif
}

}  // namespace krel
