// The frame driver on the stream's workers: a flush whose frames run through
// the pipeline stops where the one-thread flush stops, and a failure on the
// caller's thread stops the workers before the failing call is over.
#include "engine/frame_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bitstream.h"
#include "engine/krel.h"
#include "engine/testing.h"
#include "tests/support/context.h"

namespace krel {
namespace {

// What the feeding calls' ends showed: how many ended, how many of them ran
// their frames through the workers, and the workers running at the last.
int call_ends = 0;
int pipelined_calls = 0;
int workers_at_last_call_end = -1;
void note_call_end(const StreamContext*, int pipelined, int workers_running) {
    ++call_ends;
    pipelined_calls += pipelined;
    workers_at_last_call_end = workers_running;
}

// Observes the calls' ends while it lives.
struct ObservedCalls {
    ObservedCalls() { encoder_observe_call_ends(note_call_end); }
    ~ObservedCalls() { encoder_observe_call_ends(nullptr); }
};

EncoderConfig stream_setup(int input_rate_hz, int output_rate_hz, int bitrate_kbps, int threads) {
    EncoderConfig c;
    memset(&c, 0, sizeof c);
    encoder_set_defaults(&c);
    c.input_rate_hz = input_rate_hz;
    c.output_rate_hz = output_rate_hz;
    c.bitrate_kbps = bitrate_kbps;
    c.threads = threads;
    return c;
}

// Two channels of a loud, busy signal (dense frames: the reservoir and the
// held bytes fill fast).
void busy_signal(int n, std::vector<int16_t>* left, std::vector<int16_t>* right) {
    left->resize(static_cast<size_t>(n));
    right->resize(static_cast<size_t>(n));
    uint32_t noise = 12345;
    for (int i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double hiss = static_cast<int>(noise >> 20) - 2048;
        (*left)[i] = static_cast<int16_t>(9000 * std::sin(0.071 * i) + 4 * hiss);
        (*right)[i] = static_cast<int16_t>(8000 * std::sin(0.113 * i + 1) - 4 * hiss);
    }
}

// What a stream leaves behind: its bytes, its frames and the input stage as
// the flush left it.
struct Outcome {
    std::vector<unsigned char> bytes;
    int64_t frames = 0;
    int32_t mf_size = 0;
    double resample_position[2] = {};
    int64_t held = 0;  // bytes held when the flush began
    int pipelined_flush_passes = 0;
};

// Feeds the whole input in one call whose room is too small for any frame,
// so that its bytes are held until the buffer's limit stops the call, then
// flushes into room enough for everything that is left.
Outcome held_then_flushed(const EncoderConfig& setup, int n, bool* ok) {
    Outcome o;
    *ok = false;
    test::ContextPtr context = test::make_context();
    StreamContext* ctx = context.get();
    if (encoder_prepare(ctx, &setup) != Status::ok) return o;
    std::vector<int16_t> l, r;
    busy_signal(n, &l, &r);
    unsigned char tiny[1];
    int written = -1;
    // The call stops part-way: its bytes are held, near the limit.
    if (encoder_feed_pcm(ctx, l.data(), r.data(), n, tiny, 1, &written) != Status::output_full)
        return o;
    o.held = encoder_pending_bytes(ctx);
    std::vector<unsigned char> out(1 << 20);
    const ObservedCalls observed;
    pipelined_calls = 0;
    if (encoder_flush(ctx, out.data(), static_cast<int>(out.size()), &written) != Status::ok)
        return o;
    o.bytes.assign(out.begin(), out.begin() + written);
    o.frames = encoder_frames_coded(ctx);
    const DriverView v = encoder_driver_view(ctx);
    o.mf_size = v.mf_size;
    o.resample_position[0] = v.resample_position[0];
    o.resample_position[1] = v.resample_position[1];
    o.pipelined_flush_passes = pipelined_calls;
    *ok = true;
    return o;
}

// A flush whose silence passes run pipelined, after held bytes near the
// bit stream's limit and a room too small for any frame: it must stop at
// the frame that holds the input's end counting the frames still in the
// analysis, as the one-thread flush does, so the stream, its frame count
// and what the flush took of its silence are those of one thread.
TEST(FrameDriver, APipelinedFlushStopsWhereTheOneThreadFlushStops) {
    struct Case {
        const char* name;
        int input_rate_hz;
        int output_rate_hz;
        int bitrate_kbps;
        int samples;
    } cases[] = {
        {"24 kHz up to 32 kHz", 24000, 32000, 320, 40000},
        {"22.05 kHz up to 32 kHz", 22050, 32000, 320, 37000},
        {"44.1 kHz down to 32 kHz", 44100, 32000, 320, 70001},
        {"11.025 kHz up to 32 kHz", 11025, 32000, 320, 20000},
        {"16 kHz up to 32 kHz", 16000, 32000, 320, 30000},
        {"32 kHz as it is", 32000, 32000, 320, 50000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool ok = false;
        const Outcome one = held_then_flushed(
            stream_setup(k.input_rate_hz, k.output_rate_hz, k.bitrate_kbps, 1), k.samples, &ok);
        ASSERT_TRUE(ok);
        EXPECT_GT(one.held, BITSTREAM_BUFFER_SIZE / 3);
        EXPECT_EQ(one.pipelined_flush_passes, 0);
        for (const int threads : {1, 3}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Outcome got = held_then_flushed(
                stream_setup(k.input_rate_hz, k.output_rate_hz, k.bitrate_kbps, threads), k.samples,
                &ok);
            ASSERT_TRUE(ok);
            // Too much is held for the flush to hold its frames too: they go
            // out as they come, through the workers when the stream has them.
            if (threads == 3) {
                EXPECT_GT(got.pipelined_flush_passes, 0);
            }
            EXPECT_EQ(got.frames, one.frames);
            EXPECT_EQ(got.bytes, one.bytes);
            EXPECT_EQ(got.mf_size, one.mf_size) << "the flush took more silence than it needed";
            EXPECT_EQ(got.resample_position[0], one.resample_position[0]);
            EXPECT_EQ(got.resample_position[1], one.resample_position[1]);
        }
    }
}

// A broken invariant in the rate loop (on the caller's thread) of a frame
// whose call has earlier frames with the writer: the call fails, and the
// workers are stopped and joined before the call's records go (the writer
// drains into them), not only when the stream is released afterwards.
TEST(FrameDriver, AFailureOnTheCallersThreadStopsTheWorkersWithinTheCall) {
    struct Case {
        int threads;
        int64_t failing_frame;
        int workers;  // running while the stream is open
    } cases[] = {{3, 9, 2}, {3, 30, 2}, {2, 9, 1}, {1, 9, 0}};
    const int n = 1152 * 40;
    std::vector<int16_t> l, r;
    busy_signal(n, &l, &r);
    const ObservedCalls observed;
    for (const Case& k : cases) {
        SCOPED_TRACE("threads " + std::to_string(k.threads) + ", frame " +
                     std::to_string(k.failing_frame));
        test::ContextPtr context = test::make_context();
        StreamContext* ctx = context.get();
        const EncoderConfig setup = stream_setup(44100, 44100, 128, k.threads);
        ASSERT_EQ(encoder_prepare(ctx, &setup), Status::ok);
        std::vector<unsigned char> out(1 << 20);
        int written = 0;
        // A first call: the workers run on between calls.
        ASSERT_EQ(encoder_feed_pcm(ctx, l.data(), r.data(), 1152 * 4, out.data(), 0, &written),
                  Status::ok);
        EXPECT_EQ(workers_at_last_call_end, k.workers);
        EXPECT_EQ(encoder_workers_running(ctx), k.workers);

        encoder_fail_at_frame(ctx, k.failing_frame);
        call_ends = 0;
        std::vector<int16_t> l2(l), r2(r);
        testing::internal::CaptureStderr();
        const Status status =
            encoder_feed_pcm(ctx, l2.data(), r2.data(), n, out.data(), 0, &written);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, Status::invariant_broken);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(err.rfind("Assertion failed: frame.number != ctx->rate.fail_at_frame", 0), 0u)
            << err;
        // Stopped within the call, before its output record went.
        EXPECT_EQ(call_ends, 1);
        EXPECT_EQ(workers_at_last_call_end, 0);
        EXPECT_EQ(encoder_workers_running(ctx), 0);
        EXPECT_EQ(encoder_stream_open(ctx), 0);
    }
}

}  // namespace
}  // namespace krel
