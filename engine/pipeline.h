// One stream on two threads: the analysis of a frame (model, filterbank,
// MDCT, the mid/side choice) runs on a worker of the stream while the
// caller's thread quantizes and writes the frames before it. Nothing flows
// back from the rate loop or the bit stream into the analysis, so each
// frame's analysis is the one the single-thread path computes; the driver
// hands every frame's input to the worker and codes the frames in order.
// The worker lives from encoder_prepare to the end of the stream; between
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

// Frames in flight at most (analysed ahead of the one being coded).
constexpr int PIPELINE_DEPTH = 3;

// One frame in flight: its input and its analysis.
struct FrameSlot {
    int16_t samples[MAX_CHANNELS][FRAME_INPUT_SAMPLES];
    FrameAnalysis analysis;
};

// Runs the analysis of one slot; context is the caller's (the stream).
using AnalyzeFrame = void (*)(void* context, FrameSlot* slot);

struct PipelineWorker;  // the thread, its lock and the slots

// The pipeline's state in the stream's context; a fresh record runs nothing.
struct PipelineState {
    PipelineWorker* worker = nullptr;
    int64_t submitted = 0;  // frames handed to the worker
    int64_t coded = 0;      // frames taken back for coding
};

// Threads a stream uses for a PARAM_THREADS value: 2 for 0 (as many as
// help) and for 2 or more, 1 for 1 and for a negative value.
[[nodiscard]] int pipeline_threads_for(int32_t requested);

// Starts the worker. 0, or -1 when memory or a thread cannot be had (then
// nothing runs and the stream is coded on the caller's thread alone, with
// the same bytes).
[[nodiscard]] int pipeline_start(PipelineState* p, AnalyzeFrame analyze, void* context);

// Stops and joins the worker and frees the slots; harmless when none runs.
// Frames still in flight are dropped (the stream is being abandoned).
void pipeline_stop(PipelineState* p);

// 1 when a worker runs.
[[nodiscard]] int pipeline_running(const PipelineState* p);

// Frames handed over and not yet taken back.
[[nodiscard]] int pipeline_in_flight(const PipelineState* p);

// The slot the next frame's input and description go into; only while
// pipeline_in_flight < PIPELINE_DEPTH. pipeline_submit hands it over.
[[nodiscard]] FrameSlot* pipeline_next_slot(PipelineState* p);
void pipeline_submit(PipelineState* p);

// Waits for the oldest frame in flight to be analysed and returns its slot,
// which stays the caller's until pipeline_release_oldest. A check that
// failed or an allocation that could not be had in its analysis is thrown
// here, on the caller's thread, as it would have been there.
[[nodiscard]] FrameSlot* pipeline_wait_oldest(PipelineState* p);
void pipeline_release_oldest(PipelineState* p);

}  // namespace krel
