// Seams and inspection that only tests use, apart from the units' contracts.
#pragma once

#include <cstdint>

namespace krel {

struct FrameAssemblyState;
struct StreamContext;

// ---- Allocation (util) ---------------------------------------------------------

// The next `count` allocations of alloc_zeroed succeed and every later one
// fails, until called with a negative count (the default: never fail).
void alloc_zeroed_fail_after(int count);

// ---- The driver (krel) ----------------------------------------------------------

// Driver and input-stage state, for inspection by tests.
struct DriverView {
    int32_t mf_size;
    int32_t pending_samples;
    const int16_t* sample_buffer[2];
    double resample_position[2];
    double slot_fraction;
    double slot_lag;
    int32_t stream_bits;
    int32_t last_frame_bits;
    double mid_side_ratio[2];
    int32_t resume_consumed;  // samples taken by a call stopped part-way; -1: none
};
DriverView encoder_driver_view(const StreamContext* ctx);

struct EncoderConfig;

// The input's length at the output rate of n input samples per channel, as
// the stream's facts count it (rounded up), for counts no test can feed.
int64_t encoder_length_at_output_rate(const EncoderConfig* config, int64_t n);

// Sets the counts the stream's facts come from, as if a stream of hours had
// been encoded: input samples per channel, audio frames, bytes delivered.
void encoder_set_counts(StreamContext* ctx, int64_t input_samples, int64_t frames_coded,
                        int64_t bytes_delivered);

// ---- The frame assembly (formatbitstream) ---------------------------------------

// A snapshot of the assembly's counters, for checks and tests.
struct FrameAssemblyCounters {
    int32_t this_frame_size;  // frame_length of the frame being filled (0: none)
    int32_t bit_count;        // bits written into it, header and side information included
    int32_t bits_remaining;   // free bits left in it
    int32_t queued_links;     // as of the last sum_queued_frames
    int32_t queued_frame_bits;
    int32_t queued_side_bits;
    int32_t side_queue_length;  // links in side_queue now
    int32_t free_links_length;  // links kept for reuse now
};
FrameAssemblyCounters frame_assembly_counters(const FrameAssemblyState* assembly);

}  // namespace krel
