// The scalefactor-band and partition tables.
#include "engine/band_tables.h"

#include "engine/assert.h"

namespace krel {

// clang-format off
const ScalefactorBandRow SCALEFACTOR_BANDS[6] = {
    // 22.05 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464,
      522, 576},
     {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
    // 24 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464,
      540, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
    // 16 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464,
      522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    // 44.1 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418,
      576},
     {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
    // 48 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384,
      576},
     {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
    // 32 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550,
      576},
     {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
};
// clang-format on

const int32_t SFB_PARTITION_COUNTS[3][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
};

// Table 1 (scalefac_compress 400..499) has lengths up to 4, 4, 3, 0.
const int SFB_PARTITION_LIMITS[3][4] = {
    {15, 15, 7, 7},
    {15, 15, 7, 0},
    {7, 3, 0, 0},
};

// Entry m is the smallest n for which 2^n is greater than m: 7 still fits in 3 bits, 8 needs 4.
// The index must stay within 0..15, as the array has no entry beyond that.
const int SLEN_FOR_MAX[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};

// The result points into the constant table, so it stays valid for the whole run and the caller
// must not free it. Version 1 with index 2 gives row 5, the 32 kHz one.
const ScalefactorBandRow* scalefactor_band_row(int version_id, int sampling_frequency_index) {
    KREL_CHECK(version_id >= 0 && version_id <= 1);
    // Checked apart from the version because a wrong index can still land inside the table:
    // version 0 with index 3 would quietly give row 3, the 44.1 kHz bands.
    KREL_CHECK(sampling_frequency_index >= 0 && sampling_frequency_index <= 2);
    return &SCALEFACTOR_BANDS[version_id * 3 + sampling_frequency_index];
}

const ScalefactorBandRow* scalefactor_band_row(const EncoderConfig* config) {
    // config is read without a null check; its two indexes get their range checks in the other
    // overload.
    return scalefactor_band_row(config->version_id, config->sampling_frequency_index);
}

}  // namespace krel
