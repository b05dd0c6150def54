// One stream on up to three threads. The analysis of a frame (model,
// filterbank, MDCT, the mid/side choice) runs on a worker of the stream
// while the caller's thread runs the rate loop of the frames before it;
// with a third thread, a second worker writes the bits of the frames the
// rate loop finished (frame encoder, frame assembly, the drain into the
// call's output) beside both. Nothing flows back from the rate loop or the
// bit stream into the analysis, and nothing from the writing into the rate
// loop (the reservoir already knows the back-pointer the assembly will
// report), so each frame's work is the one the single-thread path does; the
// frame driver (engine/frame_driver) hands the frames over and takes them
// back in order.
// The workers live from encoder_prepare to the end of the stream; between
// feeding calls no frame is in flight.
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace krel {

// What the analysis of one frame hands to its coding.
struct FrameAnalysis {
    double spectrum[MAX_GRANULES][MAX_CHANNELS][GRANULE_LINES];
    MaskingRecord masking[MAX_GRANULES][MAX_CHANNELS];
    MaskingRecord masking_ms[MAX_GRANULES][MAX_CHANNELS];
    double perceptual_entropy[MAX_GRANULES][MAX_CHANNELS];
    double perceptual_entropy_ms[MAX_GRANULES][MAX_CHANNELS];
    double mid_side_ratio[MAX_GRANULES];  // the model's, as after this frame
    int32_t block_type[MAX_GRANULES][MAX_CHANNELS];
    int32_t mode_extension;
};

// Samples per channel a frame's analysis reads from the front of the frame
// buffer at most: framesize + 752 for MPEG-1.
constexpr int FRAME_INPUT_SAMPLES = 1152 + INITIAL_FILL;

// Frames in flight in the analysis at most (analysed ahead of the one the
// rate loop takes). Deep enough that the worker is woken once for several
// frames when it keeps up easily.
constexpr int PIPELINE_DEPTH = 8;

// Frames the rate loop finished whose bits are not yet written, at most.
constexpr int WRITE_DEPTH = 8;

// One frame in flight in the analysis: its input and its analysis.
struct FrameSlot {
    int16_t samples[MAX_CHANNELS][FRAME_INPUT_SAMPLES];
    FrameAnalysis analysis;
};

struct StreamContext;
struct CallOutput;

// One frame the rate loop finished: what its writing reads. `output` is
// the feeding call's record of where the frame's bytes go and what came of
// them (the writing fills it in).
struct CodedFrame {
    FrameRecord frame;
    SideInfo side;  // main_data_begin: the frame's back-pointer
    int32_t quantized[MAX_GRANULES][MAX_CHANNELS][GRANULE_LINES];
    ScaleFactors scalefactors[MAX_GRANULES][MAX_CHANNELS];
    int32_t frame_bits;
    int32_t next_main_data_begin;  // the reservoir's, in bytes, for the frame after
    CallOutput* output;
};

// Runs the analysis of one slot, or the writing of one coded frame, of the
// stream.
using AnalyzeFrame = void (*)(StreamContext* stream, FrameSlot* slot);
using WriteFrame = void (*)(StreamContext* stream, CodedFrame* frame);

struct PipelineWorker;  // a thread, its ring of slots and its hand-over

// The pipeline's state in the stream's context; a fresh record runs nothing.
struct PipelineState {
    PipelineWorker* analysis = nullptr;
    PipelineWorker* writer = nullptr;
};

// Threads a stream uses for a PARAM_THREADS value: 1 for 1 and for a
// negative value, 2 for 2, 3 for 0 (as many as help) and for 3 or more.
[[nodiscard]] int pipeline_threads_for(int32_t requested);

// Starts the workers for `threads` (2: the analysis; 3: the writing too).
// Answers the threads the stream then runs on: fewer when memory or a
// thread cannot be had (1: nothing runs and the stream is coded on the
// caller's thread alone, with the same bytes).
[[nodiscard]] int pipeline_start(PipelineState* p, int threads, AnalyzeFrame analyze,
                                 WriteFrame write, StreamContext* stream);

// Stops and joins the workers and frees the slots; harmless when none runs.
// Frames still in flight are dropped (the stream is being abandoned).
void pipeline_stop(PipelineState* p);

// 1 when the analysis worker runs.
[[nodiscard]] int pipeline_running(const PipelineState* p);

// 1 when the writing worker runs.
[[nodiscard]] int pipeline_writing(const PipelineState* p);

// Frames handed to the analysis and not yet taken back (0 when no analysis
// worker runs).
[[nodiscard]] int pipeline_in_flight(const PipelineState* p);

// 1 when the analysis holds as many frames as it can.
[[nodiscard]] int pipeline_full(const PipelineState* p);

// The slot the next frame's input goes into; only while the analysis is
// not full. pipeline_submit hands it over.
[[nodiscard]] FrameSlot* pipeline_next_slot(PipelineState* p);
void pipeline_submit(PipelineState* p);

// Waits for the oldest frame in flight to be analysed and returns its slot,
// which stays the caller's until pipeline_release_oldest. A check that
// failed or an allocation that could not be had in its analysis is thrown
// here, on the caller's thread, as it would have been there.
[[nodiscard]] FrameSlot* pipeline_wait_oldest(PipelineState* p);
void pipeline_release_oldest(PipelineState* p);

// The record the next coded frame goes into (only while the writer runs),
// once the writing of the frame that had it is done; pipeline_submit_coded
// hands it to the writer. A failure in the writing of an earlier frame is
// thrown here, on the caller's thread.
[[nodiscard]] CodedFrame* pipeline_next_coded(PipelineState* p);
void pipeline_submit_coded(PipelineState* p);

// Waits until every coded frame handed over is written; throws the first
// failure among them. Harmless when no writer runs.
void pipeline_finish_writes(PipelineState* p);

}  // namespace krel
