// The stream's workers: each a thread with a ring of slots. The caller
// fills a slot and submits it; the worker runs the slots in order; the
// caller takes them back in order. The two counts (submitted, finished) are
// atomic and order every hand-over, so each side sees the other's writes to
// a slot. A side with nothing to do spins a little before it sleeps, and a
// sleeper is woken only when it is needed: the caller wakes a worker once a
// few frames wait for it or when it must have one of them back; a worker
// wakes the caller only once the frame it waits for is done.
#include "engine/pipeline.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/assert.h"

namespace krel {

namespace {

// How the run of a slot ended: what the caller throws on taking it.
enum class Outcome { done, invariant_broken, out_of_memory };

constexpr int MAX_RING = PIPELINE_DEPTH > WRITE_DEPTH ? PIPELINE_DEPTH : WRITE_DEPTH;

// Frames waiting before a sleeping worker is woken (unless the caller needs
// one back first): one wake-up serves several frames.
constexpr int64_t WAKE_BATCH = 3;

// How long each side polls before it sleeps. The caller waits on the frame
// it needs next, usually for a fraction of a frame; a worker that ran dry
// waits for the next frame, which at low qualities comes within microseconds.
constexpr auto CALLER_SPIN = std::chrono::microseconds(60);
constexpr auto WORKER_SPIN = std::chrono::microseconds(15);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

struct PipelineWorker {
    int depth = 0;
    FrameSlot* frame_slots = nullptr;   // the analysis worker's ring
    CodedFrame* coded_slots = nullptr;  // the writer's ring
    AnalyzeFrame analyze = nullptr;
    WriteFrame write = nullptr;
    StreamContext* stream = nullptr;

    std::atomic<int64_t> submitted{0};  // by the caller
    std::atomic<int64_t> finished{0};   // by the worker
    std::atomic<bool> stop{false};
    std::atomic<bool> worker_asleep{false};
    std::atomic<int64_t> caller_waits_for{0};  // 0: the caller is not asleep
    std::mutex lock;                           // only to sleep and to wake
    std::condition_variable worker_wake;
    std::condition_variable caller_wake;
    Outcome outcome[MAX_RING]{};
    int64_t taken = 0;  // the caller's: frames taken back (or checked)
    std::thread thread;

    ~PipelineWorker() {
        delete[] frame_slots;
        delete[] coded_slots;
    }
};

namespace {

template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= end) return ready();
    }
}

// Wakes a worker that sleeps. Its flag is set under the lock before its last
// look at the counts, and the counts are stored before this look at the
// flag, so either it sees the new count or this sees it asleep.
void wake_worker(PipelineWorker* w) {
    if (!w->worker_asleep.load()) return;
    { std::lock_guard<std::mutex> held(w->lock); }
    w->worker_wake.notify_one();
}

void run_worker(PipelineWorker* w) {
    int64_t next = 0;
    Outcome failure = Outcome::done;
    for (;;) {
        auto ready = [w, &next] { return w->stop.load() || w->submitted.load() > next; };
        if (!spin_until(ready, WORKER_SPIN)) {
            std::unique_lock<std::mutex> held(w->lock);
            w->worker_asleep.store(true);
            while (!ready()) w->worker_wake.wait(held);
            w->worker_asleep.store(false);
        }
        if (w->stop.load()) return;
        const int index = static_cast<int>(next % w->depth);
        // Nothing may leave the thread: a failure goes to the caller. After
        // one, the state the later frames would build on is broken, so they
        // fail the same (the caller stops at the first).
        Outcome outcome = failure;
        if (failure == Outcome::done) {
            try {
                if (w->analyze != nullptr) {
                    w->analyze(w->stream, &w->frame_slots[index]);
                } else {
                    w->write(w->stream, &w->coded_slots[index]);
                }
            } catch (const InvariantBroken&) {
                outcome = Outcome::invariant_broken;
            } catch (const OutOfMemory&) {
                outcome = Outcome::out_of_memory;
            } catch (const std::bad_alloc&) {
                outcome = Outcome::out_of_memory;
            }
            failure = outcome;
        }
        w->outcome[index] = outcome;
        ++next;
        w->finished.store(next);
        const int64_t awaited = w->caller_waits_for.load();
        if (awaited != 0 && next >= awaited) {
            { std::lock_guard<std::mutex> held(w->lock); }
            w->caller_wake.notify_one();
        }
    }
}

// The caller hands over its next slot; the worker is woken once enough wait.
void submit(PipelineWorker* w) {
    const int64_t n = w->submitted.load(std::memory_order_relaxed) + 1;
    w->submitted.store(n);
    if (n - w->finished.load() >= WAKE_BATCH) wake_worker(w);
}

// The caller waits until `count` slots are finished.
void wait_finished(PipelineWorker* w, int64_t count) {
    auto ready = [w, count] { return w->finished.load() >= count; };
    if (ready()) return;
    wake_worker(w);  // it may be holding off for a batch
    if (spin_until(ready, CALLER_SPIN)) return;
    std::unique_lock<std::mutex> held(w->lock);
    w->caller_waits_for.store(count);
    while (!ready()) w->caller_wake.wait(held);
    w->caller_waits_for.store(0);
}

