// Side-information records shared by the whole encoder, the quantizer tables
// and the quantization primitives from which the rate loops are built.
#pragma once

#include <cstdint>

#include "engine/psymodel.h"

namespace krel {

constexpr int Q_MAX = 256;              // number of step indices
constexpr int TOO_MANY_BITS = 100000;   // bit count of a granule that cannot be coded
constexpr int MAX_QUANTIZED = 8206;     // 8191 + 15, largest codable magnitude
constexpr int QUANT_TABLE_SIZE = 8208;  // entries of the quantizer tables

constexpr int NORM_TYPE = 0;
constexpr int START_TYPE = 1;
constexpr int SHORT_TYPE = 2;
constexpr int STOP_TYPE = 3;

// One per granule and channel: 28 signed 32-bit fields (pointers aside) in
// the order of the side-information syntax plus the encoder's working values.
struct GranuleInfo {
    int32_t part2_3_length;
    int32_t big_values;
    int32_t count1_quads;
    int32_t global_gain;
    int32_t scalefac_compress;
    int32_t window_switching_flag;
    int32_t block_type;
    int32_t mixed_block_flag;
    int32_t table_select[3];
    int32_t subblock_gain[3];
    int32_t region0_count;
    int32_t region1_count;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
    int32_t part2_length;
    int32_t long_sfb_count;
    int32_t short_sfb_start;
    int32_t count1_region_bits;
    const int32_t* sfb_partition_table;  // one row of four band counts; never null after a reset
    int32_t slen[4];
};

// One per frame (l3_side).
struct SideInfo {
    int32_t main_data_begin;  // bytes
    int32_t private_bits;
    int32_t drain_bits;
    int32_t scfsi[2][4];
    GranuleInfo gr[2][2];  // [granule][channel]
};

// One per granule and channel. -1 in granule 1 marks a long scalefactor
// shared with granule 0 through scfsi.
struct ScaleFactors {
    int32_t long_bands[22];
    int32_t short_bands[13][3];
};

struct NoiseMeasure {
    double bands_over;
    double max_noise_db;
    double average_over_db;
    double average_noise_db;
};

}  // namespace krel
