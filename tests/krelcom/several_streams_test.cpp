// Several streams in one process: encoder objects of different
// configurations interleaved block by block, on eight threads at once, one
// after another, and one object shared by threads. Every stream must equal
// the same stream encoded alone in a fresh process. Also run under
// ThreadSanitizer (make tsan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"
#include "tests/support/streams.h"

namespace krel::test {
namespace {

using Bytes = std::vector<unsigned char>;

// The stream of case i alone in a fresh process, encoded once per test run.
const Bytes& alone(size_t i) {
    static std::mutex lock;
    static std::map<size_t, Bytes> cache;
    const std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find(i);
    if (it == cache.end()) {
        std::string error;
        it = cache.emplace(i, encode_alone(i, &error)).first;
        EXPECT_FALSE(it->second.empty()) << error;
    }
    return it->second;
}

std::string name_of(size_t i) { return object_stream_cases()[i].name; }

// Runs the streams' calls round robin, a block each, until all are done.
void run_round_robin(std::vector<std::unique_ptr<ObjectStream>>* streams) {
    for (bool any = true; any;) {
        any = false;
        for (auto& s : *streams) {
            if (s->done()) continue;
            s->step();
            any = true;
        }
    }
}

// Groups of streams whose calls go round robin, a block each.
const std::vector<std::vector<size_t>> INTERLEAVED = {{0, 1}, {2, 3}, {4, 5},
                                                      {0, 2}, {1, 3}, {0, 1, 2, 3, 4, 5}};

TEST(SeveralStreams, InterleavedObjectsEachGiveTheirStreamAlone) {
    for (const std::vector<size_t>& group : INTERLEAVED) {
        std::vector<std::unique_ptr<ObjectStream>> streams;
        for (size_t i : group)
            streams.push_back(std::make_unique<ObjectStream>(object_stream_cases()[i]));
        run_round_robin(&streams);
        for (size_t k = 0; k < group.size(); ++k) {
            const size_t i = group[k];
            ASSERT_EQ(streams[k]->error(), "") << name_of(i);
            EXPECT_FALSE(streams[k]->bytes().empty()) << name_of(i);
            EXPECT_TRUE(streams[k]->bytes() == alone(i))
                << name_of(i) << " interleaved with " << group.size() - 1 << " other streams";
        }
    }
}

TEST(SeveralStreams, EightThreadsOfThreeStreamsEach) {
    constexpr int THREADS = 8;
    constexpr int STREAMS = 3;
    const size_t n = object_stream_cases().size();
    for (size_t i = 0; i < n; ++i) alone(i);  // the fresh processes first, before any thread
    std::vector<Bytes> results(THREADS * STREAMS);
    std::vector<std::string> errors(THREADS * STREAMS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Start together, so that the streams overlap.
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();
            for (int k = 0; k < STREAMS; ++k) {
                ObjectStream s(object_stream_cases()[static_cast<size_t>(t + k) % n]);
                s.run();
                errors[static_cast<size_t>(t * STREAMS + k)] = s.error();
                results[static_cast<size_t>(t * STREAMS + k)] = s.bytes();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) {
        for (int k = 0; k < STREAMS; ++k) {
            const size_t i = static_cast<size_t>(t + k) % n;
            const size_t r = static_cast<size_t>(t * STREAMS + k);
            ASSERT_EQ(errors[r], "") << name_of(i);
            EXPECT_TRUE(results[r] == alone(i))
                << name_of(i) << ", stream " << k << " of thread " << t;
        }
    }
}

// Streams on threads of their own (PARAM_THREADS 2, 3 and 0): interleaved
// with each other and with one-thread streams, and on eight threads at once,
// each equals its one-thread stream encoded alone.
ObjectStreamCase with_stream_threads(ObjectStreamCase c, int threads) {
    c.setup.threads = threads;
    return c;
}

TEST(SeveralStreams, ThreadedStreamsAreTheirOneThreadStreams) {
    const size_t n = object_stream_cases().size();
    for (size_t i = 0; i < n; ++i) alone(i);
    const int counts[] = {2, 3, 0, 1};
    std::vector<std::unique_ptr<ObjectStream>> streams;
    for (size_t i = 0; i < n; ++i)
        streams.push_back(std::make_unique<ObjectStream>(
            with_stream_threads(object_stream_cases()[i], counts[i % 4])));
    run_round_robin(&streams);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(streams[i]->error(), "") << name_of(i);
        EXPECT_TRUE(streams[i]->bytes() == alone(i))
            << name_of(i) << " on " << counts[i % 4] << " threads, interleaved";
    }

    constexpr int THREADS = 8;
    std::vector<Bytes> results(THREADS);
    std::vector<std::string> errors(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            ObjectStream s(with_stream_threads(object_stream_cases()[static_cast<size_t>(t) % n],
                                               counts[t % 3]));
            s.run();
            errors[static_cast<size_t>(t)] = s.error();
            results[static_cast<size_t>(t)] = s.bytes();
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) {
        const size_t i = static_cast<size_t>(t) % n;
        ASSERT_EQ(errors[static_cast<size_t>(t)], "") << name_of(i);
        EXPECT_TRUE(results[static_cast<size_t>(t)] == alone(i))
            << name_of(i) << " on " << counts[t % 3] << " threads, beside seven others";
    }
}

// The stream that follows one of another configuration (rate, VBR, mono,
// resampling, quality) in the same process owes nothing to it.
TEST(SeveralStreams, AStreamAfterAnotherConfigurationIsAsAlone) {
    const std::pair<size_t, size_t> orders[] = {{0, 2}, {2, 0}, {1, 4}, {3, 5}, {5, 1}, {4, 3}};
    for (const auto& o : orders) {
        ObjectStream first(object_stream_cases()[o.first]);
        first.run();
        ASSERT_EQ(first.error(), "") << name_of(o.first);
        ObjectStream second(object_stream_cases()[o.second]);
        second.run();
        ASSERT_EQ(second.error(), "") << name_of(o.second);
        EXPECT_TRUE(second.bytes() == alone(o.second))
            << name_of(o.second) << " after " << name_of(o.first);
        EXPECT_TRUE(first.bytes() == alone(o.first)) << name_of(o.first);
    }
}

// Calls on one object from several threads are taken one at a time. With
// blocks of the same samples, the stream does not depend on the order in
// which the threads' calls come: each call's output is fixed by its place in
// the stream, so the calls' outputs are those of one thread feeding the same
// blocks, and the completed information frame (counts and seek table of
// the whole stream) is the same.
TEST(SeveralStreams, OneObjectSharedByThreadsTakesTheirCallsInTurn) {
    constexpr int BLOCK = 1152;
    constexpr int THREADS = 3;
    constexpr int BLOCKS_PER_THREAD = 12;
    const StereoSignal block = make_signal({"music", 0, 0.5, 42}, BLOCK, 44100);
    auto create = [] {
        IClassFactory* factory = nullptr;
        IKrelEncoder* e = nullptr;
        EXPECT_EQ(
            DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&e)),
                  S_OK);
        factory->Release();
        EXPECT_EQ(e->SetParameter(PARAM_VBR, 1), S_OK);
        EXPECT_EQ(e->Initialize(), S_OK);
        return e;
    };
    // The outputs of the calls (as a sorted list), the last bytes and the
    // information frame.
    struct Outcome {
        std::vector<Bytes> calls;
        Bytes last, info_frame;
    };
    auto feed = [&](IKrelEncoder* e, int blocks, std::vector<Bytes>* calls) {
        std::vector<uint8_t> out(1 << 16);
        for (int b = 0; b < blocks; ++b) {
            std::vector<int16_t> left = block.left, right = block.right;
            int32_t count = 0;
            ASSERT_EQ(e->EncodeBuffer(left.data(), right.data(), BLOCK, out.data(),
                                      static_cast<int32_t>(out.size()), &count),
                      S_OK);
            ASSERT_GE(count, 0);
            calls->emplace_back(out.begin(), out.begin() + count);
        }
    };
    auto finish = [](IKrelEncoder* e, Outcome* o) {
        std::vector<uint8_t> out(1 << 20);
        int32_t count = 0;
        EXPECT_EQ(e->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count), S_OK);
        o->last.assign(out.begin(), out.begin() + count);
        IKrelStreamInfo* info = nullptr;
        ASSERT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
        EXPECT_EQ(info->GetInfoFrame(out.data(), static_cast<int32_t>(out.size()), &count), S_OK);
        o->info_frame.assign(out.begin(), out.begin() + count);
        info->Release();
        std::sort(o->calls.begin(), o->calls.end());
    };

    Outcome one_thread;
    IKrelEncoder* single = create();
    feed(single, THREADS * BLOCKS_PER_THREAD, &one_thread.calls);
    finish(single, &one_thread);
    single->Release();

    Outcome shared;
    IKrelEncoder* e = create();
    std::vector<std::vector<Bytes>> calls(THREADS);
    std::atomic<bool> feeding{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t] { feed(e, BLOCKS_PER_THREAD, &calls[static_cast<size_t>(t)]); });
    // A reader meanwhile: parameters, identity and the facts of an open stream.
    std::thread reader([&] {
        IKrelStreamInfo* info = nullptr;
        ASSERT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
        while (feeding.load()) {
            int32_t v = 0;
            EXPECT_EQ(e->GetParameter(PARAM_OUTPUT_RATE, &v), S_OK);
            EXPECT_EQ(v, 44100);
            int32_t f, b, d, p;
            EXPECT_EQ(info->GetStreamFacts(&f, &b, &d, &p), E_UNEXPECTED);
            EXPECT_EQ(e->SetParameter(PARAM_BITRATE, 320), S_OK);  // kept, changes nothing
        }
        info->Release();
    });
    for (std::thread& t : threads) t.join();
    feeding.store(false);
    reader.join();
    for (const std::vector<Bytes>& c : calls)
        shared.calls.insert(shared.calls.end(), c.begin(), c.end());
    finish(e, &shared);
    e->Release();
    ASSERT_FALSE(one_thread.info_frame.empty());
    EXPECT_TRUE(shared.calls == one_thread.calls);
    EXPECT_TRUE(shared.last == one_thread.last);
    EXPECT_TRUE(shared.info_frame == one_thread.info_frame);
}

}  // namespace
}  // namespace krel::test
