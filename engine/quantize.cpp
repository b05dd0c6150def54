// The constant- and variable-bitrate rate loops. The search state they carry
// from granule to granule (GainSearchState) and the reservoir are the
// stream's, handed in by the driver; this unit keeps none of its own.
#include "engine/quantize.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/assert.h"
#include "engine/frame_tables.h"
#include "engine/huffman.h"
#include "engine/quantize_testing.h"
#include "engine/reservoir.h"

namespace krel {

namespace {

// Perceptual entropy above 750 earns extra bits at 1 bit per 1.55.
constexpr double PE_EXTRA_THRESHOLD = 750.0;
constexpr double PE_BITS_PER_EXTRA = 1.55;
constexpr int SHORT_BLOCK_LEAST_EXTRA_BITS = 500;
// Below this side-channel target the mid/side rebalancing takes nothing more.
constexpr int SIDE_CHANNEL_FLOOR_BITS = 125;
constexpr int MID_SIDE_CAP_EXTRA_BITS = 1200;  // above granule_mean_bits / 2

// VBR budgets, in bits per granule and channel.
constexpr int VBR_LEAST_BITS = 125;
constexpr int VBR_SHORT_PE_FLOOR = 1100;
constexpr int VBR_SHORT_MIN_CAP = 1800;
constexpr int VBR_CEILING_EXTRA_BITS = 1200;
constexpr int VBR_CEILING_BITS = 2500;
constexpr int VBR_BISECTION_END_STEP = 10;

// One scalefactor step raised to the power 3/4: 2^(0.5 * 3/4) and 2^(1 * 3/4).
constexpr double AMPLIFY_FINE = 1.2968395546510096;
constexpr double AMPLIFY_COARSE = 1.6817928305074292;
constexpr double AMPLIFY_WIDEN = 1.05;  // raise bands within 5 % (in dB) of the largest
constexpr double NOISIEST_FLOOR_DB = -900.0;
constexpr int MAX_GLOBAL_GAIN = Q_MAX - 1;

void zero_granule(int32_t quantized[576], ScaleFactors* scalefactors) {
    std::memset(quantized, 0, 576 * sizeof(int32_t));
    std::memset(scalefactors, 0, sizeof(ScaleFactors));
}

// The quantizer works on magnitudes; the sign comes back from the spectrum.
void restore_signs(const double spectrum[576], int32_t quantized[576]) {
    for (int i = 0; i < 576; ++i)
        if (spectrum[i] < 0) quantized[i] = -quantized[i];
}

// The power spectrum (|x|^(3/4)) a search counts, with its largest value
// kept as it changes, and the counts remembered by gain while it is still
// the granule's clean spectrum (null once a band was raised or cleared).
struct PowSpectrum {
    const double* values;
    double largest;
    int active_end;  // values are 0 from here on
    GainCounts* counts;
    // quantized holds every line at this gain (-1: unknown) except the
    // changed bands, whose spectrum was raised since.
    int quantized_gain;
    BandFlags changed;
    int cleared;  // top bands were cleared (by raise_gain)
};

// The clean power spectrum of one granule and channel, built once, and the
// counts made on it: every VBR budget trial and every fresh start of the
// noise search begins from it.
struct CleanSpectrum {
    double values[576];
    double largest;
    int active_end;  // values are 0 from here on
    GainCounts counts;
};

void build_clean_spectrum(const double spectrum[576], CleanSpectrum* clean) {
    for (int i = 0; i < 576; ++i) {
        const double a = std::fabs(spectrum[i]);
        clean->values[i] = std::sqrt(a * std::sqrt(a));
    }
    clean->largest = largest_of(clean->values, clean->values + 576);
    int end = 576;
    while (end > 0 && clean->values[end - 1] == 0.0) --end;
    clean->active_end = end;
    begin_gain_counts(&clean->counts);
}

int count_bits(const EncoderConfig* config, int32_t quantized[576], PowSpectrum* pow,
               GranuleInfo* gi) {
    const int g = gi->global_gain;
    // The limit check of the count: refused, quantized stays as it was.
    const bool fits = !(pow->largest > MAX_CODED_VALUE / step_size_34_inverse[g]);
    int bits = 0;
    if (pow->counts != nullptr) {
        bits = granule_bit_count_remembered(config, quantized, pow->values, pow->largest,
                                            pow->active_end, gi, pow->counts);
    } else if (fits && g == pow->quantized_gain) {
        // Same gain: only the raised bands quantize differently.
        quantize_bands(scalefactor_band_row(config), config->exact_quantize, pow->values, quantized,
                       gi, &pow->changed);
        bits = granule_bit_count_quantized(config, quantized, gi);
    } else {
        bits = granule_bit_count_lines(config, quantized, pow->values, pow->largest,
                                       pow->active_end, gi);
    }
    if (fits) {
        pow->quantized_gain = g;
        pow->changed = BandFlags{};
    }
    return bits;
}

// Flags (in *raised, cleared first) the bands whose scalefactor
// amplify_noisy_bands raised: their spectrum changed.
void mark_raised_bands(const GranuleInfo* gi, const ScaleFactors* before, const ScaleFactors* after,
                       BandFlags* raised) {
    *raised = BandFlags{};
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb)
        raised->long_bands[sfb] = after->long_bands[sfb] != before->long_bands[sfb];
    for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb) {
        for (int w = 0; w < 3; ++w)
            raised->short_bands[sfb][w] = after->short_bands[sfb][w] != before->short_bands[sfb][w];
    }
}

