// Always-on invariant checks. A broken invariant is a bug in the engine, never
// the result of input, so it stops the program with the expression, the unit
// and the line, in release builds too.
#pragma once

namespace krel {
[[noreturn]] void assertion_failed(const char* expression, const char* unit, int line);
}  // namespace krel

#define KREL_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::krel::assertion_failed(#expr, __FILE__, __LINE__))
