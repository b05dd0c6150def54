// Streams own their state: contexts encoding at the same time, interleaved
// on one thread or each on its own thread, and a context used again for a
// stream of another configuration, each give the bytes of the stream encoded
// alone.
#include "engine/stream_context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/testing.h"
#include "tests/support/context.h"
#include "tests/support/encode.h"
#include "tests/support/signals.h"

namespace krel::test {
namespace {

struct StreamCase {
    const char* name;
    EncodeSetup setup;
    const char* signal;
    double seconds;
};

// Different rates, modes, rate control and model settings, so that any state
// left behind or shared would show in the bytes.
const StreamCase CASES[] = {
    {"cbr_44k_joint", EncodeSetup().with_bitrate(128).with_mode(JOINT_STEREO).with_quality(5),
     "music", 1.5},
    {"vbr_22k_mono",
     EncodeSetup().with_output_rate(22050).with_mode(MONO).with_quality(2).with_vbr(4), "attacks",
     1.5},
    {"cbr_32k_stereo_crc",
     EncodeSetup()
         .with_output_rate(32000)
         .with_bitrate(96)
         .with_mode(STEREO)
         .with_quality(1)
         .with_crc(),
     "tones", 1.2},
    {"vbr_16k_joint_q9",
     EncodeSetup().with_output_rate(16000).with_mode(JOINT_STEREO).with_quality(9).with_vbr(9),
     "pink", 1.0},
};

StereoSignal signal_of(const StreamCase& c) {
    SignalShape shape;
    shape.kind = c.signal;
    shape.seed = 11;
    const auto samples = static_cast<size_t>(c.seconds * c.setup.input_rate);
    return make_signal(shape, samples, c.setup.input_rate);
}

// One stream fed block by block through its own context.
struct Stream {
    explicit Stream(const StreamCase& c)
        : setup(c.setup), signal(signal_of(c)), config(engine_config(c.setup)) {}

    bool start(StreamContext* context) {
        ctx = context;
        at = 0;
        bytes.clear();
        config = engine_config(setup);
        return encoder_prepare(ctx, &config) == Status::ok;
    }

    // Feeds the next `block` samples (the flush once the input is used up);
    // false when the stream has ended.
    bool step(int block) {
        std::vector<unsigned char> out(64 * 1024);
        if (at >= signal.size()) {
            const int n = flush_bytes(ctx, out.data(), 0);
            EXPECT_GE(n, 0);
            bytes.insert(bytes.end(), out.begin(), out.begin() + (n > 0 ? n : 0));
            return false;
        }
        const int n =
            static_cast<int>(std::min<size_t>(static_cast<size_t>(block), signal.size() - at));
        std::vector<int16_t> l(signal.left.begin() + static_cast<long>(at),
                               signal.left.begin() + static_cast<long>(at) + n);
        std::vector<int16_t> r(signal.right.begin() + static_cast<long>(at),
                               signal.right.begin() + static_cast<long>(at) + n);
        const int got = feed_pcm(ctx, l.data(), r.data(), n, out.data(), 0);
        EXPECT_GE(got, 0);
        bytes.insert(bytes.end(), out.begin(), out.begin() + (got > 0 ? got : 0));
        at += static_cast<size_t>(n);
        return true;
    }