void add_flags(BandFlags* to, const BandFlags* from) {
    for (int sfb = 0; sfb < 21; ++sfb) to->long_bands[sfb] |= from->long_bands[sfb];
    for (int sfb = 0; sfb < 12; ++sfb) {
        for (int w = 0; w < 3; ++w) to->short_bands[sfb][w] |= from->short_bands[sfb][w];
    }
}

// Even global_gain 255 spends more Huffman bits than max_bits: clear the
// highest bands of spectrum_pow (band by band, all windows of a short band at
// once) until the granule fits. The top of the spectrum is lost rather than
// the stream: an all-zero granule costs no bits, so this always ends.
int clear_top_bands_until_fit(const EncoderConfig* config, double spectrum_pow[576],
                              int32_t quantized[576], int max_bits, GranuleInfo* gi) {
    const ScalefactorBandRow* bands = scalefactor_band_row(config);
    int bits = TOO_MANY_BITS;
    if (gi->block_type == SHORT_TYPE) {
        for (int sfb = 12; sfb >= 0 && bits > max_bits; --sfb) {
            for (int k = bands->short_start[sfb]; k < bands->short_start[sfb + 1]; ++k)
                for (int w = 0; w < 3; ++w) spectrum_pow[3 * k + w] = 0;
            bits = granule_bit_count(config, quantized, spectrum_pow, gi);
        }
    } else {
        for (int sfb = 21; sfb >= 0 && bits > max_bits; --sfb) {
            for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; ++i)
                spectrum_pow[i] = 0;
            bits = granule_bit_count(config, quantized, spectrum_pow, gi);
        }
    }
    KREL_CHECK(bits <= max_bits);
    return bits;
}

// One granule and channel of the VBR budget search: a trial quantizes from
// the clean reset state and keeps a copy of every acceptable result (each
// success has a smaller budget than the one before, so the last copy is the
// smallest acceptable trial).
struct VbrSearch {
    const EncoderConfig* config;
    QuantizerState* quant;
    const double* spectrum;
    const MaskingRecord* masking;
    GranuleInfo* gi;
    int32_t* quantized;
    ScaleFactors* scalefactors;
    int ch;
    GranuleInfo clean_gi;
    CleanSpectrum clean;
    BandEnergies energies;  // of the granule: the same for every budget
    GranuleInfo best_gi;
    ScaleFactors best_scalefactors;
    int32_t best_quantized[576];
};

// What the caller reads of the noise search's figures.
enum class Figures { all, acceptability };

// One granule's noise search: what it is asked, the trial it works on and
// the best trial so far. The rate loop that asks owns it (on its stack, or
// in its VBR search) and fills in the request; begin_noise_search readies
// the rest.
struct NoiseSearch {
    // The request.
    const EncoderConfig* config;
    GainSearchState* gains;
    const double* spectrum;
    const BandValues* allowed_distortion;
    int target;
    int ch;
    CleanSpectrum* clean;
    Figures figures;
    // Where the best trial goes.
    int32_t* quantized;
    ScaleFactors* scalefactors;
    GranuleInfo* gi;

    // The trial: its scalefactors and values, its power spectrum (raised
    // band by band) and its noise.
    NoiseMode mode;
    ScaleFactors work_scalefactors;
    int32_t work_quantized[576];
    double spectrum_pow[576];
    PowSpectrum pow;
    NoiseScratch noise;

    // The best trial's figures; a deferring search keeps what they lack.
    NoiseMeasure best;
    GranuleInfo best_gi;
    double best_ratio_db[4][21];
    double best_ratio[4][21];
    bool best_deferred;       // best's figures are a deferring measurement's
    bool best_average_known;  // best.average_over_db is final
};

NoiseMeasure noise_search(NoiseSearch* s);

NoiseMeasure noise_allocation_loop_for(const EncoderConfig* config, GainSearchState* search,
                                       const double spectrum[576], int target,
                                       const BandValues* allowed_distortion, int32_t quantized[576],
                                       ScaleFactors* scalefactors, GranuleInfo* gi, int ch,
                                       Figures figures);

int vbr_trial(void* context, int budget, int* used_bits) {
    VbrSearch* s = static_cast<VbrSearch*>(context);
    *s->gi = s->clean_gi;
    set_masking_offset(&s->quant->search, s->config->vbr_quality, budget);
    BandValues allowed{};
    (void)allowed_distortion_from_energies(s->quant, &s->energies, s->masking, s->gi, &allowed);
    NoiseSearch search;
    search.config = s->config;
    search.gains = &s->quant->search;
    search.spectrum = s->spectrum;
    search.allowed_distortion = &allowed;
    search.target = budget;
    search.ch = s->ch;
    search.clean = &s->clean;
    search.figures = Figures::acceptability;
    search.quantized = s->quantized;
    search.scalefactors = s->scalefactors;
    search.gi = s->gi;
    const NoiseMeasure noise = noise_search(&search);
    if (!is_acceptable_quantization(&noise)) return 0;
    *used_bits = s->gi->part2_3_length;
    s->best_gi = *s->gi;
    s->best_scalefactors = *s->scalefactors;
    std::memcpy(s->best_quantized, s->quantized, sizeof(s->best_quantized));
    return 1;
}

