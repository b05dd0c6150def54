// A heap that refuses large blocks on request: this header replaces the
// program's operator new and delete, so include it in one source file of a
// test program only. While a HeapRefusal lives, every block of at least its
// size throws std::bad_alloc, wherever in the process it is asked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace krel::test {

inline std::atomic<size_t> refuse_blocks_from{0};  // 0: every block is given

struct HeapRefusal {
    explicit HeapRefusal(size_t bytes) { refuse_blocks_from = bytes; }
    ~HeapRefusal() { refuse_blocks_from = 0; }
    HeapRefusal(const HeapRefusal&) = delete;
    HeapRefusal& operator=(const HeapRefusal&) = delete;
};

inline void* heap_take(size_t n) {
    const size_t limit = refuse_blocks_from.load();
    if (limit != 0 && n >= limit) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace krel::test

void* operator new(size_t n) { return krel::test::heap_take(n); }
void* operator new[](size_t n) { return krel::test::heap_take(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
