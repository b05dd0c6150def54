#include "engine/reservoir.h"

#include <algorithm>

#include "engine/assert.h"
#include "engine/records.h"

namespace krel {

int reservoir_open_frame(ReservoirState* reservoir, const EncoderConfig* config,
                         const SideInfo* l3_side, int granule_mean_bits, int frame_bits) {
    // The frame assembly reports main_data_begin from the same bit count.
    KREL_CHECK_TEXT((l3_side->main_data_begin * 8) == reservoir->resv_size,
                    "(l3_side->main_data_begin * 8) == ResvSize");

    const int full = granule_mean_bits * config->granules_per_frame + reservoir->resv_size;

    // The frame plus what it leaves behind must fit the decoder's 960-byte
    // window, and the back-pointer must stay codable in 9 (MPEG-1) or 8 bits.
    int32_t max_bits =
        frame_bits <= RESERVOIR_FRAME_LIMIT_BITS ? RESERVOIR_FRAME_LIMIT_BITS - frame_bits : 0;
    max_bits = std::min(
        max_bits, config->version_id == 1 ? RESERVOIR_MAX_MPEG1_BITS : RESERVOIR_MAX_MPEG2_BITS);
    reservoir->reservoir_max = max_bits;
    return full;
}

void reservoir_granule_budget(const ReservoirState* reservoir, int granule_mean_bits,
                              int* target_bits, int* extra_bits) {
    const int32_t resv_size = reservoir->resv_size;
    const int32_t reservoir_max = reservoir->reservoir_max;

    *target_bits = granule_mean_bits;
    // Above 90 % of the cap the surplus goes into the target; below it each
    // granule holds back about 6.6 % of its share to fill the reservoir.
    const int high = reservoir_max * 9 / 10;
    int add = 0;
    if (resv_size > high) {
        add = resv_size - high;
        *target_bits += add;
    } else {
        *target_bits -= static_cast<int>(granule_mean_bits / 15.2);
    }
    *extra_bits = std::max(std::min(resv_size, reservoir_max * 6 / 10) - add, 0);
}

int reservoir_account_granule(ReservoirState* reservoir, const EncoderConfig* config,
                              const GranuleInfo* gi, int granule_mean_bits) {
    const int difference = granule_mean_bits / config->coded_channels - gi->part2_3_length;
    reservoir->resv_size += difference;
    return difference;
}

void reservoir_close_frame(ReservoirState* reservoir, SideInfo* l3_side) {
    int32_t& resv_size = reservoir->resv_size;
    // The rate loops keep every granule within the bits the open handed out.
    KREL_CHECK(resv_size >= 0);
    const int over = std::max(resv_size - reservoir->reservoir_max, 0);
    resv_size -= over;
    int drain = over;
    // main_data_begin counts bytes: the odd bits go out as stuffing too.
    const int odd = resv_size % 8;
    if (odd != 0) {
        drain += odd;
        resv_size -= odd;
    }
    l3_side->drain_bits = drain;
}

}  // namespace krel
