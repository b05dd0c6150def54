// Always-on invariant checks. A broken invariant is a bug in the engine, never
// the result of input. A failed check prints "Assertion failed: <text>, file
// <unit>, line <n>" on stderr and fails the engine call that was running:
// the entry point answers Status::invariant_broken and the stream is
// abandoned. The host process goes on.
#pragma once

namespace krel {

// Thrown by a failed check and by an allocation that the code cannot go on
// without; caught only by the engine's entry points (engine/encoder.cpp), which
// turn them into statuses. Never crosses an entry point.
struct InvariantBroken {};
struct OutOfMemory {};

[[noreturn]] void check_failed(const char* text, const char* unit, int line);
[[noreturn]] void out_of_memory();

}  // namespace krel

// KREL_CHECK prints the condition as written. KREL_CHECK_TEXT prints a
// given text instead, for the few checks whose diagnostic is a fixed text
// that clients and logs already know.
#define KREL_CHECK(expr) \
    ((expr) ? static_cast<void>(0) : ::krel::check_failed(#expr, __FILE__, __LINE__))
#define KREL_CHECK_TEXT(expr, text) \
    ((expr) ? static_cast<void>(0) : ::krel::check_failed(text, __FILE__, __LINE__))