// Quantizes one granule and channel with a fixed budget (VBR re-quantization).
void vbr_quantize_with_budget(const EncoderConfig* config, QuantizerState* quant,
                              const double spectrum[576], const MaskingRecord* masking, int budget,
                              int32_t quantized[576], ScaleFactors* scalefactors, GranuleInfo* gi,
                              int ch) {
    if (reset_granule_info(spectrum, gi) == 0) {
        zero_granule(quantized, scalefactors);
        return;
    }
    set_masking_offset(&quant->search, config->vbr_quality, budget);
    BandValues allowed{};
    (void)allowed_distortion_per_band(quant, config, spectrum, masking, gi, &allowed);
    (void)noise_allocation_loop_for(config, &quant->search, spectrum, budget, &allowed, quantized,
                                    scalefactors, gi, ch, Figures::acceptability);
}

}  // namespace

// ---- Constant bitrate ----------------------------------------------------

void target_bits_from_pe(const ReservoirState* reservoir, const EncoderConfig* config,
                         const double pe[2][2], const SideInfo* l3_side, int targets[2],
                         int granule_mean_bits, int gr) {
    int target_bits = 0;
    int extra_bits = 0;
    reservoir_granule_budget(reservoir, granule_mean_bits, &target_bits, &extra_bits);

    for (int ch = 0; ch < config->coded_channels; ++ch) {
        targets[ch] = target_bits / config->coded_channels;
        // Limited in double precision before the conversion, so that any
        // entropy converts safely; within range this is plain truncation.
        double wanted = std::trunc((pe[gr][ch] - PE_EXTRA_THRESHOLD) / PE_BITS_PER_EXTRA);
        if (l3_side->gr[gr][ch].block_type == SHORT_TYPE && wanted < SHORT_BLOCK_LEAST_EXTRA_BITS)
            wanted = SHORT_BLOCK_LEAST_EXTRA_BITS;
        if (wanted < 0) wanted = 0;
        if (wanted > extra_bits) wanted = extra_bits;
        int add = static_cast<int>(wanted);
        // A share above the 12-bit limit makes add negative: the surplus goes
        // back to the pool.
        if (targets[ch] + add > MAX_PART2_3_LENGTH) add = MAX_PART2_3_LENGTH - targets[ch];
        targets[ch] += add;
        extra_bits -= add;
    }
}

void rebalance_mid_side_bits(int targets[2], double mid_side_ratio, int granule_mean_bits) {
    float fac = static_cast<float>(0.33 * (0.5 - mid_side_ratio) / 0.5);
    if (fac < 0.0f) fac = 0.0f;

    if (targets[1] >= SIDE_CHANNEL_FLOOR_BITS) {
        const double moved = static_cast<double>(targets[1]) * fac;
        if (targets[1] - moved > SIDE_CHANNEL_FLOOR_BITS) {
            const int mid = static_cast<int>(targets[0] + moved);
            const int side = static_cast<int>(targets[1] - moved);
            targets[0] = mid;
            targets[1] = side;
        } else {
            targets[0] += targets[1] - SIDE_CHANNEL_FLOOR_BITS;
            targets[1] = SIDE_CHANNEL_FLOOR_BITS;
        }
    }

    int limit = granule_mean_bits / 2 + MID_SIDE_CAP_EXTRA_BITS;
    if (limit > MAX_PART2_3_LENGTH) limit = MAX_PART2_3_LENGTH;
    if (targets[0] > limit) targets[0] = limit;
    if (targets[1] > limit) targets[1] = limit;
}

namespace {

int search_gain(const EncoderConfig* config, GainSearchState* search, int desired, int start,
                int32_t quantized[576], PowSpectrum* pow, GranuleInfo* gi) {
    enum class Direction { none, up, down };
    int32_t& step = search->gain_search_step;
    int g = start;
    bool gone_over = false;
    Direction direction = Direction::none;
    int bits = 0;
    for (;;) {
        gi->global_gain = g;
        bits = count_bits(config, quantized, pow, gi);
        if (step == 1) break;
        // After the first change of direction the step halves every round.
        if (gone_over) step /= 2;
        if (bits > desired) {
            if (direction == Direction::down && !gone_over) {
                gone_over = true;
                step /= 2;
            }
            direction = Direction::up;
            g += step;
            if (g > MAX_GLOBAL_GAIN) break;
        } else if (bits < desired) {
            if (direction == Direction::up && !gone_over) {
                gone_over = true;
                step /= 2;
            }
            direction = Direction::down;
            g -= step;
            if (g < 0) break;
        } else {
            break;
        }
    }
    // The next search of this channel starts near here: a wide step after a
    // large move, a narrow one after a small move.
    step = std::abs(start - g) >= 4 ? 4 : 2;
    return bits;
}

}  // namespace

int search_global_gain(const EncoderConfig* config, GainSearchState* search, int desired, int start,
                       int32_t quantized[576], const double spectrum_pow[576], GranuleInfo* gi) {
    PowSpectrum pow{
        spectrum_pow, largest_of(spectrum_pow, spectrum_pow + 576), 576, nullptr, -1, {}, 0};
    return search_gain(config, search, desired, start, quantized, &pow, gi);
}

