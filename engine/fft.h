// Windowed Hartley transforms of the input for the psychoacoustic model: one
// 1024-point block and three 256-point blocks per granule and channel, in
// single precision.
#pragma once

#include <cstdint>

#include "engine/records.h"  // BLKSIZE, SHORT_BLKSIZE

namespace krel {

// Entry j is the 8-bit bit reversal of j (always even).
extern const int16_t BIT_REVERSE_8[128];

// Half Hann windows sampled at half-integer points: the full window of n
// samples is W(i) = WINDOW[i] for i < n/2 and WINDOW[n - 1 - i] above.
// Built once per process and shared by every stream.
extern const float (&WINDOW_LONG)[512];
extern const float (&WINDOW_SHORT)[128];
// (cos, sin) of pi/8, pi/32, pi/128, pi/512: the rotation per butterfly of each stage.
extern const float (&TWIDDLE_SEEDS)[4][2];

// out[k] = sum over m of W(m) x(m) (cos(2 pi m k / 1024) + sin(2 pi m k / 1024)),
// k = 0..1023, with x = samples[channel][0..1023]. channel is 0 or 1.
void transform_long_block(float out[BLKSIZE], int channel, const int16_t* const samples[2]);

// out[b] = the same 256-point transform of samples[channel][192 (b + 1) ..
// 192 (b + 1) + 255], b = 0, 1, 2.
void transform_short_blocks(float out[3][SHORT_BLKSIZE], int channel,
                            const int16_t* const samples[2]);

// Finishes a transform of n = 256 or 1024 values whose first radix-4 stage
// (with windowing and bit-reversed loading) a front end has done.
void hartley_transform_in_place(float* data, int16_t n);
// The same with at most `lanes` (4 or 1) lines per vector operation; both
// give the same values.
void hartley_transform_lanes(float* data, int16_t n, int lanes);

}  // namespace krel
