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

// Allows (1, the default) or forbids (0) the AVX and AVX2 paths from now on,
// process-wide, so that tests can check that the SSE2 paths give the same
// bytes. Not for use while streams are being encoded.
void cpu_allow_wide_vectors(int allow);

}  // namespace krel