namespace {

// spectrum_pow is pow->values, writable for the clearing of the top bands.
int raise_gain(const EncoderConfig* config, double spectrum_pow[576], PowSpectrum* pow,
               int32_t quantized[576], int max_bits, GranuleInfo* gi) {
    KREL_CHECK(max_bits >= 0);
    KREL_CHECK(pow->values == spectrum_pow);
    int bits = count_bits(config, quantized, pow, gi);
    while (bits > max_bits && gi->global_gain < MAX_GLOBAL_GAIN) {
        gi->global_gain += 1;
        bits = count_bits(config, quantized, pow, gi);
    }
    if (bits > max_bits) {
        bits = clear_top_bands_until_fit(config, spectrum_pow, quantized, max_bits, gi);
        pow->largest = largest_of(spectrum_pow, spectrum_pow + 576);
        pow->counts = nullptr;
        // The last count fitted: every line is quantized at this gain.
        pow->quantized_gain = gi->global_gain;
        pow->changed = BandFlags{};
        pow->cleared = 1;
    }
    return bits;
}

}  // namespace

int raise_gain_until_fit(const EncoderConfig* config, double spectrum_pow[576],
                         int32_t quantized[576], int max_bits, GranuleInfo* gi) {
    PowSpectrum pow{
        spectrum_pow, largest_of(spectrum_pow, spectrum_pow + 576), 576, nullptr, -1, {}, 0};
    return raise_gain(config, spectrum_pow, &pow, quantized, max_bits, gi);
}

double amplify_noisy_bands(const ScalefactorBandRow* bands, double spectrum_pow[576],
                           const GranuleInfo* gi, ScaleFactors* scalefactors,
                           const double noise_ratio_db[4][21]) {
    double largest = 0.0;  // of the raised bands' new values
    const double factor = gi->scalefac_scale == 0 ? AMPLIFY_FINE : AMPLIFY_COARSE;

    double m = NOISIEST_FLOOR_DB;
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb)
        if (noise_ratio_db[0][sfb] > m) m = noise_ratio_db[0][sfb];
    for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb)
        for (int w = 0; w < 3; ++w)
            if (noise_ratio_db[1 + w][sfb] > m) m = noise_ratio_db[1 + w][sfb];

    const double threshold = m * AMPLIFY_WIDEN < 0 ? m * AMPLIFY_WIDEN : 0.0;
    // A largest value of exactly 0 dB leaves no band strictly above the
    // threshold; raise the bands at 0 dB then, so that every round changes
    // something and a full search cannot repeat the same trial for ever.
    const bool at_zero = m == 0.0;
    auto raise = [&](double db) { return at_zero ? db >= 0.0 : db > threshold; };

    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) {
        if (!raise(noise_ratio_db[0][sfb])) continue;
        scalefactors->long_bands[sfb] += 1;
        int i = bands->long_start[sfb];
#if defined(__SSE2__)
        const __m128d f = _mm_set1_pd(factor);
        __m128d top = _mm_setzero_pd();
        for (; i + 2 <= bands->long_start[sfb + 1]; i += 2) {
            const __m128d v = _mm_mul_pd(_mm_loadu_pd(spectrum_pow + i), f);
            _mm_storeu_pd(spectrum_pow + i, v);
            top = _mm_max_pd(top, v);
        }
        const double top0 = _mm_cvtsd_f64(top);
        const double top1 = _mm_cvtsd_f64(_mm_unpackhi_pd(top, top));
        largest = top0 > largest ? top0 : largest;
        largest = top1 > largest ? top1 : largest;
#endif
        for (; i < bands->long_start[sfb + 1]; ++i) {
            spectrum_pow[i] *= factor;
            largest = spectrum_pow[i] > largest ? spectrum_pow[i] : largest;
        }
    }
    for (int w = 0; w < 3; ++w) {
        for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb) {
            if (!raise(noise_ratio_db[1 + w][sfb])) continue;
            scalefactors->short_bands[sfb][w] += 1;
            for (int k = bands->short_start[sfb]; k < bands->short_start[sfb + 1]; ++k) {
                spectrum_pow[3 * k + w] *= factor;
                const double v = spectrum_pow[3 * k + w];
                largest = v > largest ? v : largest;
            }
        }
    }
    return largest;
}

