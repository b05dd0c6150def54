// The frame driver: one frame from the front of the frame buffer to bytes in
// the caller's output, in three steps that may run on three threads: the
// analysis (model, filterbank, MDCT, the mid/side choice), the rate loop
// (the frame's record, the quantizer and the reservoir) and the writing
// (the frame's bits and their drain into the call's output). Each step has
// its own record, written by its owner alone; what one step hands the next
// travels in the pipeline's rings (engine/pipeline.h), never through a
// record of the other.
#pragma once

#include <cstdint>

#include "engine/pipeline.h"
#include "engine/records.h"

namespace krel {

struct StreamContext;

// Owner: the analysis (the stream's analysis worker when it runs, else the
// caller's thread). The model's mid/side ratios of the last frame analysed,
// which the next frame's analysis reads; nothing else reads them. The
// filterbank's and the model's records (in the context) have this owner too.
struct AnalysisState {
    double mid_side_ratio[MAX_GRANULES]{};
    double side_energy_ratio[MAX_GRANULES]{};
};

// Owner: the rate loop (always the caller's thread). The frame count and
// the padding average. Each frame's analysis comes in through the analysis
// ring (FrameSlot) and its coded form goes out through the writing ring
// (CodedFrame). The quantizer's and the reservoir's records and the side
// information of the frame being coded (in the context) have this owner too.
struct RateState {
    int64_t frames_coded = 0;  // audio frames so far; the next frame's number
    // The average frame length's fraction of a slot (byte) and the running
    // lag that padding policy 2 holds at it.
    double slot_fraction = 0.0;
    double slot_lag = 0.0;
    int64_t fail_at_frame = -1;  // a test's broken invariant at this frame; -1 none
};

// Owner: the writing (the stream's writer when it runs, else the caller's
// thread; the caller touches it and the bit stream only while no coded
// frame is in the writing ring). The frame encoder's, the assembly's, the
// bit stream's and the information frame's records (in the context) have
// this owner too.
struct WritingState {
    // Bits of all frames formatted so far. Kept in 64 bits for the
    // information frame of very long streams; the frame differences work
    // modulo 2^32.
    uint64_t stream_bits = 0;
    int32_t last_frame_bits = 0;
    int64_t bytes_delivered = 0;  // bytes of the stream given to the client so far
};

// Where the bytes of a delivery may go: into the caller's buffer (bytes
// left, 0 = full), without limit, or nowhere: every byte is held in the bit
// stream buffer.
struct Room {
    enum class Kind { limited, unlimited, hold };
    Kind kind;
    int bytes;  // limited: bytes left in the caller's buffer
};
constexpr Room UNLIMITED_ROOM{Room::Kind::unlimited, 0};
constexpr Room HOLD_ROOM{Room::Kind::hold, 0};
// The room of a client's buffer of outsize bytes (0 = no limit).
constexpr Room room_of_buffer(int outsize) {
    return outsize == 0 ? UNLIMITED_ROOM : Room{Room::Kind::limited, outsize};
}
// What is left of room_total once written bytes went into it.
Room room_left(Room room_total, int written);

// What the caller was given: the bytes delivered, or nothing because they did
// not fit, or because a feeding call stopped part-way (kept: every byte stays
// in the bit stream).
struct Delivery {
    int bytes;
    bool kept;
};
constexpr Delivery NOTHING_DELIVERED{0, true};
constexpr Delivery delivered(int bytes) { return {bytes, false}; }

// Where the bytes of a call's frames go, and what came of them: the frame
// writing (on the caller's thread or the writer's) drains each frame there.
// Lives on the feeding call's stack; no frame that points at it outlives the
// call.
struct CallOutput {
    unsigned char* out;
    Room room;
    int total;  // bytes delivered into out so far
    bool held;  // a drain did not fit: the bytes stay pending
};

// Drains the bit stream's complete bytes into out within room (the
// writing's step; the caller's only while the writer is idle).
Delivery drain_into(StreamContext* ctx, unsigned char* out, Room room);

// The whole of one frame on the caller's thread: analysis, rate loop and
// writing into *call. mf_size is the frame buffer's fill (for its check).
void encode_frame(StreamContext* ctx, const int16_t* channel0, const int16_t* channel1, int mf_size,
                  CallOutput* call);

// The pipelined frame: the frame at the front of the frame buffer (its
// first mf_needed samples per channel) is handed to the analysis worker.
void submit_frame(StreamContext* ctx, const int16_t (*sample_buffer)[MFSIZE], int mf_needed);

// Codes the oldest frame in flight once the worker has analysed it: its
// rate loop here, its writing on the writer when one runs (into *call).
void code_oldest_frame(StreamContext* ctx, int mf_size, CallOutput* call);

// The workers' steps, as the pipeline runs them.
void analyze_slot(StreamContext* ctx, FrameSlot* slot);
void write_slot(StreamContext* ctx, CodedFrame* f);

}  // namespace krel
