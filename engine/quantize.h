// The rate loops: the constant-bitrate loop (bit targets from the reservoir
// and the perceptual entropy, then the noise-allocation loop per granule and
// channel) and the variable-bitrate loop (a bisection over the budget of each
// granule and channel, then the choice of the frame's bitrate index).
//
// This unit has no state of its own: the stream's quantizer state (with the
// gain-search start and step and the masking offset that carry over from
// granule to granule) and its reservoir are handed in.
#pragma once

#include <cstdint>

#include "engine/quantize_pvt.h"
#include "engine/reservoir.h"

namespace krel {

constexpr int MAX_PART2_3_LENGTH = 4095;  // bits: the 12-bit side-information field

// Their steps, each checked on its own by the tests, are in
// engine/quantize_testing.h.

// Quantizes one frame of a constant-bitrate stream. pe and masking are the
// mid/side sets when the frame's mode_extension is 2; spectrum is converted
// to mid/side in place in that case. Arrays are [granule][channel].
void rate_loop_cbr(const EncoderConfig* config, const FrameRecord* frame, QuantizerState* quant,
                   ReservoirState* reservoir, const double pe[2][2], const double mid_side_ratio[2],
                   double spectrum[2][2][576], const MaskingRecord masking[2][2], SideInfo* l3_side,
                   int32_t quantized[2][2][576], ScaleFactors scalefactors[2][2]);

// Quantizes one frame of a variable-bitrate stream and writes the chosen
// bitrate index into frame->bitrate_index.
void rate_loop_vbr(const EncoderConfig* config, FrameRecord* frame, QuantizerState* quant,
                   ReservoirState* reservoir, const double pe[2][2], const double mid_side_ratio[2],
                   double spectrum[2][2][576], const MaskingRecord masking[2][2], SideInfo* l3_side,
                   int32_t quantized[2][2][576], ScaleFactors scalefactors[2][2]);

}  // namespace krel
