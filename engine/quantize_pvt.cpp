// Quantizer tables, band boundaries, thresholds of hearing, the two
// quantizers, granule reset with subblock gains, noise measurement and the
// scalefactor bit counting.
#include "engine/quantize_pvt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/assert.h"
#include "engine/cpu.h"

namespace krel {
namespace {

// The quantizer's stream-independent tables: built once per process, then
// only read.
struct QuantizerTables {
    double pow_four_thirds[QUANT_TABLE_SIZE];
    double rounding_offset[QUANT_TABLE_SIZE];
    double step_size[Q_MAX];
    double step_size_34_inverse[Q_MAX];
};

QuantizerTables build_quantizer_tables() {
    QuantizerTables t{};
    for (int i = 0; i < QUANT_TABLE_SIZE; i++) {
        t.pow_four_thirds[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);
    }
    // Offset that moves the rounding threshold between i-1 and i from i - 0.5
    // to the value whose 4/3 power is the midpoint of their reconstructions.
    t.rounding_offset[0] = 0.0;
    for (int i = 1; i < QUANT_TABLE_SIZE; i++) {
        const double midpoint = (t.pow_four_thirds[i - 1] + t.pow_four_thirds[i]) / 2.0;
        t.rounding_offset[i] = (i - 0.5) - std::pow(midpoint, 0.75);
    }
    for (int g = 0; g < Q_MAX; g++) {
        t.step_size[g] = std::pow(2.0, 0.25 * (g - 210));
        t.step_size_34_inverse[g] = std::pow(2.0, -0.1875 * (g - 210));
    }
    return t;
}

// Built on first use (thread-safe) and shared by every stream.
const QuantizerTables& quantizer_tables() {
    static const QuantizerTables t = build_quantizer_tables();
    return t;
}

const QuantizerTables& tables = quantizer_tables();

// A value at or below this is silence.
constexpr double SILENCE_LEVEL = 1e-99;
// Noise-to-allowed ratios are floored at -30 dB so silent bands stay finite.
constexpr double NOISE_RATIO_FLOOR = 0.001;
// quantize_plain adds 0.4054 and truncates; as a rounding that is -0.0946.
constexpr double PLAIN_ROUNDING_SHIFT = 0.4054 - 0.5;

constexpr int MPEG1_NO_FIT_BITS = 100000;

}  // namespace

const double (&pow_four_thirds)[QUANT_TABLE_SIZE] = quantizer_tables().pow_four_thirds;
const double (&rounding_offset)[QUANT_TABLE_SIZE] = quantizer_tables().rounding_offset;
const double (&step_size)[Q_MAX] = quantizer_tables().step_size;
const double (&step_size_34_inverse)[Q_MAX] = quantizer_tables().step_size_34_inverse;

const int preemphasis_table[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

void quantizer_begin(QuantizerState* quant, const EncoderConfig* config) {
    compute_band_thresholds(config, quant->ath_long, quant->ath_short);
}

void quantizer_prepare_frame(QuantizerState* quant, const EncoderConfig* config,
                             const FrameRecord* frame, SideInfo* l3_side) {
    l3_side->drain_bits = 0;
    const int mid_side = frame->mode_extension == 2 ? 1 : 0;
    quant->mid_side_active = mid_side;
    quant->side_budget_reduced = mid_side;

    for (int gr = 0; gr < config->granules_per_frame; gr++) {
        for (int ch = 0; ch < config->coded_channels; ch++) {
            GranuleInfo* gi = &l3_side->gr[gr][ch];
            if (gi->block_type == SHORT_TYPE) {
                gi->long_sfb_count = 0;
                gi->short_sfb_start = 0;
            } else {
                gi->long_sfb_count = 21;
                gi->short_sfb_start = 12;
            }
        }
    }
    for (int ch = 0; ch < config->coded_channels; ch++) {
        for (int i = 0; i < 4; i++) l3_side->scfsi[ch][i] = 0;
    }
}

double absolute_threshold(double f) {
    f = std::max(f, 0.02);
    double db = 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
                0.001 * std::pow(f, 4.0);
    db -= 114.0;
    return std::pow(10.0, db / 10.0);
}

void compute_band_thresholds(const EncoderConfig* config, double ath_long[21],
                             double ath_short[12]) {
    const double fs_khz = config->output_rate_hz / 1000.0;
    const ScalefactorBandRow* bands = scalefactor_band_row(config);
    for (int sfb = 0; sfb < 21; sfb++) {
        double lowest = 1e99;
        for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; i++) {
            lowest = std::min(lowest, absolute_threshold(i * fs_khz / 1152.0));
        }
        ath_long[sfb] = lowest;
    }
    for (int sfb = 0; sfb < 12; sfb++) {
        double lowest = 1e99;
        for (int i = bands->short_start[sfb]; i < bands->short_start[sfb + 1]; i++) {
            lowest = std::min(lowest, absolute_threshold(i * fs_khz / 384.0));
        }
        ath_short[sfb] = lowest;
    }
}

namespace {

// Allowed distortion of one band from its mean energy per line e, its masking
// threshold T and energy E; counts the band when e is above hearing.
double band_allowed(double e, double threshold, double energy, double ath, float masking_offset,
                    int* audible) {
    const double a = energy > 0.0 ? e * threshold * masking_offset / energy : energy;
    if (e > ath) *audible += 1;
    return a >= ath ? a : ath;
}

}  // namespace

void band_mean_energies(const EncoderConfig* config, const double spectrum[576],
                        const GranuleInfo* gi, BandEnergies* energies) {
    const ScalefactorBandRow* bands = scalefactor_band_row(config);
    for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) {
        const int start = bands->short_start[sfb];
        const int end = bands->short_start[sfb + 1];
        for (int w = 0; w < 3; w++) {
            double sum = 0.0;
            for (int k = start; k < end; k++) sum += spectrum[3 * k + w] * spectrum[3 * k + w];
            energies->short_bands[sfb][w] = sum / (end - start);
        }
    }
    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) {
        const int start = bands->long_start[sfb];
        const int end = bands->long_start[sfb + 1];
        double sum = 0.0;
        for (int i = start; i < end; i++) sum += spectrum[i] * spectrum[i];
        energies->long_bands[sfb] = sum / (end - start);
    }
}

