// Bit reservoir: counts the main-data bits that earlier granules left unused
// (resv_size), lends them to later granules, caps the reservoir so that the
// back-pointer stays codable and drains the excess and the odd bits of each
// frame as stuffing. Only the rate loops call it.
#pragma once

#include <cstdint>

namespace krel {

struct EncoderConfig;
struct GranuleInfo;
struct SideInfo;

constexpr int RESERVOIR_FRAME_LIMIT_BITS = 7680;  // frame plus reservoir left after it (960 bytes)
constexpr int RESERVOIR_MAX_MPEG1_BITS = 4088;    // 511 bytes: largest 9-bit main_data_begin
constexpr int RESERVOIR_MAX_MPEG2_BITS = 2040;    // 255 bytes: largest 8-bit main_data_begin

// The stream's reservoir; a fresh record is the state of a new stream.
struct ReservoirState {
    int32_t resv_size = 0;      // bits left unused by earlier granules
    int32_t reservoir_max = 0;  // largest resv_size allowed after the current frame
};

// Opens a frame: checks main_data_begin * 8 == resv_size, sets reservoir_max
// and returns the bits available to the frame's main data,
// granule_mean_bits * granules_per_frame + resv_size (0 in a fresh record).
int reservoir_open_frame(ReservoirState* reservoir, const EncoderConfig* config,
                         const SideInfo* l3_side, int granule_mean_bits, int frame_bits);

// Budget of one granule (all channels): the target and a pool of extra bits
// that the constant-bitrate loop may add by perceptual entropy.
void reservoir_granule_budget(const ReservoirState* reservoir, int granule_mean_bits,
                              int* target_bits, int* extra_bits);

// After granule and channel `gi` is final: resv_size += granule_mean_bits /
// coded_channels - part2_3_length; returns that difference.
int reservoir_account_granule(ReservoirState* reservoir, const EncoderConfig* config,
                              const GranuleInfo* gi, int granule_mean_bits);

// Trims resv_size to reservoir_max and to whole bytes and puts the bits taken
// off into l3_side->drain_bits (written as stuffing by the frame encoder).
void reservoir_close_frame(ReservoirState* reservoir, SideInfo* l3_side);

}  // namespace krel
