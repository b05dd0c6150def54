// What the processor offers beyond the SSE2 every x86-64 has: the vector
// paths that need more check here at run time (the build itself never
// assumes more than SSE2).
#pragma once

namespace krel {

// 1 when the processor runs AVX (four doubles per operation) and wide
// vectors are allowed, else 0.
[[nodiscard]] int cpu_has_avx();
// 1 when it also runs AVX2 (gathers) and wide vectors are allowed, else 0.
[[nodiscard]] int cpu_has_avx2();

// Callers ask at every use (never cache the answer), so that
// cpu_allow_wide_vectors (engine/testing.h) reaches every path.

}  // namespace krel