int allowed_distortion_from_energies(const QuantizerState* quant, const BandEnergies* energies,
                                     const MaskingRecord* masking, const GranuleInfo* gi,
                                     BandValues* allowed_distortion) {
    const float masking_offset = quant->search.masking_offset;
    int audible = 0;
    for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) {
        for (int w = 0; w < 3; w++) {
            allowed_distortion->short_bands[sfb][w] =
                band_allowed(energies->short_bands[sfb][w], masking->threshold.short_bands[sfb][w],
                             masking->energy.short_bands[sfb][w], quant->ath_short[sfb],
                             masking_offset, &audible);
        }
    }
    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) {
        allowed_distortion->long_bands[sfb] = band_allowed(
            energies->long_bands[sfb], masking->threshold.long_bands[sfb],
            masking->energy.long_bands[sfb], quant->ath_long[sfb], masking_offset, &audible);
    }
    return audible;
}

int allowed_distortion_per_band(const QuantizerState* quant, const EncoderConfig* config,
                                const double spectrum[576], const MaskingRecord* masking,
                                const GranuleInfo* gi, BandValues* allowed_distortion) {
    BandEnergies energies{};
    band_mean_energies(config, spectrum, gi, &energies);
    return allowed_distortion_from_energies(quant, &energies, masking, gi, allowed_distortion);
}

void mid_side_transform(double spectrum[2][576]) {
    constexpr double SQRT_HALF = 0.7071067811865476;
    for (int i = 0; i < 576; i++) {
        const double l = spectrum[0][i];
        const double r = spectrum[1][i];
        spectrum[0][i] = (l + r) * SQRT_HALF;
        spectrum[1][i] = (l - r) * SQRT_HALF;
    }
}

