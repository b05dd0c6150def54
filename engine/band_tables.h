// The scalefactor-band tables of the six coded rates and the MPEG-2
// scalefactor partitions: data that the quantizer, the Huffman counting and
// the frame encoder all read. A leaf beside engine/records.h.
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace krel {

// ---- Scalefactor-band boundaries ----------------------------------------------

// Start lines of the 22 long bands (then 576) and of the 13 short bands of
// one window (then 192) for one sample rate.
struct ScalefactorBandRow {
    int long_start[23];
    int short_start[14];
};

// Six rows indexed by version_id * 3 + sampling_frequency_index:
// 22.05, 24, 16 kHz (MPEG-2), then 44.1, 48, 32 kHz (MPEG-1).
extern const ScalefactorBandRow SCALEFACTOR_BANDS[6];

// The row of a stream's rate. Both indexes come from a resolved
// configuration (version_id 0..1, sampling_frequency_index 0..2); anything
// else is a broken invariant.
const ScalefactorBandRow* scalefactor_band_row(int version_id, int sampling_frequency_index);
const ScalefactorBandRow* scalefactor_band_row(const EncoderConfig* config);

// ---- MPEG-2 scalefactor partitions ---------------------------------------------

// MPEG-2 scalefactor partitions (channels without intensity stereo):
// [table][row][partition], table 0 without and table 2 with pre-emphasis
// (table 1 is not used here), row 0 long, 1 short (counts cover the three
// windows), 2 mixed blocks (not produced).
extern const int32_t SFB_PARTITION_COUNTS[3][3][4];
// Largest scalefactor each partition of a table can hold.
extern const int SFB_PARTITION_LIMITS[3][4];
// Bits needed for a scalefactor value 0..15.
extern const int SLEN_FOR_MAX[16];

}  // namespace krel