// Throws what the run of slot `index` ended with.
void rethrow(const PipelineWorker* w, int index) {
    if (w->outcome[index] == Outcome::invariant_broken) throw InvariantBroken{};
    if (w->outcome[index] == Outcome::out_of_memory) throw OutOfMemory{};
}

// A worker for the ring of depth slots, or null when memory or a thread
// cannot be had.
PipelineWorker* start_worker(int depth, AnalyzeFrame analyze, WriteFrame write,
                             StreamContext* stream) {
    auto* w = new (std::nothrow) PipelineWorker();
    if (w == nullptr) return nullptr;
    w->depth = depth;
    w->analyze = analyze;
    w->write = write;
    w->stream = stream;
    if (analyze != nullptr) {
        w->frame_slots = new (std::nothrow) FrameSlot[depth];
    } else {
        w->coded_slots = new (std::nothrow) CodedFrame[depth];
    }
    if (w->frame_slots == nullptr && w->coded_slots == nullptr) {
        delete w;
        return nullptr;
    }
#ifndef _WIN32
    // The worker never takes the host's signals: they stay with the
    // threads the host made (a handler may count on interrupting them).
    // Windows delivers no signals to threads, so there is nothing to mask.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
#endif
    bool started = true;
    try {
        w->thread = std::thread(run_worker, w);
    } catch (const std::system_error&) {
        started = false;
    } catch (const std::bad_alloc&) {
        started = false;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    if (!started) {
        delete w;
        return nullptr;
    }
    return w;
}

void stop_worker(PipelineWorker* w) {
    if (w == nullptr) return;
    w->stop.store(true);
    { std::lock_guard<std::mutex> held(w->lock); }
    w->worker_wake.notify_one();
    w->thread.join();
    delete w;
}

}  // namespace

int pipeline_threads_for(int32_t requested) {
    if (requested == 0 || requested >= 3) return 3;
    return requested == 2 ? 2 : 1;
}

int pipeline_start(PipelineState* p, int threads, AnalyzeFrame analyze, WriteFrame write,
                   StreamContext* stream) {
    pipeline_stop(p);
    if (threads < 2) return 1;
    p->analysis = start_worker(PIPELINE_DEPTH, analyze, nullptr, stream);
    if (p->analysis == nullptr) return 1;
    if (threads < 3) return 2;
    p->writer = start_worker(WRITE_DEPTH, nullptr, write, stream);
    return p->writer != nullptr ? 3 : 2;
}

void pipeline_stop(PipelineState* p) {
    // The writer first: it may be writing what the analysis fed.
    stop_worker(p->writer);
    stop_worker(p->analysis);
    p->writer = nullptr;
    p->analysis = nullptr;
}

int pipeline_running(const PipelineState* p) { return p->analysis != nullptr ? 1 : 0; }

int pipeline_writing(const PipelineState* p) { return p->writer != nullptr ? 1 : 0; }

int pipeline_in_flight(const PipelineState* p) {
    const PipelineWorker* w = p->analysis;
    if (w == nullptr) return 0;
    return static_cast<int>(w->submitted.load(std::memory_order_relaxed) - w->taken);
}

int pipeline_full(const PipelineState* p) {
    return pipeline_in_flight(p) == p->analysis->depth ? 1 : 0;
}

FrameSlot* pipeline_next_slot(PipelineState* p) {
    PipelineWorker* w = p->analysis;
    return &w->frame_slots[w->submitted.load(std::memory_order_relaxed) % w->depth];
}

void pipeline_submit(PipelineState* p) { submit(p->analysis); }

FrameSlot* pipeline_wait_oldest(PipelineState* p) {
    PipelineWorker* w = p->analysis;
    wait_finished(w, w->taken + 1);
    const int index = static_cast<int>(w->taken % w->depth);
    rethrow(w, index);
    return &w->frame_slots[index];
}

void pipeline_release_oldest(PipelineState* p) { ++p->analysis->taken; }

CodedFrame* pipeline_next_coded(PipelineState* p) {
    PipelineWorker* w = p->writer;
    const int64_t n = w->submitted.load(std::memory_order_relaxed);
    if (n - w->taken == w->depth) {
        // The slot's last frame must be written, and its failure is the
        // first not yet thrown.
        wait_finished(w, w->taken + 1);
        rethrow(w, static_cast<int>(w->taken % w->depth));
        ++w->taken;
    }
    return &w->coded_slots[n % w->depth];
}

void pipeline_submit_coded(PipelineState* p) { submit(p->writer); }

void pipeline_finish_writes(PipelineState* p) {
    PipelineWorker* w = p->writer;
    if (w == nullptr) return;
    const int64_t n = w->submitted.load(std::memory_order_relaxed);
    wait_finished(w, n);
    for (; w->taken < n; ++w->taken) rethrow(w, static_cast<int>(w->taken % w->depth));
}

}  // namespace krel