namespace {

// Both quantizers round to nearest with ties to even (the default rounding
// mode, which lrint and the vector conversions follow alike): lines [begin,
// end) with scale s, up to `lanes` (4 with AVX where the processor has it,
// 2 with SSE2, 1) at a time; every width gives the same values. (The table
// rounding stays at two: gathering its offsets with AVX2 was slower on the
// machines tried.)
#if defined(__x86_64__) && defined(__GNUC__)
#define KREL_QUANTIZE_AVX 1
__attribute__((target("avx"))) int quantize_plain_avx(const double* spectrum_pow,
                                                      int32_t* quantized, double s, int i,
                                                      int end) {
    const __m256d scale = _mm256_set1_pd(s);
    const __m256d shift = _mm256_set1_pd(PLAIN_ROUNDING_SHIFT);
    for (; i + 4 <= end; i += 4) {
        const __m256d y =
            _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(spectrum_pow + i), scale), shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(quantized + i), _mm256_cvtpd_epi32(y));
    }
    return i;
}
#endif

void quantize_range_plain(const double* spectrum_pow, int32_t* quantized, double s, int begin,
                          int end, [[maybe_unused]] int lanes) {
    int i = begin;
#if defined(KREL_QUANTIZE_AVX)
    if (lanes >= 4 && cpu_has_avx()) i = quantize_plain_avx(spectrum_pow, quantized, s, i, end);
#endif
#if defined(__SSE2__)
    if (lanes >= 2) {
        const __m128d scale = _mm_set1_pd(s);
        const __m128d shift = _mm_set1_pd(PLAIN_ROUNDING_SHIFT);
        for (; i + 2 <= end; i += 2) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(spectrum_pow + i), scale), shift);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(quantized + i), _mm_cvtpd_epi32(y));
        }
    }
#endif
    for (; i < end; i++) {
        quantized[i] = static_cast<int32_t>(std::lrint(spectrum_pow[i] * s + PLAIN_ROUNDING_SHIFT));
    }
}

void quantize_range_table(const double* spectrum_pow, int32_t* quantized, double s, int begin,
                          int end, [[maybe_unused]] int lanes) {
    const double* offset = tables.rounding_offset;
    int i = begin;
#if defined(__SSE2__)
    if (lanes >= 2) {
        const __m128d scale = _mm_set1_pd(s);
#if defined(__x86_64__)
        // Four lines a round; each pair's two rounded values leave the
        // vector in one move and split in integer registers (magnitudes:
        // no sign to extend).
        for (; i + 4 <= end; i += 4) {
            const __m128d y01 = _mm_mul_pd(_mm_loadu_pd(spectrum_pow + i), scale);
            const __m128d y23 = _mm_mul_pd(_mm_loadu_pd(spectrum_pow + i + 2), scale);
            const uint64_t n01 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_cvtpd_epi32(y01)));
            const uint64_t n23 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_cvtpd_epi32(y23)));
            const __m128d o01 = _mm_loadh_pd(_mm_load_sd(offset + static_cast<uint32_t>(n01)),
                                             offset + (n01 >> 32));
            const __m128d o23 = _mm_loadh_pd(_mm_load_sd(offset + static_cast<uint32_t>(n23)),
                                             offset + (n23 >> 32));
            const __m128i q01 = _mm_cvtpd_epi32(_mm_add_pd(y01, o01));
            const __m128i q23 = _mm_cvtpd_epi32(_mm_add_pd(y23, o23));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(quantized + i),
                             _mm_unpacklo_epi64(q01, q23));
        }
#endif
        for (; i + 2 <= end; i += 2) {
            const __m128d y = _mm_mul_pd(_mm_loadu_pd(spectrum_pow + i), scale);
            const __m128i n = _mm_cvtpd_epi32(y);
            const int n0 = _mm_cvtsi128_si32(n);
            const int n1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(n, 1));
            const __m128d r = _mm_add_pd(y, _mm_set_pd(offset[n1], offset[n0]));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(quantized + i), _mm_cvtpd_epi32(r));
        }
    }
#endif
    for (; i < end; i++) {
        const double y = spectrum_pow[i] * s;
        const long n = std::lrint(y);
        quantized[i] = static_cast<int32_t>(std::lrint(y + offset[n]));
    }
}

}  // namespace

void quantize_lines(int exact, const double* spectrum_pow, int32_t* quantized, int global_gain,
                    int begin, int end, int lanes) {
    const double s = tables.step_size_34_inverse[global_gain];
    if (exact) {
        quantize_range_table(spectrum_pow, quantized, s, begin, end, lanes);
    } else {
        quantize_range_plain(spectrum_pow, quantized, s, begin, end, lanes);
    }
}

