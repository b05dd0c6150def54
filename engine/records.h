// The records and constants every stage of the engine shares: the stream's
// description (the configuration record), the coded rates, the frame
// geometry, the block types, the frame record, the side-information records,
// the model's result and the largest codable value. A leaf: it includes
// nothing of the engine, so that no stage has to reach up to the driver's
// header for them.
#pragma once

#include <cstdint>

namespace krel {

// ---- The configuration record ----------------------------------------------

// What the client sets and what resolution derives from it: the stream's
// description. The client fills one with encoder_set_defaults and its
// settings; encoder_prepare resolves a copy of it into the stream's context,
// and from then on every stage reads that copy as const.
struct EncoderConfig {
    // -- What the client sets: the object's parameters. Resolution may lower
    // or correct some of them (output_rate_hz, bitrate_kbps, channel_mode,
    // vbr_enabled, write_vbr_info, quality_level).
    int32_t input_channels;
    int32_t input_rate_hz;
    int32_t output_rate_hz;  // 0: chosen by resolution
    int32_t write_vbr_info;    // after resolution: the stream carries an information frame
    int32_t write_info_frame;  // a CBR stream carries one too
    int32_t quality_level;
    int32_t channel_mode;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    int32_t bitrate_kbps;  // 0: chosen by resolution
    int32_t crc_protected;
    int32_t vbr_enabled;
    int32_t vbr_quality;
    int32_t vbr_min_kbps;
    int32_t vbr_max_kbps;
    int32_t lowpass_hz;
    int32_t highpass_hz;
    int32_t lowpass_width_hz;
    int32_t highpass_width_hz;
    int32_t threads;  // of the stream: 1 (default) the caller's alone, 0 as many as help

    // -- What resolution derives (encoder_prepare), fixed for the stream.
    int32_t framesize;   // samples per channel of one frame: 576 x granules_per_frame
    int32_t version_id;  // 1 MPEG-1, 0 MPEG-2
    int32_t granules_per_frame;
    int32_t coded_channels;
    int32_t vbr_min_index;
    int32_t vbr_max_index;
    float rate_ratio;  // input rate / output rate
    int32_t sampling_frequency_index;
    float lowpass_start;  // filters as fractions of the Nyquist frequency
    float lowpass_end;
    float highpass_start;
    float highpass_end;
    int32_t lowpass_cut_band;
    int32_t highpass_cut_band;
    // Quality switches, from quality_level.
    int32_t subband_filter_off;
    int32_t exact_quantize;
    int32_t noise_measure_on;
    int32_t noise_search_full;
    int32_t psy_model_on;
    int32_t region_search_mode;
    int32_t bitrate_index;  // code of bitrate_kbps; a VBR frame chooses its own (FrameRecord)
};

// ---- The coded sample rate ----------------------------------------------------

// The six rates a stream can be coded at, numbered version_id * 3 +
// sampling_frequency_index as resolution leaves them. Tables kept per rate
// are indexed by this, so that their lookup has no failure case.
enum class CodedRate : int { hz22050, hz24000, hz16000, hz44100, hz48000, hz32000 };
constexpr int CODED_RATES = 6;
constexpr int CODED_RATE_HZ[CODED_RATES] = {22050, 24000, 16000, 44100, 48000, 32000};

// ---- Frame geometry ----------------------------------------------------------

constexpr int MAX_GRANULES = 2;
constexpr int MAX_CHANNELS = 2;
constexpr int GRANULE_LINES = 576;  // spectral lines per granule and channel
constexpr int BLKSIZE = 1024;       // the model's long transform, samples
constexpr int SHORT_BLKSIZE = 256;  // the model's short transform, samples
constexpr int MFSIZE = 3056;        // samples per channel of the frame buffer
constexpr int FFTOFFSET = 272;      // BLKSIZE - FFTOFFSET = 752
constexpr int INITIAL_FILL = 752;   // zero samples at the head of a new stream
static_assert(BLKSIZE - FFTOFFSET == INITIAL_FILL, "frame buffer head");

// ---- Block types --------------------------------------------------------------

constexpr int NORM_TYPE = 0;
constexpr int START_TYPE = 1;
constexpr int SHORT_TYPE = 2;
constexpr int STOP_TYPE = 3;

// ---- The frame record -----------------------------------------------------------

// What is decided for one frame: the driver makes one per frame and hands it
// down; the stages read it, and the VBR loop writes the bitrate it chose.
// Plain and copyable, so that each frame in flight can have its own.
struct FrameRecord {
    int64_t number;  // 0 for the stream's first frame
    int32_t padding_bit;
    int32_t mode_extension;  // 2 mid/side, 0 not
    int32_t bitrate_index;   // the stream's for constant bitrate; chosen per frame in VBR
    int32_t block_type[MAX_GRANULES][MAX_CHANNELS];  // the model's choice, [granule][channel]
};

// ---- Side information ---------------------------------------------------------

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
    GranuleInfo gr[MAX_GRANULES][MAX_CHANNELS];  // [granule][channel]
};

// One per granule and channel. -1 in granule 1 marks a long scalefactor
// shared with granule 0 through scfsi.
struct ScaleFactors {
    int32_t long_bands[22];
    int32_t short_bands[13][3];
};

// MPEG-1 scalefactor lengths by scalefac_compress: slen1 for long bands
// 0..10 (short 0..5), slen2 for long bands 11..20 (short 6..11).
inline constexpr int SLEN1_TABLE[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
inline constexpr int SLEN2_TABLE[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// ---- Quantized values ---------------------------------------------------------

constexpr int MAX_CODED_VALUE = 8206;  // 15 + 8191: largest magnitude a Huffman table can code
constexpr int TOO_MANY_BITS = 100000;  // bit count of a granule that cannot be coded

// ---- The model's result -------------------------------------------------------

// One value per scalefactor band: long bands 0..21, short bands [0..12][window].
struct BandValues {
    double long_bands[22];
    double short_bands[13][3];
};

// The model's result per granule and channel (122 doubles, in this order).
struct MaskingRecord {
    BandValues threshold;
    BandValues energy;
};

}  // namespace krel