    EncodeSetup setup;
    StereoSignal signal;
    EncoderConfig config;
    StreamContext* ctx = nullptr;
    size_t at = 0;
    std::vector<unsigned char> bytes;
};

// The stream encoded alone, in one call, through a fresh context.
std::vector<unsigned char> alone(const StreamCase& c) {
    const Encoded e = encode_with_engine(c.setup, signal_of(c));
    EXPECT_TRUE(e.ok) << c.name << ": " << e.error;
    return e.bytes;
}

TEST(StreamContexts, InterleavedStreamsEqualEachAlone) {
    std::vector<ContextPtr> contexts;
    std::vector<Stream> streams;
    for (const StreamCase& c : CASES) {
        contexts.push_back(make_context());
        ASSERT_NE(contexts.back(), nullptr);
        streams.emplace_back(c);
    }
    for (size_t i = 0; i < streams.size(); ++i) ASSERT_TRUE(streams[i].start(contexts[i].get()));
    // Blocks of different sizes per stream, calls alternating stream by stream.
    const int blocks[] = {1152, 4000, 577, 2500};
    bool running = true;
    while (running) {
        running = false;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].ctx == nullptr) continue;
            if (!streams[i].step(blocks[i])) {
                streams[i].ctx = nullptr;  // ended
            } else {
                running = true;
            }
        }
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::vector<unsigned char> want = alone(CASES[i]);
        ASSERT_GT(want.size(), 1000u);
        EXPECT_EQ(streams[i].bytes, want) << CASES[i].name << " interleaved with the others";
    }
}

// Regression: a context used again, for a stream of another rate, rate
// control and channel mode, must not carry anything from the stream before.
TEST(StreamContexts, AStreamAfterOneOfAnotherConfigurationEqualsItAlone) {
    const ContextPtr context = make_context();
    ASSERT_NE(context, nullptr);
    for (size_t pair = 0; pair < 2 * std::size(CASES); ++pair) {
        const size_t first = pair % std::size(CASES);
        const size_t second = (first + 1 + pair / std::size(CASES)) % std::size(CASES);
        for (size_t which : {first, second}) {
            Stream s(CASES[which]);
            ASSERT_TRUE(s.start(context.get()));
            while (s.step(3000)) {
            }
            if (which == second) {
                EXPECT_EQ(s.bytes, alone(CASES[second]))
                    << CASES[second].name << " after " << CASES[first].name;
            }
        }
    }
}

// Several threads, each encoding streams one after another through its own
// context, all at the same time.
TEST(StreamContexts, StreamsOnSeveralThreadsEqualEachAlone) {
    std::vector<std::vector<unsigned char>> want;
    for (const StreamCase& c : CASES) want.push_back(alone(c));
    constexpr int THREADS = 6;
    constexpr int STREAMS_PER_THREAD = 3;
    std::vector<std::vector<std::vector<unsigned char>>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &got] {
            const ContextPtr context = make_context();
            if (context == nullptr) return;
            for (int k = 0; k < STREAMS_PER_THREAD; ++k) {
                const StreamCase& c = CASES[(t + k) % std::size(CASES)];
                Stream s(c);
                if (!s.start(context.get())) return;
                while (s.step(1000 + 500 * t)) {
                }
                got[static_cast<size_t>(t)].push_back(s.bytes);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(got[static_cast<size_t>(t)].size(), static_cast<size_t>(STREAMS_PER_THREAD))
            << "thread " << t;
        for (int k = 0; k < STREAMS_PER_THREAD; ++k) {
            const size_t which = static_cast<size_t>((t + k) % std::size(CASES));
            EXPECT_EQ(got[static_cast<size_t>(t)][static_cast<size_t>(k)], want[which])
                << CASES[which].name << " on thread " << t << ", stream " << k;
        }
    }
}

TEST(StreamContexts, AFreshContextHoldsNothing) {
    const ContextPtr context = make_context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(encoder_stream_open(context.get()), 0);
    EXPECT_EQ(encoder_holds_output_buffer(context.get()), 0);
    EXPECT_EQ(context->quant.search.gain_search_step, 4);
    EXPECT_EQ(context->psy.pending_side_energy_ratio, 0.25);
    // Feeding or flushing without a stream is refused, not a crash.
    int16_t pcm[4] = {};
    unsigned char out[16];
    int written = -1;
    EXPECT_EQ(encoder_feed_pcm(context.get(), pcm, pcm, 4, out, sizeof out, &written),
              Status::no_stream);
    EXPECT_EQ(encoder_flush(context.get(), out, sizeof out, &written), Status::no_stream);
    stream_context_destroy(nullptr);  // harmless
}

}  // namespace
}  // namespace krel::test