namespace {

void begin_noise_search(NoiseSearch* s) {
    KREL_CHECK(s->ch >= 0 && s->ch <= 1);
    const EncoderConfig* config = s->config;
    s->work_scalefactors = ScaleFactors{};
    std::memset(s->work_quantized, 0, sizeof s->work_quantized);
    s->pow = PowSpectrum{s->spectrum_pow, 0.0, 576, nullptr, -1, {}, 0};
    s->noise = NoiseScratch{};
    s->noise.bands = scalefactor_band_row(config);
    s->noise.spectrum = s->spectrum;
    s->noise.quantized = s->work_quantized;
    s->noise.gi = s->gi;
    s->noise.scalefactors = &s->work_scalefactors;
    s->noise.allowed_distortion = s->allowed_distortion;
    // The comparison reads only bands_over and, between equal counts,
    // average_over_db; and without the full search the bands are raised only
    // while some band is over, and then exactly the bands over. So no
    // band's logarithm is needed but those of the bands over, and those only
    // when two measurements have as many bands over: they are taken then.
    // For all figures the best measurement's are completed at the end; its
    // acceptability needs none of them (with no band over, every band is at
    // most 0 dB, and so are the largest and the averages; a NaN ratio is
    // measured in full and spoils the average either way).
    s->mode = config->noise_measure_on && !config->noise_search_full ? NoiseMode::deferring
                                                                     : NoiseMode::reusing;
    s->best = NoiseMeasure{100, 0, 0, 0};
    s->best_gi = *s->gi;
    s->best_deferred = false;
    s->best_average_known = false;
}

// A fresh start from the clean spectrum: scalefactors 0, every line to be
// quantized anew, and the gain searched from where the channel's last
// search ended. Returns the Huffman bits at the gain found.
int start_from_clean(NoiseSearch* s) {
    s->work_scalefactors = ScaleFactors{};
    std::memcpy(s->spectrum_pow, s->clean->values, sizeof(s->spectrum_pow));
    s->pow.largest = s->clean->largest;
    s->pow.active_end = s->clean->active_end;
    s->pow.counts = &s->clean->counts;
    s->pow.quantized_gain = -1;
    s->noise.reuse.valid = 0;
    const int bits = search_gain(s->config, s->gains, s->target, s->gains->gain_search_start[s->ch],
                                 s->work_quantized, &s->pow, s->gi);
    s->gains->gain_search_start[s->ch] = s->gi->global_gain;
    return bits;
}

// The trial's noise, as the search's mode measures it.
NoiseMeasure measure_trial(NoiseSearch* s) {
    if (!s->config->noise_measure_on) return NoiseMeasure{0, 0, 0, 0};
    return measure_noise(&s->noise, s->mode);
}

// Whether the trial is better than the best so far (the first trial always
// is). A deferring search compares alike but takes the averages over
// only when the counts over are equal; *average_known says whether the
// trial's is then final.
bool trial_is_better(NoiseSearch* s, int iteration, NoiseMeasure* current, bool* average_known) {
    const bool defer = s->mode == NoiseMode::deferring;
    *average_known = !defer;
    if (iteration == 1) return true;
    if (!defer) return is_better_quantization(&s->best, current) != 0;
    const int o = static_cast<int>(current->bands_over);
    const int o_best = static_cast<int>(s->best.bands_over);
    if (o != o_best) return o < o_best;
    current->average_over_db =
        over_average_db(s->gi, s->noise.band_ratio, s->noise.noise_ratio_db, current->bands_over);
    *average_known = true;
    if (!s->best_average_known) {
        s->best.average_over_db =
            over_average_db(s->gi, s->best_ratio, s->best_ratio_db, s->best.bands_over);
        s->best_average_known = true;
    }
    return current->average_over_db <= s->best.average_over_db;
}

// The trial becomes the best so far.
void keep_trial(NoiseSearch* s, const NoiseMeasure& current, bool average_known) {
    s->best = current;
    if (s->mode == NoiseMode::deferring) {
        std::memcpy(s->best_ratio_db, s->noise.noise_ratio_db, sizeof(s->best_ratio_db));
        std::memcpy(s->best_ratio, s->noise.band_ratio, sizeof(s->best_ratio));
        s->best_deferred = true;
        s->best_average_known = average_known;
    }
    *s->scalefactors = s->work_scalefactors;
    std::memcpy(s->quantized, s->work_quantized, sizeof(s->work_quantized));
    s->best_gi = *s->gi;
}

// Raises the scalefactors of the noisiest bands (and their lines in the
// power spectrum) for the next trial. false when no trial can follow: every
// band is raised, or the scalefactors no longer fit their lengths.
bool raise_noisy_bands(NoiseSearch* s) {
    GranuleInfo* gi = s->gi;
    const ScaleFactors before = s->work_scalefactors;
    // Raising only makes values larger: the old largest or the largest of a
    // raised band.
    const double raised_largest = amplify_noisy_bands(
        s->noise.bands, s->spectrum_pow, gi, &s->work_scalefactors, s->noise.noise_ratio_db);
    BandFlags raised;
    mark_raised_bands(gi, &before, &s->work_scalefactors, &raised);
    add_flags(&s->pow.changed, &raised);
    add_flags(&s->noise.reuse.changed, &raised);
    if (raised_largest > s->pow.largest) s->pow.largest = raised_largest;
    s->pow.counts = nullptr;
    if (all_scalefactors_raised(&s->work_scalefactors, gi) != 0) return false;
    const int status = s->config->version_id == 1
                           ? scalefactor_bits_mpeg1(&s->work_scalefactors, gi)
                           : scalefactor_bits_mpeg2(&s->work_scalefactors, gi);
    return status == 0;
}

// The noise search from the granule's clean spectrum (built by the caller):
// trials of rising gain and raised noisy bands within the target, the best
// one kept in quantized, scalefactors and gi.
NoiseMeasure noise_search(NoiseSearch* s) {
    const EncoderConfig* config = s->config;
    GranuleInfo* gi = s->gi;
    begin_noise_search(s);
    const int search_bits = start_from_clean(s);
    for (int iteration = 1;; ++iteration) {
        const int huffman_bits = s->target - gi->part2_length;
        if (huffman_bits < 0) {
            // The scalefactors alone exceed the target.
            KREL_CHECK(iteration != 1);
            break;
        }
        int bits = search_bits;
        if (iteration != 1 || search_bits > huffman_bits) {
            if (iteration == 1 && gi->global_gain < MAX_GLOBAL_GAIN) gi->global_gain += 1;
            bits =
                raise_gain(config, s->spectrum_pow, &s->pow, s->work_quantized, huffman_bits, gi);
            if (s->pow.cleared) {
                s->pow.cleared = 0;
                s->noise.reuse.valid = 0;
            }
        }
        gi->part2_3_length = bits;  // Huffman bits only until the end

        NoiseMeasure current = measure_trial(s);
        bool average_known = false;
        if (trial_is_better(s, iteration, &current, &average_known))
            keep_trial(s, current, average_known);
        if (!config->noise_search_full && current.bands_over == 0) break;

        if (!raise_noisy_bands(s)) break;
    }

    *gi = s->best_gi;
    if (s->best_deferred && s->figures == Figures::all)
        s->best = complete_noise_measure(gi, s->best_ratio, s->best_ratio_db);
    gi->part2_3_length += gi->part2_length;
    KREL_CHECK_TEXT(gi->global_gain < 256, "cod_info->global_gain < 256");
    return s->best;
}

}  // namespace

