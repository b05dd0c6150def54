// A heap that refuses blocks on request: this header replaces the program's
// operator new and delete, so include it in one source file of a test
// program only. While a HeapRefusal lives, every block of at least its size
// throws std::bad_alloc, wherever in the process it is asked for; while a
// HeapCountdown lives, the one allocation it counts down to does.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace krel::test {

inline std::atomic<size_t> refuse_blocks_from{0};  // 0: every block is given

struct HeapRefusal {
    explicit HeapRefusal(size_t bytes) { refuse_blocks_from = bytes; }
    ~HeapRefusal() { refuse_blocks_from = 0; }
    HeapRefusal(const HeapRefusal&) = delete;
    HeapRefusal& operator=(const HeapRefusal&) = delete;
};

inline std::atomic<long> allocations_until_refusal{-1};  // -1: none counted
inline std::atomic<const char*> spared_library{nullptr};

// True when a frame of the spared library is on the calling thread's stack.
inline bool called_from_spared_library() {
    const char* library = spared_library.load();
    if (library == nullptr) return false;
    void* frames[96];
    const int n = backtrace(frames, 96);
    for (int i = 0; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, library) != nullptr)
            return true;
    }
    return false;
}

// Allocation number `index` from now (0 the next one) throws, on any thread.
// Allocations made with a frame of the shared library whose file name holds
// `spared` on the stack are neither refused nor counted: for a library that
// is not safe against a throwing allocation, whose failure is not the
// program's to handle.
struct HeapCountdown {
    explicit HeapCountdown(long index, const char* spared = nullptr) {
        void* warm[1];
        backtrace(warm, 1);  // its first call loads what it needs
        spared_library = spared;
        allocations_until_refusal = index;
    }
    ~HeapCountdown() {
        allocations_until_refusal = -1;
        spared_library = nullptr;
    }
    HeapCountdown(const HeapCountdown&) = delete;
    HeapCountdown& operator=(const HeapCountdown&) = delete;
    // True once the counted allocation was refused.
    static bool fired() { return allocations_until_refusal.load() < -1; }
};

inline void* heap_take(size_t n) {
    const size_t limit = refuse_blocks_from.load();
    if (limit != 0 && n >= limit) throw std::bad_alloc();
    long left = allocations_until_refusal.load();
    if (left >= 0 && called_from_spared_library()) left = -1;
    while (left >= 0 && !allocations_until_refusal.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        allocations_until_refusal = -2;  // fired: no further refusal
        throw std::bad_alloc();
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace krel::test

void* operator new(size_t n) { return krel::test::heap_take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return krel::test::heap_take(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return krel::test::heap_take(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n) { return krel::test::heap_take(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
