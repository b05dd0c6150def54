// The psychoacoustic model: partition tables, masking analysis per granule,
// the block-type decision and the mid/side adjustments.
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace krel {

constexpr int TONALITY_LONG_LINES = 6;  // lines 0..5 are predicted from the long transform
constexpr int PSY_LONG_LINES = 513;     // energy lines of the 1024-point transform
constexpr int PSY_SHORT_LINES = 129;    // energy lines of a 256-point transform
constexpr int PSY_MAX_PARTITIONS = 64;  // capacity of the partition tables
constexpr int PSY_LONG_BANDS = 21;      // long scalefactor bands with a threshold
constexpr int PSY_SHORT_BANDS = 12;     // short scalefactor bands with a threshold

// Masking of partition j onto partition i (Bark values bark_i, bark_j),
// before normalisation: 0 where the level is 60 dB or more below.
double psy_spreading_function(double bark_i, double bark_j);

// The tables the model derives from the output rate: one set per supported
// rate, built once per process and shared read-only by its streams.
struct PsyTables {
    int long_partition_lines[PSY_MAX_PARTITIONS];
    int line_partition[PSY_LONG_LINES];  // -1 above the last partition
    double partition_min_ratio[PSY_MAX_PARTITIONS];
    double long_quiet_threshold[PSY_MAX_PARTITIONS];
    int short_partition_lines[PSY_MAX_PARTITIONS + 1];  // lines minus one; -1 ends the list
    double short_quiet_threshold[PSY_MAX_PARTITIONS];
    double short_ratio[PSY_MAX_PARTITIONS];                         // linear once the setup has run
    double long_spreading[PSY_MAX_PARTITIONS][PSY_MAX_PARTITIONS];  // [receiver][spreader]
    double short_spreading[PSY_MAX_PARTITIONS][PSY_MAX_PARTITIONS];  // [receiver][spreader]
    int long_spreading_range[PSY_MAX_PARTITIONS][2];                 // first, last non-zero column
    int short_spreading_range[PSY_MAX_PARTITIONS][2];                // first, last non-zero column
    // Receivers 4i .. 4i + 3 side by side, so that vectors carry their four
    // sums at once: [i][k][lane] = spreading[4i + lane][first + k] over the
    // union of the four rows' ranges (zeros outside a row's own range and in
    // lanes past the last receiver). group_range[i] = first, count.
    alignas(32) double long_spreading_groups[PSY_MAX_PARTITIONS / 4][PSY_MAX_PARTITIONS][4];
    alignas(32) double short_spreading_groups[PSY_MAX_PARTITIONS / 4][PSY_MAX_PARTITIONS][4];
    int long_spreading_group_range[PSY_MAX_PARTITIONS / 4][2];
    int short_spreading_group_range[PSY_MAX_PARTITIONS / 4][2];
    int long_partition_count;
    int short_partition_count;
    int long_threshold_partitions;
    int short_threshold_partitions;
    int long_band_low[PSY_LONG_BANDS];
    int long_band_high[PSY_LONG_BANDS];
    double long_band_w1[PSY_LONG_BANDS];
    double long_band_w2[PSY_LONG_BANDS];
    int short_band_low[PSY_SHORT_BANDS];
    int short_band_high[PSY_SHORT_BANDS];
    double short_band_w1[PSY_SHORT_BANDS];
    double short_band_w2[PSY_SHORT_BANDS];
    double ms_level_difference_long[PSY_LONG_BANDS];
    double ms_level_difference_short[PSY_SHORT_BANDS];
};

// Parses the built-in table psy_data for one output sample rate (Hz) into
// the partition and band fields of *tables, including both spreading
// matrices (not yet normalised). line_partition must hold -1 before the call.
// A malformed block prints its message and fails the call as a broken
// invariant: only a broken built-in table can get there.
void load_psy_tables(double sample_rate, PsyTables* tables);

// The shared tables of a coded rate (built on first use).
const PsyTables& psy_tables(CodedRate rate);

constexpr int PSY_ANALYSIS_CHANNELS = 4;  // left, right, mid, side

// The model's state of one stream; a fresh record (zero, side-energy ratio
// 0.25) starts a stream.
struct PsyState {
    const PsyTables* tables;  // the stream rate's, set by psymodel_setup
    int tonality_line_limit;  // 6..509: lines whose tonality is predicted

    // Spectra of the current granule, slot = analysis channel mod 2.
    float long_spectrum[2][BLKSIZE];
    float short_spectrum[2][3][SHORT_BLKSIZE];

    // Lines 0..TONALITY_LONG_LINES-1 of the two previous granules per
    // analysis channel, age 0 = previous: H[j], H[1024 - j], magnitude.
    float history_hartley[PSY_ANALYSIS_CHANNELS][2][TONALITY_LONG_LINES];
    float history_mirror[PSY_ANALYSIS_CHANNELS][2][TONALITY_LONG_LINES];
    float history_magnitude[PSY_ANALYSIS_CHANNELS][2][TONALITY_LONG_LINES];

    // Spread noise of each long partition one and two granules back.
    double prev_partition_noise[PSY_ANALYSIS_CHANNELS][PSY_MAX_PARTITIONS];
    double prev2_partition_noise[PSY_ANALYSIS_CHANNELS][PSY_MAX_PARTITIONS];

    // Results of the last call, handed out by the next one.
    MaskingRecord pending_masking[PSY_ANALYSIS_CHANNELS];
    double pending_pe[PSY_ANALYSIS_CHANNELS];
    int pending_block_type[2];
    double pending_ms_ratio_long;
    double pending_ms_ratio_short;
    double pending_side_energy_ratio = 0.25;

    // Working values of one call (unpredictability: per line, 0 = perfectly
    // predicted, 1 = not at all, of the channel analysed last; lines at and
    // above tonality_line_limit hold 0.4).
    float unpredictability[PSY_LONG_LINES];
    float line_energy[PSY_LONG_LINES];
    float short_line_energy[3][PSY_SHORT_LINES];
    float channel_energy[PSY_ANALYSIS_CHANNELS];
    double partition_energy[PSY_MAX_PARTITIONS];
    double partition_weighted_energy[PSY_MAX_PARTITIONS];
    double partition_threshold[PSY_MAX_PARTITIONS];
};

// A stream's model setup, once when it is prepared: pending block types to
// stop, histories and pending records cleared, the tables of the coded rate
// and the tonality limit.
void psymodel_setup(PsyState* psy, const EncoderConfig* config);

// The model, once per granule in granule order. Every result is the previous
// call's (the handed-out block type may still be changed by this call's
// attack decision). samples: left (or mono) and right, each at the first of
// the 1024 samples analysed. masking / masking_ms are [granule][channel];
// this call writes [granule][0..coded_channels-1] of masking and, in joint
// stereo, [granule][0] (mid) and [granule][1] (side) of masking_ms.
// perceptual_entropy and block_type get one value per coded channel,
// perceptual_entropy_ms (mid, side) only in joint stereo.
void analyze_granule_masking(PsyState* psy, const EncoderConfig* config,
                             const int16_t* const samples[2], int granule, double* mid_side_ratio,
                             double* mid_side_ratio_next, double* side_energy_ratio,
                             MaskingRecord masking[2][2], MaskingRecord masking_ms[2][2],
                             double perceptual_entropy[2], double perceptual_entropy_ms[2],
                             int block_type[2]);

}  // namespace krel