namespace {

NoiseMeasure noise_allocation_loop_for(const EncoderConfig* config, GainSearchState* search,
                                       const double spectrum[576], int target,
                                       const BandValues* allowed_distortion, int32_t quantized[576],
                                       ScaleFactors* scalefactors, GranuleInfo* gi, int ch,
                                       Figures figures) {
    CleanSpectrum clean;
    clean.counts.stamp = 0;
    for (CountedGain& c : clean.counts.at) c.stamp = 0;
    build_clean_spectrum(spectrum, &clean);
    NoiseSearch s;
    s.config = config;
    s.gains = search;
    s.spectrum = spectrum;
    s.allowed_distortion = allowed_distortion;
    s.target = target;
    s.ch = ch;
    s.clean = &clean;
    s.figures = figures;
    s.quantized = quantized;
    s.scalefactors = scalefactors;
    s.gi = gi;
    return noise_search(&s);
}

}  // namespace

NoiseMeasure noise_allocation_loop(const EncoderConfig* config, GainSearchState* search,
                                   const double spectrum[576], int target,
                                   const BandValues* allowed_distortion, int32_t quantized[576],
                                   ScaleFactors* scalefactors, GranuleInfo* gi, int ch) {
    return noise_allocation_loop_for(config, search, spectrum, target, allowed_distortion,
                                     quantized, scalefactors, gi, ch, Figures::all);
}

void rate_loop_cbr(const EncoderConfig* config, const FrameRecord* frame, QuantizerState* quant,
                   ReservoirState* reservoir, const double pe[2][2], const double mid_side_ratio[2],
                   double spectrum[2][2][576], const MaskingRecord masking[2][2], SideInfo* l3_side,
                   int32_t quantized[2][2][576], ScaleFactors scalefactors[2][2]) {
    quantizer_prepare_frame(quant, config, frame, l3_side);
    const ScalefactorBandRow* bands = scalefactor_band_row(config);
    int frame_bits = 0;
    int granule_mean_bits = 0;
    compute_frame_bits(config, frame, &frame_bits, &granule_mean_bits);
    (void)reservoir_open_frame(reservoir, config, l3_side, granule_mean_bits, frame_bits);

    for (int gr = 0; gr < config->granules_per_frame; ++gr) {
        if (quant->mid_side_active) mid_side_transform(spectrum[gr]);

        int targets[2] = {0, 0};
        target_bits_from_pe(reservoir, config, pe, l3_side, targets, granule_mean_bits, gr);
        if (quant->side_budget_reduced)
            rebalance_mid_side_bits(targets, mid_side_ratio[gr], granule_mean_bits);

        for (int ch = 0; ch < config->coded_channels; ++ch) {
            GranuleInfo* gi = &l3_side->gr[gr][ch];
            if (reset_granule_info(spectrum[gr][ch], gi) == 0) {
                zero_granule(quantized[gr][ch], &scalefactors[gr][ch]);
            } else {
                BandValues allowed{};
                (void)allowed_distortion_per_band(quant, config, spectrum[gr][ch], &masking[gr][ch],
                                                  gi, &allowed);
                (void)noise_allocation_loop_for(
                    config, &quant->search, spectrum[gr][ch], targets[ch], &allowed,
                    quantized[gr][ch], &scalefactors[gr][ch], gi, ch, Figures::acceptability);
            }
            compact_scalefactors(config, gr, ch, quantized, l3_side, scalefactors);
            if (config->region_search_mode == 1 && gi->block_type == NORM_TYPE)
                search_region_split(bands, gi, quantized[gr][ch]);
            (void)reservoir_account_granule(reservoir, config, gi, granule_mean_bits);
            restore_signs(spectrum[gr][ch], quantized[gr][ch]);
        }
    }
    reservoir_close_frame(reservoir, l3_side);
}

int is_better_quantization(const NoiseMeasure* best, const NoiseMeasure* current) {
    // Fewer bands over the allowed distortion, or as many and no more over
    // on average.
    const int o = static_cast<int>(current->bands_over);
    const int o_best = static_cast<int>(best->bands_over);
    return o < o_best || (o == o_best && current->average_over_db <= best->average_over_db) ? 1 : 0;
}