void quantize_plain(const double spectrum_pow[576], int32_t quantized[576], const GranuleInfo* gi) {
    quantize_lines(0, spectrum_pow, quantized, gi->global_gain, 0, 576, 4);
}

void quantize_table_rounding(const double spectrum_pow[576], int32_t quantized[576],
                             const GranuleInfo* gi) {
    quantize_lines(1, spectrum_pow, quantized, gi->global_gain, 0, 576, 4);
}

void quantize_bands(const ScalefactorBandRow* rows, int exact, const double spectrum_pow[576],
                    int32_t quantized[576], const GranuleInfo* gi, const BandFlags* bands) {
    // The same arithmetic as the whole-granule quantizers.
    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) {
        if (!bands->long_bands[sfb]) continue;
        quantize_lines(exact, spectrum_pow, quantized, gi->global_gain, rows->long_start[sfb],
                       rows->long_start[sfb + 1], 4);
    }
    for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) {
        for (int w = 0; w < 3; w++) {
            if (!bands->short_bands[sfb][w]) continue;
            for (int k = rows->short_start[sfb]; k < rows->short_start[sfb + 1]; k++)
                quantize_lines(exact, spectrum_pow, quantized, gi->global_gain, 3 * k + w,
                               3 * k + w + 1, 1);
        }
    }
}

double largest_of(const double* begin, const double* end) {
    double m = 0.0;
    const double* p = begin;
#if defined(__SSE2__)
    __m128d a = _mm_setzero_pd();
    __m128d b = _mm_setzero_pd();
    for (; end - p >= 4; p += 4) {
        a = _mm_max_pd(a, _mm_loadu_pd(p));
        b = _mm_max_pd(b, _mm_loadu_pd(p + 2));
    }
    a = _mm_max_pd(a, b);
    a = _mm_max_sd(a, _mm_unpackhi_pd(a, a));
    m = _mm_cvtsd_f64(a);
#endif
    for (; p < end; ++p) m = *p > m ? *p : m;
    return m;
}

int reset_granule_info(const double spectrum[576], GranuleInfo* gi) {
    for (int i = 0; i < 4; i++) gi->slen[i] = 0;
    gi->sfb_partition_table = SFB_PARTITION_COUNTS[0][0];
    gi->part2_3_length = 0;
    gi->big_values = 0;
    gi->count1_quads = 0;
    gi->scalefac_compress = 0;
    for (int i = 0; i < 3; i++) {
        gi->table_select[i] = 0;
        gi->subblock_gain[i] = 0;
    }
    gi->region0_count = 0;
    gi->region1_count = 0;
    gi->part2_length = 0;
    gi->preflag = 0;
    gi->scalefac_scale = 0;
    gi->count1table_select = 0;
    gi->count1_region_bits = 0;
    gi->global_gain = 210;

    for (int i = 0; i < 576; i++) {
        if (std::fabs(spectrum[i]) > SILENCE_LEVEL) return 1;
    }
    return 0;
}

