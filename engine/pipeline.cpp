// The stream's analysis worker: a thread, a lock, and a ring of frame
// slots. The caller fills a slot and submits it; the worker analyses slots
// in order; the caller takes them back in order. The lock orders every
// hand-over, so each side sees the other's writes to a slot.
#include "engine/pipeline.h"

#include "engine/assert.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <new>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace krel {

struct PipelineWorker {
    FrameSlot slots[PIPELINE_DEPTH];
    AnalyzeFrame analyze = nullptr;
    void* context = nullptr;
    std::mutex lock;
    std::condition_variable work;   // a frame was submitted, or stop
    std::condition_variable ready;  // a frame was analysed
    int64_t submitted = 0;
    int64_t analysed = 0;
    // How the analysis of a slot ended: what the caller throws on taking it.
    enum class Outcome { done, invariant_broken, out_of_memory } outcome[PIPELINE_DEPTH]{};
    bool stop = false;
    std::thread thread;
};

namespace {

void run_worker(PipelineWorker* w) {
    std::unique_lock<std::mutex> held(w->lock);
    for (;;) {
        w->work.wait(held, [w] { return w->stop || w->analysed < w->submitted; });
        if (w->stop) return;
        const int index = static_cast<int>(w->analysed % PIPELINE_DEPTH);
        held.unlock();
        // Nothing may leave the thread: a failure goes to the caller.
        PipelineWorker::Outcome outcome = PipelineWorker::Outcome::done;
        try {
            w->analyze(w->context, &w->slots[index]);
        } catch (const InvariantBroken&) {
            outcome = PipelineWorker::Outcome::invariant_broken;
        } catch (const OutOfMemory&) {
            outcome = PipelineWorker::Outcome::out_of_memory;
        } catch (const std::bad_alloc&) {
            outcome = PipelineWorker::Outcome::out_of_memory;
        }
        held.lock();
        w->outcome[index] = outcome;
        ++w->analysed;
        w->ready.notify_one();
    }
}

}  // namespace

int pipeline_threads_for(int32_t requested) { return requested == 0 || requested >= 2 ? 2 : 1; }

int pipeline_start(PipelineState* p, AnalyzeFrame analyze, void* context) {
    pipeline_stop(p);
    auto* w = new (std::nothrow) PipelineWorker();
    if (w == nullptr) return -1;
    w->analyze = analyze;
    w->context = context;
    // The worker never takes the host's signals: they stay with the
    // threads the host made (a handler may count on interrupting them).
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        w->thread = std::thread(run_worker, w);
    } catch (const std::system_error&) {
        started = false;
    } catch (const std::bad_alloc&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        delete w;
        return -1;
    }
    p->worker = w;
    p->submitted = 0;
    p->coded = 0;
    return 0;
}

void pipeline_stop(PipelineState* p) {
    PipelineWorker* w = p->worker;
    if (w == nullptr) return;
    {
        std::lock_guard<std::mutex> held(w->lock);
        w->stop = true;
    }
    w->work.notify_one();
    w->thread.join();
    delete w;
    p->worker = nullptr;
    p->submitted = 0;
    p->coded = 0;
}

int pipeline_running(const PipelineState* p) { return p->worker != nullptr ? 1 : 0; }

int pipeline_in_flight(const PipelineState* p) { return static_cast<int>(p->submitted - p->coded); }

FrameSlot* pipeline_next_slot(PipelineState* p) {
    return &p->worker->slots[p->submitted % PIPELINE_DEPTH];
}

void pipeline_submit(PipelineState* p) {
    PipelineWorker* w = p->worker;
    ++p->submitted;
    {
        std::lock_guard<std::mutex> held(w->lock);
        w->submitted = p->submitted;
    }
    w->work.notify_one();
}

FrameSlot* pipeline_wait_oldest(PipelineState* p) {
    PipelineWorker* w = p->worker;
    std::unique_lock<std::mutex> held(w->lock);
    w->ready.wait(held, [w, p] { return w->analysed > p->coded; });
    const int index = static_cast<int>(p->coded % PIPELINE_DEPTH);
    if (w->outcome[index] == PipelineWorker::Outcome::invariant_broken) throw InvariantBroken{};
    if (w->outcome[index] == PipelineWorker::Outcome::out_of_memory) throw OutOfMemory{};
    return &w->slots[index];
}

void pipeline_release_oldest(PipelineState* p) { ++p->coded; }

}  // namespace krel
