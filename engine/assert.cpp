#include "engine/assert.h"

#include <cstdio>
#include <cstdlib>

namespace krel {

void assertion_failed(const char* expression, const char* unit, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, unit, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace krel
