// The failure path of KREL_CHECK and of an allocation the engine cannot go on without.
#include "engine/assert.h"

#include <cstdio>

namespace krel {

void check_failed(const char* text, const char* unit, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, unit, line);
    std::fflush(stderr);
    throw InvariantBroken{};
}

void out_of_memory() { throw OutOfMemory{}; }

}  // namespace krel
