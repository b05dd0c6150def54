// The control unit: the encoder configuration record, its defaults and
// resolution, PCM input buffering, the frame driver and the flush.
#pragma once

#include <cstdint>

namespace krel {

// The one record every engine stage takes first. Field order and types are
// part of the contract (the object's parameters address 32-bit fields).
struct EncoderConfig {
    uint32_t sample_count_hint;
    int32_t input_channels;
    int32_t input_rate_hz;
    int32_t output_rate_hz;
    int32_t analysis_mode;
    int32_t write_vbr_info;
    int32_t quality_level;
    int32_t quiet;
    int32_t channel_mode;
    int32_t channel_mode_locked;
    int32_t always_mid_side;
    int32_t bitrate_kbps;
    int32_t copyright;
    int32_t original_home;
    int32_t crc_protected;
    int32_t padding_policy;
    int32_t private_bit;
    int32_t reservoir_off;
    int32_t compare_mode;
    int32_t scalefac_scale_retry;
    int32_t subblock_gain_on;
    int32_t vbr_enabled;
    int32_t vbr_quality;
    int32_t vbr_min_kbps;
    int32_t vbr_max_kbps;
    int32_t lowpass_hz;
    int32_t highpass_hz;
    int32_t lowpass_width_hz;
    int32_t highpass_width_hz;
    const char* input_name;
    const char* output_name;
    int32_t ath_only;
    int32_t ath_lowered;
    float tonality_limit_khz;
    int32_t independent_block_types;
    int32_t long_blocks_only;
    int32_t emphasis;
    int32_t frames_done;
    int32_t frames_estimate;
    int32_t framesize;
    int32_t version_id;
    int32_t padding_bit;
    int32_t granules_per_frame;
    int32_t coded_channels;
    int32_t vbr_min_index;
    int32_t vbr_max_index;
    float rate_ratio;
    int32_t bitrate_index;
    int32_t sampling_frequency_index;
    int32_t mode_extension;
    float lowpass_start;
    float lowpass_end;
    float highpass_start;
    float highpass_end;
    int32_t lowpass_cut_band;
    int32_t highpass_cut_band;
    // Quality switches, set by encoder_prepare from quality_level.
    int32_t subband_filter_off;
    int32_t exact_quantize;
    int32_t noise_measure_on;
    int32_t noise_search_full;
    int32_t psy_model_on;
    int32_t region_search_mode;
};

}  // namespace krel