namespace {

// The running measure before its first band.
NoiseMeasure empty_measure() { return NoiseMeasure{0, -999, 0, 0}; }

// Adds one band's noise ratio in dB to the running measure.
void add_band(double db, NoiseMeasure* m, int* band_count) {
    if (db > 0.0) {
        m->bands_over += 1;
        m->average_over_db += db;
    }
    m->average_noise_db += db;
    m->max_noise_db = std::max(m->max_noise_db, db);
    *band_count += 1;
}

double ratio_to_db(double ratio) { return 10.0 * std::log10(ratio); }

// A stored dB, a deferred one taken from its ratio now.
double resolved_db(double db, double ratio) {
    return db == NOISE_DB_DEFERRED || db == NOISE_DB_DEFERRED_OVER ? ratio_to_db(ratio) : db;
}

// Adds a band of a deferring measurement: a deferred one only counts when
// over (the other figures are not final there).
void add_deferring_band(double db, NoiseMeasure* m, int* band_count) {
    if (db == NOISE_DB_DEFERRED_OVER) {
        m->bands_over += 1;
    } else if (db != NOISE_DB_DEFERRED) {
        add_band(db, m, band_count);
    }
}

// The ratio of one band's noise to its allowed distortion in dB, stored and
// added to the running measure. With `deferred` (the ratio's place), a
// ratio that is not NaN is stored there instead and its dB left out (see
// the deferring measurement).
void account_band(double noise, double allowed, double* ratio_db, double* deferred, NoiseMeasure* m,
                  int* band_count) {
    double ratio = noise / allowed;
    if (ratio < NOISE_RATIO_FLOOR) ratio = NOISE_RATIO_FLOOR;
    if (deferred != nullptr && (ratio <= 1.0 || ratio > 1.0)) {
        *deferred = ratio;
        *ratio_db = ratio <= 1.0 ? NOISE_DB_DEFERRED : NOISE_DB_DEFERRED_OVER;
        add_deferring_band(*ratio_db, m, band_count);
        return;
    }
    const double db = ratio_to_db(ratio);
    *ratio_db = db;
    add_band(db, m, band_count);
}

// Adds a kept band's stored dB.
void add_kept_band(bool deferring, double db, NoiseMeasure* m, int* band_count) {
    if (deferring) {
        add_deferring_band(db, m, band_count);
    } else {
        add_band(db, m, band_count);
    }
}

// Effective step index of a band: global gain less the scalefactor (2 or 4
// gain steps per unit) and the subblock gain (8 steps per unit).
int effective_step(const GranuleInfo* gi, int scalefactor, int subblock_steps) {
    const int s = gi->global_gain - scalefactor * (1 << (gi->scalefac_scale + 1)) - subblock_steps;
    // The expression texts are the diagnostics; keep them unspaced.
    // clang-format off
    KREL_CHECK(s<Q_MAX);
    KREL_CHECK(s>=0);
    // clang-format on
    return s;
}

}  // namespace

