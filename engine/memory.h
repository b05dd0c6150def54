// The engine's allocator: every block a stream holds comes from here and goes
// back here, so that one count covers them all (engine/testing.h can make
// any one of them fail).
#pragma once

#include <cstddef>

namespace krel {

// A zeroed block of size bytes, or null when memory cannot be had (after
// "Unable to allocate <label>\n" on stderr when label is not null).
[[nodiscard]] void* alloc_zeroed(size_t size, const char* label);

// realloc: the block grown or shrunk to size bytes (the new part not
// zeroed), or null with the old block left as it was.
[[nodiscard]] void* alloc_resize(void* block, size_t size);

// A block that the code cannot go on without: never null; when memory cannot
// be had the engine call fails with Status::out_of_memory.
[[nodiscard]] void* alloc_zeroed_or_fail(size_t size);

void alloc_free(void* block);

}  // namespace krel
