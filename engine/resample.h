// Sample-rate conversion of the input stage: four-point interpolation by the
// stream's rate_ratio, one channel at a time, carried across calls.
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace krel {

// One stream's conversion, per channel: the position of the next output
// sample relative to the next input sample, and the last five inputs taken.
// Owned by the input stage (the caller's thread).
struct ResampleState {
    double position[MAX_CHANNELS]{};
    int16_t history[MAX_CHANNELS][5]{};
};

// Converts one channel by rate_ratio into dest (at most dest_max samples),
// carrying the channel's position and history in *state; sets *consumed;
// returns the samples produced.
int resample_channel(ResampleState* state, const EncoderConfig* config, int16_t* dest, int dest_max,
                     const int16_t* src, int src_count, int* consumed, int channel);

// The input's length at the output rate of n input samples per channel: the
// output samples whose input position lies before the input's end.
int64_t input_at_output_rate(const EncoderConfig* config, int64_t n);

}  // namespace krel