namespace {

// One band whose noise is to be measured: its lines base + stride * j for
// j < count (stride 1 long, 3 short), the step of its quantizer, and where
// the mean goes.
struct BandToMeasure {
    int base;
    int stride;
    int count;
    double step;
    double* noise;
};

inline double line_noise(const double spectrum[576], const int32_t quantized[576], int i,
                         double step) {
    const double d = std::fabs(spectrum[i]) - step * tables.pow_four_thirds[quantized[i]];
    return d * d;
}

// Two bands' mean squared noise from line j on, their sums so far given.
// Each sum runs over its own lines in their order, as measuring them one
// after the other would; the two chains of additions only overlap in time.
void measure_two_bands_from(const double spectrum[576], const int32_t quantized[576],
                            const BandToMeasure& a, double sum_a, const BandToMeasure& b,
                            double sum_b, int j) {
    const int common = a.count < b.count ? a.count : b.count;
    for (; j < common; j++) {
        sum_a += line_noise(spectrum, quantized, a.base + a.stride * j, a.step);
        sum_b += line_noise(spectrum, quantized, b.base + b.stride * j, b.step);
    }
    for (int k = j; k < a.count; k++)
        sum_a += line_noise(spectrum, quantized, a.base + a.stride * k, a.step);
    for (int k = j; k < b.count; k++)
        sum_b += line_noise(spectrum, quantized, b.base + b.stride * k, b.step);
    *a.noise = sum_a / a.count;
    *b.noise = sum_b / b.count;
}

void measure_one_band(const double spectrum[576], const int32_t quantized[576],
                      const BandToMeasure& a) {
    double sum = 0.0;
    for (int j = 0; j < a.count; j++)
        sum += line_noise(spectrum, quantized, a.base + a.stride * j, a.step);
    *a.noise = sum / a.count;
}

// Four bands of one stride at once: two to a vector, a band to a lane, each
// lane adding its band's lines in their order (the same operations as
// line_noise), so four chains of additions overlap; the bands' last lines
// beyond the shortest of the four go on two at a time.
void measure_four_bands(const double spectrum[576], const int32_t quantized[576],
                        const BandToMeasure* g) {
    int common = g[0].count;
    for (int i = 1; i < 4; i++) common = g[i].count < common ? g[i].count : common;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
#if defined(__SSE2__)
    const int stride = g[0].stride;
    const double* p43 = tables.pow_four_thirds;
    const double* x0 = spectrum + g[0].base;
    const double* x1 = spectrum + g[1].base;
    const double* x2 = spectrum + g[2].base;
    const double* x3 = spectrum + g[3].base;
    const int32_t* q0 = quantized + g[0].base;
    const int32_t* q1 = quantized + g[1].base;
    const int32_t* q2 = quantized + g[2].base;
    const int32_t* q3 = quantized + g[3].base;
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d step01 = _mm_set_pd(g[1].step, g[0].step);
    const __m128d step23 = _mm_set_pd(g[3].step, g[2].step);
    __m128d sum01 = _mm_setzero_pd();
    __m128d sum23 = _mm_setzero_pd();
    const int end = common * stride;
    for (int k = 0; k < end; k += stride) {
        const __m128d x01 = _mm_loadh_pd(_mm_load_sd(x0 + k), x1 + k);
        const __m128d x23 = _mm_loadh_pd(_mm_load_sd(x2 + k), x3 + k);
        const __m128d r01 = _mm_loadh_pd(_mm_load_sd(p43 + q0[k]), p43 + q1[k]);
        const __m128d r23 = _mm_loadh_pd(_mm_load_sd(p43 + q2[k]), p43 + q3[k]);
        const __m128d d01 = _mm_sub_pd(_mm_and_pd(x01, magnitude), _mm_mul_pd(step01, r01));
        const __m128d d23 = _mm_sub_pd(_mm_and_pd(x23, magnitude), _mm_mul_pd(step23, r23));
        sum01 = _mm_add_pd(sum01, _mm_mul_pd(d01, d01));
        sum23 = _mm_add_pd(sum23, _mm_mul_pd(d23, d23));
    }
    _mm_storel_pd(&sums[0], sum01);
    _mm_storeh_pd(&sums[1], sum01);
    _mm_storel_pd(&sums[2], sum23);
    _mm_storeh_pd(&sums[3], sum23);
#else
    common = 0;
#endif
    measure_two_bands_from(spectrum, quantized, g[0], sums[0], g[1], sums[1], common);
    measure_two_bands_from(spectrum, quantized, g[2], sums[2], g[3], sums[3], common);
}

// The measurement of one mode: reuse is null for the full measurement,
// band_ratio null but for the deferring one. Inlined into each mode.
inline NoiseMeasure measure_noise_in(NoiseScratch* scratch, double (*band_ratio)[21],
                                     NoiseReuse* reuse) {
    const ScalefactorBandRow* bands = scratch->bands;
    const double* spectrum = scratch->spectrum;
    const int32_t* quantized = scratch->quantized;
    const GranuleInfo* gi = scratch->gi;
    const ScaleFactors* scalefactors = scratch->scalefactors;
    const BandValues* allowed_distortion = scratch->allowed_distortion;
    double(*band_noise)[21] = scratch->band_noise;
    double(*noise_ratio_db)[21] = scratch->noise_ratio_db;
    NoiseMeasure m = empty_measure();
    int band_count = 0;
    // Reusable only at the gain of the last measurement: another gain
    // quantizes every line anew.
    const bool reusable = reuse != nullptr && reuse->valid && reuse->global_gain == gi->global_gain;

    // First the noise of every band that needs measuring, two bands at a
    // time; then the bands' ratios in their order, so that the running
    // figures add up exactly as band by band.
    bool kept_long[21];
    bool kept_short[3][12];
    BandToMeasure pending[21 + 36];
    int count = 0;
    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) {
        int sf = scalefactors->long_bands[sfb];
        if (gi->preflag == 1) sf += preemphasis_table[sfb];
        const int s = effective_step(gi, sf, 0);
        kept_long[sfb] = reusable && !reuse->changed.long_bands[sfb] && reuse->long_step[sfb] == s;
        if (kept_long[sfb]) continue;
        if (reuse != nullptr) reuse->long_step[sfb] = s;
        const int start = bands->long_start[sfb];
        pending[count++] = {start, 1, bands->long_start[sfb + 1] - start, tables.step_size[s],
                            &band_noise[0][sfb]};
    }
    // The windows of a short band have one width: neighbours in the list
    // measure together with the fewest lines left over.
    for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) {
        for (int w = 0; w < 3; w++) {
            const int s =
                effective_step(gi, scalefactors->short_bands[sfb][w], 8 * gi->subblock_gain[w]);
            kept_short[w][sfb] =
                reusable && !reuse->changed.short_bands[sfb][w] && reuse->short_step[w][sfb] == s;
            if (kept_short[w][sfb]) continue;
            if (reuse != nullptr) reuse->short_step[w][sfb] = s;
            const int start = bands->short_start[sfb];
            pending[count++] = {3 * start + w, 3, bands->short_start[sfb + 1] - start,
                                tables.step_size[s], &band_noise[1 + w][sfb]};
        }
    }
    // Long bands come first, then short ones: four with the first's stride
    // as the fourth are all of one stride.
    int k = 0;
    for (; k + 3 < count && pending[k].stride == pending[k + 3].stride; k += 4)
        measure_four_bands(spectrum, quantized, pending + k);
    for (; k + 1 < count; k += 2)
        measure_two_bands_from(spectrum, quantized, pending[k], 0.0, pending[k + 1], 0.0, 0);
    if (k < count) measure_one_band(spectrum, quantized, pending[k]);

    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) {
        if (kept_long[sfb]) {
            add_kept_band(band_ratio != nullptr, noise_ratio_db[0][sfb], &m, &band_count);
        } else {
            account_band(band_noise[0][sfb], allowed_distortion->long_bands[sfb],
                         &noise_ratio_db[0][sfb],
                         band_ratio != nullptr ? &band_ratio[0][sfb] : nullptr, &m, &band_count);
        }
    }
    for (int w = 0; w < 3; w++) {
        for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) {
            if (kept_short[w][sfb]) {
                add_kept_band(band_ratio != nullptr, noise_ratio_db[1 + w][sfb], &m, &band_count);
            } else {
                account_band(band_noise[1 + w][sfb], allowed_distortion->short_bands[sfb][w],
                             &noise_ratio_db[1 + w][sfb],
                             band_ratio != nullptr ? &band_ratio[1 + w][sfb] : nullptr, &m,
                             &band_count);
            }
        }
    }
    if (band_count > 1) m.average_noise_db /= band_count;
    if (m.bands_over > 1) m.average_over_db /= m.bands_over;
    if (reuse != nullptr) {
        reuse->valid = 1;
        reuse->global_gain = gi->global_gain;
        reuse->changed = BandFlags{};
    }
    return m;
}

}  // namespace

