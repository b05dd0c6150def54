// The steps of the rate loops, apart so that tests can check each on its
// own; only engine/quantize.cpp and the tests include this.
#pragma once

#include <cstdint>

#include "engine/quantize.h"

namespace krel {

// ---- Constant bitrate ----------------------------------------------------

// Bit target of each channel of granule gr: the reservoir's share plus extra
// bits for a high perceptual entropy, channel 0 served from the pool first.
void target_bits_from_pe(const ReservoirState* reservoir, const EncoderConfig* config,
                         const double pe[2][2], const SideInfo* l3_side, int targets[2],
                         int granule_mean_bits, int gr);

// Mid/side frames: moves bits from the side channel (1) to the mid channel
// (0) according to the granule's mid/side ratio (0..0.5), then caps both at
// granule_mean_bits / 2 + 1200 (at most 4095).
void rebalance_mid_side_bits(int targets[2], double mid_side_ratio, int granule_mean_bits);

// Quantizes one granule and channel within `target` bits (scalefactors and
// Huffman data together). Fills quantized (magnitudes), scalefactors and gi
// (part2_3_length includes part2_length) with the best trial and returns its
// noise figures. gi must have been reset (reset_granule_info) by the caller.
// part2_3_length never exceeds target, and global_gain stays within 0..255.
// Starts the gain search of channel ch (0 or 1) where the last one ended.
NoiseMeasure noise_allocation_loop(const EncoderConfig* config, GainSearchState* search,
                                   const double spectrum[576], int target,
                                   const BandValues* allowed_distortion, int32_t quantized[576],
                                   ScaleFactors* scalefactors, GranuleInfo* gi, int ch);

// Binary search of global_gain from `start` towards `desired` Huffman bits,
// using and updating search->gain_search_step. Returns the bits at the last
// gain counted (left in gi->global_gain, always within 0..255).
int search_global_gain(const EncoderConfig* config, GainSearchState* search, int desired, int start,
                       int32_t quantized[576], const double spectrum_pow[576], GranuleInfo* gi);

// Raises global_gain one step at a time from its current value until the
// Huffman bits are at most max_bits (>= 0) and returns those bits. When even
// global_gain 255 does not fit, the highest bands of spectrum_pow are cleared,
// band by band, until the granule fits: the result never exceeds max_bits.
int raise_gain_until_fit(const EncoderConfig* config, double spectrum_pow[576],
                         int32_t quantized[576], int max_bits, GranuleInfo* gi);

// Raises by one the scalefactors of the bands with the largest noise
// (noise_ratio_db: row 0 long bands, row 1 + w short bands of window w) and
// amplifies their spectrum_pow values to match. When the largest value is
// exactly 0 dB the bands at 0 dB are raised, so every call raises at least
// one band and a full noise search always ends. Returns the largest new
// value of the raised bands.
double amplify_noisy_bands(const ScalefactorBandRow* bands, double spectrum_pow[576],
                           const GranuleInfo* gi, ScaleFactors* scalefactors,
                           const double noise_ratio_db[4][21]);

// 1 when `current` beats `best`: fewer bands over, or as many and an average
// over no larger; else 0.
int is_better_quantization(const NoiseMeasure* best, const NoiseMeasure* current);

// ---- Variable bitrate ----------------------------------------------------

// search->masking_offset = 10^((2q - 6 + 4 ((bits - 125) / 2375 - 1)) / 10), single
// precision: 2q - 6 dB at 2500 bits, 2q - 10 dB at 125 bits.
void set_masking_offset(GainSearchState* search, int vbr_quality, int bits);

// 1 when no band is over its allowed distortion and the maximum, average-over
// and average noise figures are all at most 0 dB.
int is_acceptable_quantization(const NoiseMeasure* noise);

// The steps of the VBR loop, apart so that each can be checked on its own.

// Least budget of a granule and channel: max(125, min_rate_share), 125 when
// nothing in the granule is audible; a short block adds max(pe, 1100), capped
// at 1800.
int vbr_min_bits(int min_rate_share, int audible, int block_type, double pe);

// Largest budget: the frame's bits at vbr_max_index shared over granules and
// channels plus 1200, at most 2500 and at least min_bits.
int vbr_max_bits(const EncoderConfig* config, int available_at_max_index, int min_bits);

// One trial of the budget bisection: quantizes with `budget` bits, returns 1
// when the result is acceptable (and stores the bits it used in *used_bits),
// else 0.
using VbrBudgetTrial = int (*)(void* context, int budget, int* used_bits);

// Bisection over min_bits..max_bits for the smallest acceptable budget.
// Returns the bits used by the best acceptable trial, or max_bits + 1 when no
// trial was acceptable. Budgets at or above a success are not tried.
int search_vbr_budget(int min_bits, int max_bits, VbrBudgetTrial trial, void* context);

// Mid/side frames: the side channel's budget from the mid channel's,
// trunc((1 - fac) / (1 + fac) * mid_bits) with fac = 0.33 (0.5 - r) / 0.5,
// at least 125.
int vbr_side_channel_bits(double mid_side_ratio, int mid_bits);

// Lowest bitrate index whose frame holds used_bits: from 1 when a granule was
// silent, else from vbr_min_index, up to vbr_max_index.
int choose_vbr_bitrate_index(const EncoderConfig* config, int silent_granule_seen, int used_bits,
                             const int available_bits[16]);

// Scales every used budget by available / used_bits (truncating) and returns
// the new sum.
int scale_vbr_budgets(const EncoderConfig* config, int chosen_bits[2][2], int available,
                      int used_bits);

}  // namespace krel
