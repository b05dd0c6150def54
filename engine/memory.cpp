// The engine's allocator and its fault hook.
#include "engine/memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/assert.h"
#include "engine/testing.h"

namespace krel {

namespace {

// The fault hook, shared by the process. Every allocation takes a number
// from `taken`; the one numbered `fail_index` fails, and so does every one
// from `fail_from` on (-1: none).
std::atomic<long> taken{0};
std::atomic<long> fail_index{-1};
std::atomic<long> fail_from{-1};

bool allocation_allowed() {
    const long n = taken.fetch_add(1, std::memory_order_relaxed);
    const long only = fail_index.load(std::memory_order_relaxed);
    const long from = fail_from.load(std::memory_order_relaxed);
    return n != only && (from < 0 || n < from);
}

}  // namespace

void* alloc_zeroed(size_t size, const char* label) {
    void* block = allocation_allowed() ? std::calloc(size == 0 ? 1 : size, 1) : nullptr;
    if (block == nullptr && label != nullptr)
        std::fprintf(stderr, "Unable to allocate %s\n", label);
    return block;
}

void* alloc_resize(void* block, size_t size) {
    return allocation_allowed() ? std::realloc(block, size == 0 ? 1 : size) : nullptr;
}

void* alloc_zeroed_or_fail(size_t size) {
    void* block = alloc_zeroed(size, nullptr);
    if (block == nullptr) out_of_memory();
    return block;
}

void alloc_free(void* block) { std::free(block); }

void alloc_zeroed_fail_after(int count) {
    fail_index.store(-1);
    fail_from.store(count < 0 ? -1 : taken.load() + count);
}

void allocation_faults_reset() {
    fail_index.store(-1);
    fail_from.store(-1);
    taken.store(0);
}

long allocations_taken() { return taken.load(); }

void allocation_fail_at(long index) { fail_index.store(index); }

}  // namespace krel