// ---- Variable bitrate ----------------------------------------------------

void set_masking_offset(GainSearchState* search, int vbr_quality, int bits) {
    // In double: the client's vbr_quality is any int, and 2q would overflow.
    const float d = static_cast<float>(2.0 * vbr_quality - 6);
    float t = static_cast<float>((bits - 125) / 2375.0);
    t = (t - 1.0f) * 4.0f;
    const float exponent = (d + t) / 10.0f;
    search->masking_offset = static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

void rate_loop_vbr(const EncoderConfig* config, FrameRecord* frame, QuantizerState* quant,
                   ReservoirState* reservoir, const double pe[2][2], const double mid_side_ratio[2],
                   double spectrum[2][2][576], const MaskingRecord masking[2][2], SideInfo* l3_side,
                   int32_t quantized[2][2][576], ScaleFactors scalefactors[2][2]) {
    quantizer_prepare_frame(quant, config, frame, l3_side);
    const ScalefactorBandRow* bands = scalefactor_band_row(config);

    // The bits the whole frame could use at every allowed bitrate.
    int available_bits[16] = {};
    int min_rate_share = 0;
    int frame_bits = 0;
    int granule_mean_bits = 0;
    for (int index = 1; index <= config->vbr_max_index; ++index) {
        frame->bitrate_index = index;
        compute_frame_bits(config, frame, &frame_bits, &granule_mean_bits);
        if (index == config->vbr_min_index)
            min_rate_share = granule_mean_bits / config->coded_channels;
        available_bits[index] =
            reservoir_open_frame(reservoir, config, l3_side, granule_mean_bits, frame_bits);
    }
    frame->bitrate_index = config->vbr_max_index;

    int chosen_bits[2][2] = {};
    int used_bits = 0;
    int silent_granule_seen = 0;
    // Not cleared (some 40 KB): every field is set before it is read, the
    // remembered counts are forgotten by their stamps, and the best result
    // is read only after a trial wrote it.
    VbrSearch search;
    search.clean.counts.stamp = 0;
    for (CountedGain& c : search.clean.counts.at) c.stamp = 0;

    for (int gr = 0; gr < config->granules_per_frame; ++gr) {
        // In a mid/side frame only the mid channel is searched; the side
        // channel's budget follows from it.
        const int channels = quant->side_budget_reduced ? 1 : config->coded_channels;
        if (quant->mid_side_active) mid_side_transform(spectrum[gr]);

        for (int ch = 0; ch < channels; ++ch) {
            GranuleInfo* gi = &l3_side->gr[gr][ch];
            if (reset_granule_info(spectrum[gr][ch], gi) == 0) {
                zero_granule(quantized[gr][ch], &scalefactors[gr][ch]);
                chosen_bits[gr][ch] = 0;
                silent_granule_seen = 1;
                continue;
            }
            search.config = config;
            search.quant = quant;
            search.spectrum = spectrum[gr][ch];
            search.masking = &masking[gr][ch];
            search.gi = gi;
            search.quantized = quantized[gr][ch];
            search.scalefactors = &scalefactors[gr][ch];
            search.ch = ch;
            search.clean_gi = *gi;
            build_clean_spectrum(spectrum[gr][ch], &search.clean);
            search.energies = BandEnergies{};
            band_mean_energies(config, spectrum[gr][ch], gi, &search.energies);

            set_masking_offset(&quant->search, config->vbr_quality, VBR_CEILING_BITS);
            BandValues allowed{};
            const int audible = allowed_distortion_from_energies(quant, &search.energies,
                                                                 &masking[gr][ch], gi, &allowed);
            if (audible == 0) silent_granule_seen = 1;

            const int min_bits = vbr_min_bits(min_rate_share, audible, gi->block_type, pe[gr][ch]);
            const int max_bits =
                vbr_max_bits(config, available_bits[config->vbr_max_index], min_bits);
            const int best_bits = search_vbr_budget(min_bits, max_bits, vbr_trial, &search);
            if (best_bits <= max_bits) {
                *gi = search.best_gi;
                scalefactors[gr][ch] = search.best_scalefactors;
                std::memcpy(quantized[gr][ch], search.best_quantized,
                            sizeof(search.best_quantized));
            }
            // Otherwise no budget was acceptable and the last trial stays.
            KREL_CHECK_TEXT(gi->part2_3_length <= max_bits,
                            "(int)cod_info->part2_3_length <= max_bits");
            chosen_bits[gr][ch] = gi->part2_3_length;
            used_bits += chosen_bits[gr][ch];
        }
    }

    if (quant->side_budget_reduced) {
        for (int gr = 0; gr < config->granules_per_frame; ++gr) {
            chosen_bits[gr][1] = vbr_side_channel_bits(mid_side_ratio[gr], chosen_bits[gr][0]);
            used_bits += chosen_bits[gr][1];
        }
    }

    frame->bitrate_index =
        choose_vbr_bitrate_index(config, silent_granule_seen, used_bits, available_bits);
    compute_frame_bits(config, frame, &frame_bits, &granule_mean_bits);
    const int bits =
        reservoir_open_frame(reservoir, config, l3_side, granule_mean_bits, frame_bits);

    // Even the highest allowed bitrate cannot hold the frame: every granule
    // gives up the same share and is quantized again.
    bool scaled_down = false;
    if (used_bits > bits) {
        scaled_down = true;
        used_bits = scale_vbr_budgets(config, chosen_bits, bits, used_bits);
    }
    KREL_CHECK(used_bits <= bits);

    for (int gr = 0; gr < config->granules_per_frame; ++gr) {
        for (int ch = 0; ch < config->coded_channels; ++ch) {
            if (scaled_down || (quant->side_budget_reduced && ch == 1))
                vbr_quantize_with_budget(config, quant, spectrum[gr][ch], &masking[gr][ch],
                                         chosen_bits[gr][ch], quantized[gr][ch],
                                         &scalefactors[gr][ch], &l3_side->gr[gr][ch], ch);
        }
    }

    for (int gr = 0; gr < config->granules_per_frame; ++gr) {
        for (int ch = 0; ch < config->coded_channels; ++ch) {
            GranuleInfo* gi = &l3_side->gr[gr][ch];
            compact_scalefactors(config, gr, ch, quantized, l3_side, scalefactors);
            if (gi->block_type == NORM_TYPE) search_region_split(bands, gi, quantized[gr][ch]);
            (void)reservoir_account_granule(reservoir, config, gi, granule_mean_bits);
        }
    }
    for (int gr = 0; gr < config->granules_per_frame; ++gr)
        for (int ch = 0; ch < config->coded_channels; ++ch)
            restore_signs(spectrum[gr][ch], quantized[gr][ch]);

    reservoir_close_frame(reservoir, l3_side);
}

int is_acceptable_quantization(const NoiseMeasure* noise) {
    return (noise->bands_over == 0 && noise->max_noise_db <= 0 && noise->average_over_db <= 0 &&
            noise->average_noise_db <= 0)
               ? 1
               : 0;
}

int vbr_min_bits(int min_rate_share, int audible, int block_type, double pe) {
    int min_bits = min_rate_share > VBR_LEAST_BITS ? min_rate_share : VBR_LEAST_BITS;
    // A single coded channel at a high least bitrate has a share above what
    // the 12-bit part2_3_length can say; a larger budget would wrap the field.
    if (min_bits > MAX_PART2_3_LENGTH) min_bits = MAX_PART2_3_LENGTH;
    if (!audible) min_bits = VBR_LEAST_BITS;
    if (block_type == SHORT_TYPE) {
        const double floor_pe = pe > VBR_SHORT_PE_FLOOR ? pe : VBR_SHORT_PE_FLOOR;
        const double raised = min_bits + floor_pe;
        min_bits = raised > VBR_SHORT_MIN_CAP ? VBR_SHORT_MIN_CAP : static_cast<int>(raised);
    }
    return min_bits;
}

int vbr_max_bits(const EncoderConfig* config, int available_at_max_index, int min_bits) {
    int max_bits = available_at_max_index / (config->coded_channels * config->granules_per_frame) +
                   VBR_CEILING_EXTRA_BITS;
    if (max_bits > VBR_CEILING_BITS) max_bits = VBR_CEILING_BITS;
    if (max_bits < min_bits) max_bits = min_bits;
    return max_bits;
}

int search_vbr_budget(int min_bits, int max_bits, VbrBudgetTrial trial, void* context) {
    int step = (max_bits - min_bits) / 4;
    int this_bits = (max_bits + min_bits) / 2;
    int best_bits = max_bits + 1;
    do {
        // clang-format off
        KREL_CHECK(this_bits>=min_bits);
        KREL_CHECK(this_bits<=max_bits);
        // clang-format on
        if (this_bits >= best_bits) {
            // A budget at least as large as one that already succeeded.
            this_bits -= step;
        } else {
            int used = 0;
            if (trial(context, this_bits, &used)) {
                best_bits = used;
                this_bits -= step;
            } else {
                this_bits += step;
            }
        }
        step /= 2;
    } while (step > VBR_BISECTION_END_STEP);
    return best_bits;
}

int vbr_side_channel_bits(double mid_side_ratio, int mid_bits) {
    const double fac = 0.33 * (0.5 - mid_side_ratio) / 0.5;
    int side = static_cast<int>((1 - fac) / (1 + fac) * mid_bits);
    if (side < VBR_LEAST_BITS) side = VBR_LEAST_BITS;
    return side;
}

int choose_vbr_bitrate_index(const EncoderConfig* config, int silent_granule_seen, int used_bits,
                             const int available_bits[16]) {
    int index = silent_granule_seen ? 1 : config->vbr_min_index;
    while (index < config->vbr_max_index && used_bits > available_bits[index]) ++index;
    return index;
}

int scale_vbr_budgets(const EncoderConfig* config, int chosen_bits[2][2], int available,
                      int used_bits) {
    int sum = 0;
    for (int gr = 0; gr < config->granules_per_frame; ++gr) {
        for (int ch = 0; ch < config->coded_channels; ++ch) {
            chosen_bits[gr][ch] =
                static_cast<int>(static_cast<int64_t>(chosen_bits[gr][ch]) * available / used_bits);
            sum += chosen_bits[gr][ch];
        }
    }
    return sum;
}

}  // namespace krel
