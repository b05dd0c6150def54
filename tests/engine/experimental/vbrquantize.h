// An experimental variable-bitrate quantizer: for every coded band it
// searches the coarsest quantizer step whose noise stays within the band's
// allowed distortion, takes the global gain from the coarsest of them and
// derives the scalefactors from the differences. It stops there: nothing is
// quantized or counted, no bitrate is chosen and the reservoir is not
// touched. No encoding path calls it.
//
// Steps are exponents e: the quantizer step is 2^e, so one unit of e is four
// global_gain steps. This unit has no state; it reads and sets the stream's
// masking_offset.
#pragma once

#include <cstdint>

#include "engine/quantize_pvt.h"

namespace krel {

// Status of vbr_quantize_experimental when the scalefactors of a granule do
// not fit even with scalefac_scale 1.
constexpr int VBR_SCALEFACTORS_DO_NOT_FIT = 32;

// Largest step exponent the global gain can express: (255 - 210) / 4.
constexpr double VBR_MAX_STEP_EXPONENT = 11.25;

// Same arguments as the rate loops; pe, mid_side_ratio and quantized are not
// used. Sets masking_offset to 1, converts mid/side granules in place, and
// sets global_gain, scalefac_scale, preflag (long blocks) and the coded
// scalefactors of every used granule and channel. Returns 0, or
// VBR_SCALEFACTORS_DO_NOT_FIT at the first granule and channel whose
// scalefactors exceed their limits with either scalefactor scale; the side
// information is then incomplete and must not be coded.
[[nodiscard]] int vbr_quantize_experimental(const EncoderConfig* config, const FrameRecord* frame,
                                            QuantizerState* quant, const double pe[2][2],
                                            const double mid_side_ratio[2],
                                            double spectrum[2][2][576],
                                            const MaskingRecord masking[2][2], SideInfo* l3_side,
                                            int32_t quantized[2][2][576],
                                            ScaleFactors scalefactors[2][2]);

// Mean squared error per line of the width values values[i * stride] when
// quantized with the step `step` (each value reconstructed at the nearer of
// the two levels around it), or -1 when a value would quantize above
// MAX_CODED_VALUE. values_pow holds |x|^(3/4) at the same positions. Reads
// the process's quantizer tables (engine/quantize_pvt.h).
[[nodiscard]] double band_noise_at_step(const double* values, const double* values_pow, int stride,
                                        int width, double step);

// The step exponent of one band: the largest exponent tried (a binary search
// from -20.5 in seven halving rounds, then quarter steps just above the best)
// whose noise is within `allowed`, or, when none is, the first codable one.
// A band codable at no step tried is a broken invariant.
[[nodiscard]] double find_band_step(const double* values, const double* values_pow, int stride,
                                    double allowed, int width);

// Scalefactors from step exponents relative to the global gain's (each
// <= 0), with the scale of gi->scalefac_scale. The long form also decides
// preflag (pre-emphasis when every band 11..20 can take it) and sets
// long_bands[0..20]; the short form sets short_bands[0..11][0..2]. Every
// scalefactor gives a step no coarser than its band's exponent. Returns the
// largest excess of a scalefactor over its limit (15 for long bands 0..10
// and short bands 0..5, 7 above), 0 when all fit.
[[nodiscard]] int scalefactors_from_steps_long(const double relative_steps[21], GranuleInfo* gi,
                                               ScaleFactors* scalefactors);
[[nodiscard]] int scalefactors_from_steps_short(const double relative_steps[12][3],
                                                const GranuleInfo* gi, ScaleFactors* scalefactors);

}  // namespace krel
