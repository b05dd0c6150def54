// Always-on invariant checks. A broken invariant is a bug in the engine, never
// the result of input. KREL_CHECK prints "Assertion failed: <text>, file
// <unit>, line <n>" on stderr and fails the engine call that was running:
// the entry point answers Status::invariant_broken and the stream is
// abandoned. The host process goes on.
#pragma once

namespace krel {

// Thrown by a failed check and by an allocation that the code cannot go on
// without; caught only by the engine's entry points (engine/krel.cpp), which
// turn them into statuses. Never crosses an entry point.
struct InvariantBroken {};
struct OutOfMemory {};

[[noreturn]] void check_failed(const char* text, const char* unit, int line);
[[noreturn]] void out_of_memory();

}  // namespace krel

// `text` is the diagnostic, given as a string so that no name exists only to
// be printed.
#define KREL_CHECK(expr, text) \
    ((expr) ? static_cast<void>(0) : ::krel::check_failed(text, __FILE__, __LINE__))