NoiseMeasure measure_noise(NoiseScratch* s, NoiseMode mode) {
    switch (mode) {
        case NoiseMode::reusing:
            return measure_noise_in(s, nullptr, &s->reuse);
        case NoiseMode::deferring:
            return measure_noise_in(s, s->band_ratio, &s->reuse);
        case NoiseMode::full:
            break;
    }
    return measure_noise_in(s, nullptr, nullptr);
}

double over_average_db(const GranuleInfo* gi, const double band_ratio[4][21],
                       double noise_ratio_db[4][21], double bands_over) {
    double sum = 0;
    auto add = [&](int row, int sfb) {
        double& db = noise_ratio_db[row][sfb];
        if (!(db > 0.0)) return;
        db = resolved_db(db, band_ratio[row][sfb]);
        sum += db;
    };
    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) add(0, sfb);
    for (int w = 0; w < 3; w++) {
        for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) add(1 + w, sfb);
    }
    if (bands_over > 1) sum /= bands_over;
    return sum;
}

NoiseMeasure complete_noise_measure(const GranuleInfo* gi, const double band_ratio[4][21],
                                    double noise_ratio_db[4][21]) {
    NoiseMeasure m = empty_measure();
    int band_count = 0;
    auto add = [&](int row, int sfb) {
        double& db = noise_ratio_db[row][sfb];
        db = resolved_db(db, band_ratio[row][sfb]);
        add_band(db, &m, &band_count);
    };
    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) add(0, sfb);
    for (int w = 0; w < 3; w++) {
        for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) add(1 + w, sfb);
    }
    if (band_count > 1) m.average_noise_db /= band_count;
    if (m.bands_over > 1) m.average_over_db /= m.bands_over;
    return m;
}

