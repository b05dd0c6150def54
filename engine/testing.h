// Seams and inspection that only tests use, apart from the units' contracts.
#pragma once

#include <cstdint>

#include "engine/engine_status.h"
#include "engine/records.h"

namespace krel {

struct BitPart;
struct BitStream;
struct FrameAssemblyState;
struct PartBuffer;
struct RateState;
struct ResampleState;
struct StreamContext;

// ---- Allocation (memory) -------------------------------------------------------

// Every allocation of the engine (engine/memory.h) takes the next number of
// one count shared by the process.
// The next `count` allocations succeed and every later one fails, until
// called with a negative count (the default: never fail).
void alloc_zeroed_fail_after(int count);
// The count back to 0 and no allocation set to fail.
void allocation_faults_reset();
// Allocations taken since the last reset.
long allocations_taken();
// The allocation numbered index (counting from the last reset) fails; the
// others succeed. -1: none.
void allocation_fail_at(long index);

// ---- Processor paths (cpu) ------------------------------------------------------

// Allows (1, the default) or forbids (0) the AVX and AVX2 paths from now on,
// process-wide, so that tests can check that the SSE2 paths give the same
// bytes. Not for use while streams are being encoded.
void cpu_allow_wide_vectors(int allow);

// ---- The stream (encoder, frame_driver, resample) -------------------------------

// Driver and input-stage state, for inspection by tests.
struct DriverView {
    int32_t mf_size;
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

// The input's length at the output rate of n input samples per channel, as
// the stream's facts count it (rounded up), for counts no test can feed.
int64_t encoder_length_at_output_rate(const EncoderConfig* config, int64_t n);

// Sets the counts the stream's facts come from, as if a stream of hours had
// been encoded: input samples per channel, audio frames, bytes delivered.
void encoder_set_counts(StreamContext* ctx, int64_t input_samples, int64_t frames_coded,
                        int64_t bytes_delivered);

// Encodes one frame from channel0/channel1 (the front of a frame buffer
// holding mf_size samples per channel) and drains the complete bytes into
// out (outsize 0 = no limit) as the input stage does; *written = the bytes
// copied. output_full when they did not fit (they stay in the bit stream
// buffer, the frame counts as done).
Status encode_one_frame(StreamContext* ctx, const int16_t* channel0, const int16_t* channel1,
                        int mf_size, unsigned char* out, int outsize, int* written);

// The padding decision of frame->number's frame, carrying the average in
// *rate (set up by encoder_prepare).
void decide_frame_padding(RateState* rate, const EncoderConfig* config, FrameRecord* frame);

// 2 (mid/side) or 0 for a frame, from its block types, the granules'
// mid/side ratios and the neighbours' ratios.
int decide_mode_extension(const EncoderConfig* config, const FrameRecord* frame,
                          const double mid_side_ratio[2], double mid_side_ratio_prev,
                          double mid_side_ratio_next);

// The stream's rate-loop record and its resampler, for the units' own tests.
RateState* encoder_rate_state(StreamContext* ctx);
ResampleState* encoder_resampler(StreamContext* ctx);

// Bytes waiting in the stream's bit stream buffer (0 without one), and 1
// while the stream holds that buffer.
int64_t encoder_pending_bytes(const StreamContext* ctx);
int encoder_holds_output_buffer(const StreamContext* ctx);

// The stream's workers running now: 0, 1 (the analysis) or 2 (the writing too).
int encoder_workers_running(const StreamContext* ctx);

// Called as each feeding call's frame work ends (having coded its frames,
// stopped part-way or failed), before the call's own records go: whether
// its frames ran through the workers, and the workers running then (the
// flush's silence passes are such calls too). Process-wide; null for none.
using CallEndObserver = void (*)(const StreamContext* ctx, int pipelined, int workers_running);
void encoder_observe_call_ends(CallEndObserver observer);

// The rate loop of frame frame_number meets a broken invariant (-1: none).
void encoder_fail_at_frame(StreamContext* ctx, int64_t frame_number);

// Adds bytes to the reservoir's fill and to the next frame's back-pointer,
// as a miscounting stage would: the checks between them then fail.
void encoder_skew_reservoir(StreamContext* ctx, int reservoir_bytes, int back_pointer_bytes);

// ---- The frame assembly (frame_assembly) ----------------------------------------

// bit_count, this_frame_size and bits_remaining = 0. Leaves the link lists alone.
void reset_frame_assembly(FrameAssemblyState* assembly);

// Appends nbits of value to the main data of the frame being filled.
void put_main_data_bits(FrameAssemblyState* assembly, BitStream* bs, uint32_t value, int nbits);

// A part buffer grown (or shrunk) to capacity, keeping the elements in use;
// and a buffer loaded with a copy of part. Each returns the replacement (the
// old buffer is freed).
[[nodiscard]] PartBuffer* part_buffer_resize(PartBuffer* buffer, int capacity);
[[nodiscard]] PartBuffer* part_buffer_load(PartBuffer* buffer, const BitPart* part);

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
