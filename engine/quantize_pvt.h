// The quantization primitives from which the rate loops are built: the
// quantizer tables, the stream's quantizer state, the thresholds of hearing,
// the allowed distortion, quantizing and noise measurement, and the
// scalefactor bit counting. (The side-information records are in
// engine/records.h, the band tables in engine/band_tables.h.)
#pragma once

#include <cstdint>

#include "engine/band_tables.h"
#include "engine/records.h"

namespace krel {

constexpr int Q_MAX = 256;              // number of step indices
constexpr int QUANT_TABLE_SIZE = 8208;  // entries of the quantizer tables

struct NoiseMeasure {
    double bands_over;
    double max_noise_db;
    double average_over_db;
    double average_noise_db;
};

// ---------------------------------------------------------------------------
// Stream-independent tables: built once per process, shared read-only.

extern const double (&pow_four_thirds)[QUANT_TABLE_SIZE];  // i^(4/3)
extern const double (&rounding_offset)[QUANT_TABLE_SIZE];  // see quantize_table_rounding
extern const double (&step_size)[Q_MAX];                   // 2^((g - 210) / 4)
extern const double (&step_size_34_inverse)[Q_MAX];        // 2^(-3 (g - 210) / 16)

// Pre-emphasis added to the long scalefactors of bands 11..20 when preflag
// is set (0 elsewhere, band 21 included).
extern const int preemphasis_table[22];

// ---------------------------------------------------------------------------
// Per-stream state.

// What the rate loops carry from granule to granule and frame to frame.
struct GainSearchState {
    float masking_offset = 1.0f;  // multiplies every masking threshold; the VBR loops change it
    int32_t gain_search_start[2] = {180, 180};  // start of the global-gain search per channel
    int32_t gain_search_step = 4;               // step of the global-gain search
};

struct QuantizerState {
    // Threshold of hearing per long and short band, as energies; set by
    // quantizer_begin.
    double ath_long[21];
    double ath_short[12];
    // Per-frame flags from mode_extension: both 1 for a mid/side frame, else 0.
    int32_t mid_side_active;
    int32_t side_budget_reduced;
    GainSearchState search;
};

// ---------------------------------------------------------------------------
// Quantization primitives.

// A stream's quantizer setup, once when it is prepared: the thresholds of
// hearing of its bands.
void quantizer_begin(QuantizerState* quant, const EncoderConfig* config);

// Called first by every rate loop for every frame: sets the mid/side flags
// from the frame's mode_extension, the coded band ranges of every used
// granule and channel and clears scfsi.
void quantizer_prepare_frame(QuantizerState* quant, const EncoderConfig* config,
                             const FrameRecord* frame, SideInfo* l3_side);

// Threshold of hearing at f kHz, as an energy.
[[nodiscard]] double absolute_threshold(double f);

// Fills the per-band thresholds of hearing (minimum over the band's lines)
// for the stream's band boundaries and output_rate_hz.
void compute_band_thresholds(const EncoderConfig* config, double ath_long[21],
                             double ath_short[12]);

// Mean energy per line of every coded band of a granule: the part of the
// allowed distortion that does not depend on the masking offset, so that a
// search over several offsets sums the lines once.
struct BandEnergies {
    double long_bands[21];
    double short_bands[12][3];
};
void band_mean_energies(const EncoderConfig* config, const double spectrum[576],
                        const GranuleInfo* gi, BandEnergies* energies);

// allowed_distortion_per_band from the band energies already summed.
int allowed_distortion_from_energies(const QuantizerState* quant, const BandEnergies* energies,
                                     const MaskingRecord* masking, const GranuleInfo* gi,
                                     BandValues* allowed_distortion);

// Allowed noise energy per line for the coded bands of the granule. Returns
// the number of coded (band, window) entries whose mean energy exceeds the
// threshold of hearing.
// Reads the stream's thresholds of hearing and masking offset.
int allowed_distortion_per_band(const QuantizerState* quant, const EncoderConfig* config,
                                const double spectrum[576], const MaskingRecord* masking,
                                const GranuleInfo* gi, BandValues* allowed_distortion);

// Left/right of one granule (spectrum[0], spectrum[1]) to mid/side in place.
void mid_side_transform(double spectrum[2][576]);

// Quantize all 576 values of spectrum_pow (|x|^(3/4)) with gi->global_gain.
// The caller guarantees spectrum_pow[i] * step_size_34_inverse[global_gain]
// <= MAX_CODED_VALUE. quantize_plain rounds y + 0.4054 down (exact ties to
// even); quantize_table_rounding picks the value whose reconstruction is
// nearest in the 4/3-power domain.
void quantize_plain(const double spectrum_pow[576], int32_t quantized[576], const GranuleInfo* gi);
void quantize_table_rounding(const double spectrum_pow[576], int32_t quantized[576],
                             const GranuleInfo* gi);

// Largest of the values [begin, end), at least 0 (for magnitudes: the
// largest magnitude, 0 for an empty run).
[[nodiscard]] double largest_of(const double* begin, const double* end);

// Quantizes lines [begin, end) of spectrum_pow with global_gain as
// quantize_table_rounding (exact) or quantize_plain would, with at most
// `lanes` (4, 2 or 1) lines per vector operation; every width gives the
// same values.
void quantize_lines(int exact, const double* spectrum_pow, int32_t* quantized, int global_gain,
                    int begin, int end, int lanes);

// A flag per coded band: long bands, short bands per window.
struct BandFlags {
    uint8_t long_bands[21];
    uint8_t short_bands[12][3];
};

// Quantizes only the lines of the flagged bands with gi->global_gain, as
// quantize_table_rounding (exact) or quantize_plain would; the other lines
// keep their values.
void quantize_bands(const ScalefactorBandRow* rows, int exact, const double spectrum_pow[576],
                    int32_t quantized[576], const GranuleInfo* gi, const BandFlags* bands);

// Clears the coding fields of gi before a search (global_gain 210; block
// type, flags and coded band ranges kept; no subblock gain). Returns 0 when
// the granule is silent (nothing to search), 1 otherwise.
[[nodiscard]] int reset_granule_info(const double spectrum[576], GranuleInfo* gi);

// What a noise search knows of its last measurement, so that a band whose
// lines and step are the same as then keeps its noise and ratio (in the
// arrays of that measurement) instead of being measured again.
struct NoiseReuse {
    int valid;        // 0: measure every band
    int global_gain;  // of the last measurement
    int long_step[21];
    int short_step[3][12];
    BandFlags changed;  // bands whose spectrum changed since then
};

// One granule's noise measurement: what it measures (the caller points these
// at the granule's records), its results per band (row 0 long bands, row
// 1 + w short bands of window w) and what it keeps of the last measurement.
// The noise search owns one for its trials; a fresh one is all zeros.
struct NoiseScratch {
    const ScalefactorBandRow* bands;
    const double* spectrum;    // 576 lines
    const int32_t* quantized;  // their quantized magnitudes
    const GranuleInfo* gi;
    const ScaleFactors* scalefactors;
    const BandValues* allowed_distortion;
    double band_noise[4][21];      // mean squared quantization noise
    double noise_ratio_db[4][21];  // its ratio to the allowed distortion, in dB
    double band_ratio[4][21];      // deferring: the ratio of a band whose dB is left out
    NoiseReuse reuse;              // reusing and deferring: the last measurement
};

// In place of a band's dB when a deferring measurement left it out: a band
// at most 0 dB and one above (no measured ratio makes either: ratios are
// floored at -30 dB and stay far below 10^(10^299)).
constexpr double NOISE_DB_DEFERRED = -1000.0;
constexpr double NOISE_DB_DEFERRED_OVER = 1e300;

enum class NoiseMode {
    // Every band measured, its dB taken.
    full,
    // The same figures, the bands summed in the same order, but a band whose
    // lines and step are as in the last measurement keeps its noise and dB
    // (the measurement is recorded into reuse).
    reusing,
    // Reusing, for a search that reads of a measure only bands_over and
    // average_over_db, and of a band's dB only whether it is above 0
    // (the comparison without the full search): no logarithm is taken. A
    // band whose ratio is at most 1 (so at most 0 dB) gets NOISE_DB_DEFERRED
    // in noise_ratio_db, one above 1 (so above 0 dB: the logarithm keeps the
    // sign there) NOISE_DB_DEFERRED_OVER, and either its ratio in
    // band_ratio; a NaN ratio is measured in full. bands_over is exact; the
    // other figures are not final (over_average_db, complete_noise_measure).
    deferring,
};

// Measures the quantization noise of the granule s points at, per band, and
// its ratio to the allowed distortion.
[[nodiscard]] NoiseMeasure measure_noise(NoiseScratch* s, NoiseMode mode);

// The average_over_db of a deferring measurement with bands_over bands
// over, as the reusing measurement sums it; the over bands' dB are taken
// from their ratios (and written into noise_ratio_db).
[[nodiscard]] double over_average_db(const GranuleInfo* gi, const double band_ratio[4][21],
                                     double noise_ratio_db[4][21], double bands_over);

// The full figures of a deferring measurement from its arrays: each deferred
// band's dB from its ratio (written into noise_ratio_db), then every figure
// summed band by band in the order of measure_noise, so that they equal
// what the reusing measurement would have returned.
[[nodiscard]] NoiseMeasure complete_noise_measure(const GranuleInfo* gi,
                                                  const double band_ratio[4][21],
                                                  double noise_ratio_db[4][21]);

// ---------------------------------------------------------------------------
// Scalefactor bit counting.

// MPEG-1: picks the cheapest scalefac_compress that holds the scalefactors
// (may first move bands 11..20 to pre-emphasis) and sets part2_length.
// Returns 0 when a code fits, 2 when none does (part2_length 100000).
[[nodiscard]] int scalefactor_bits_mpeg1(ScaleFactors* scalefactors, GranuleInfo* gi);

// MPEG-2: returns the number of partitions whose largest scalefactor is over
// its limit; when 0, sets sfb_partition_table, slen, scalefac_compress and
// part2_length, otherwise leaves gi untouched.
[[nodiscard]] int scalefactor_bits_mpeg2(const ScaleFactors* scalefactors, GranuleInfo* gi);

// 1 when no coded scalefactor is 0, else 0.
[[nodiscard]] int all_scalefactors_raised(const ScaleFactors* scalefactors, const GranuleInfo* gi);

}  // namespace krel