int scalefactor_bits_mpeg1(ScaleFactors* scalefactors, GranuleInfo* gi) {
    int m1 = 0;
    int m2 = 0;
    bool short_block = gi->block_type == SHORT_TYPE;
    if (short_block) {
        for (int sfb = 0; sfb < 6; sfb++) {
            for (int w = 0; w < 3; w++) m1 = std::max(m1, scalefactors->short_bands[sfb][w]);
        }
        for (int sfb = 6; sfb < 12; sfb++) {
            for (int w = 0; w < 3; w++) m2 = std::max(m2, scalefactors->short_bands[sfb][w]);
        }
    } else {
        for (int sfb = 0; sfb < 11; sfb++) m1 = std::max(m1, scalefactors->long_bands[sfb]);
        if (gi->preflag == 0) {
            bool all_raised = true;
            for (int sfb = 11; sfb < 21; sfb++) {
                if (scalefactors->long_bands[sfb] < preemphasis_table[sfb]) all_raised = false;
            }
            if (all_raised) {
                // The upper bands all carry at least the pre-emphasis: code
                // it with preflag instead of in the scalefactors.
                gi->preflag = 1;
                for (int sfb = 11; sfb < 21; sfb++) {
                    scalefactors->long_bands[sfb] -= preemphasis_table[sfb];
                }
            }
        }
        for (int sfb = 11; sfb < 21; sfb++) m2 = std::max(m2, scalefactors->long_bands[sfb]);
    }

    // Bands 0..10 and 11..20 (long), or 0..5 and 6..11 times three windows.
    const int count1 = short_block ? 18 : 11;
    const int count2 = short_block ? 18 : 10;
    int result = 2;
    gi->part2_length = MPEG1_NO_FIT_BITS;
    for (int k = 0; k < 16; k++) {
        const int bits = count1 * SLEN1_TABLE[k] + count2 * SLEN2_TABLE[k];
        if (m1 < (1 << SLEN1_TABLE[k]) && m2 < (1 << SLEN2_TABLE[k]) && bits < gi->part2_length) {
            gi->part2_length = bits;
            gi->scalefac_compress = k;
            result = 0;
        }
    }
    return result;
}

int scalefactor_bits_mpeg2(const ScaleFactors* scalefactors, GranuleInfo* gi) {
    const int table = gi->preflag == 1 ? 2 : 0;
    const bool short_block = gi->block_type == SHORT_TYPE;
    const int32_t* counts = SFB_PARTITION_COUNTS[table][short_block ? 1 : 0];

    int max[4] = {0, 0, 0, 0};
    int sfb = 0;
    for (int part = 0; part < 4; part++) {
        if (short_block) {
            for (int n = 0; n < counts[part] / 3; n++, sfb++) {
                for (int w = 0; w < 3; w++) {
                    max[part] = std::max(max[part], scalefactors->short_bands[sfb][w]);
                }
            }
        } else {
            for (int n = 0; n < counts[part]; n++, sfb++) {
                max[part] = std::max(max[part], scalefactors->long_bands[sfb]);
            }
        }
    }

    int over = 0;
    for (int part = 0; part < 4; part++) {
        if (max[part] > SFB_PARTITION_LIMITS[table][part]) over++;
    }
    if (over != 0) return over;

    gi->sfb_partition_table = counts;
    KREL_CHECK_TEXT(gi->sfb_partition_table != nullptr, "cod_info->sfb_partition_table");
    for (int part = 0; part < 4; part++) gi->slen[part] = SLEN_FOR_MAX[max[part]];
    if (table == 0) {
        gi->scalefac_compress =
            ((gi->slen[0] * 5 + gi->slen[1]) << 4) + (gi->slen[2] << 2) + gi->slen[3];
    } else {
        gi->scalefac_compress = 500 + gi->slen[0] * 3 + gi->slen[1];
    }
    gi->part2_length = 0;
    for (int part = 0; part < 4; part++) gi->part2_length += gi->slen[part] * counts[part];
    return 0;
}

int all_scalefactors_raised(const ScaleFactors* scalefactors, const GranuleInfo* gi) {
    for (int sfb = 0; sfb < gi->long_sfb_count; sfb++) {
        if (scalefactors->long_bands[sfb] == 0) return 0;
    }
    for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) {
        for (int w = 0; w < 3; w++) {
            if (scalefactors->short_bands[sfb][w] == 0) return 0;
        }
    }
    return 1;
}

}  // namespace krel
