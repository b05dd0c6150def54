// Experimental VBR quantizer: per band, the coarsest step whose noise the
// band can carry; the coarsest band sets the global gain, the others get
// scalefactors for the difference.
#include "tests/engine/experimental/vbrquantize.h"

#include <cmath>

#include "engine/assert.h"

namespace krel {
namespace {

constexpr int LONG_BANDS = 21;
constexpr int SHORT_BANDS = 12;
constexpr int FIRST_PREEMPHASIS_BAND = 11;

constexpr double SEARCH_START = -20.5;  // step exponent where the band search starts
constexpr int SEARCH_ROUNDS = 7;        // delta 16, 8, ... 0.25
constexpr double NO_STEP = 10000;       // no codable step met yet

// Largest scalefactor the MPEG-1 lengths hold: 4 bits in the lower bands,
// 3 bits in the upper ones.
int long_limit(int sfb) { return sfb <= 10 ? 15 : 7; }
int short_limit(int sfb) { return sfb <= 5 ? 15 : 7; }

// Scalefactor for a relative exponent e <= 0 at q scalefactor steps per
// unit of e. Exponents are quarter units, so rounding -e q up from a quarter
// on keeps the band's step at or below 2^e.
int scalefactor_for(double e, int q) {
    return static_cast<int>(std::floor(-e * q + 0.75 + 0.0001));
}

int excess(int scalefactor, int limit) { return scalefactor > limit ? scalefactor - limit : 0; }

}  // namespace

double band_noise_at_step(const double* values, const double* values_pow, int stride, int width,
                          double step) {
    const double step34 = std::pow(step, 0.75);
    double sum = 0;
    for (int i = 0; i < width; i++) {
        const double x = std::fabs(values[i * stride]);
        const double level = std::floor(values_pow[i * stride] / step34);
        if (level > MAX_CODED_VALUE) return -1;
        const int n = static_cast<int>(level);
        double err = x - step * pow_four_thirds[n];
        if (n < MAX_CODED_VALUE) {
            const double err_up = x - step * pow_four_thirds[n + 1];
            if (std::fabs(err_up) < std::fabs(err)) err = err_up;
        }
        sum += err * err;
    }
    return sum / width;
}

double find_band_step(const double* values, const double* values_pow, int stride, double allowed,
                      int width) {
    double e = SEARCH_START;
    double delta = 32;
    double sf_ok = NO_STEP;  // best exponent so far
    for (int round = 0; round < SEARCH_ROUNDS; round++) {
        delta /= 2;
        const double noise =
            band_noise_at_step(values, values_pow, stride, width, std::pow(2.0, e));
        if (noise < 0) {  // values too large for this step: go coarser
            e += delta;
            continue;
        }
        if (sf_ok == NO_STEP) sf_ok = e;
        if (noise > allowed) {
            e -= delta;
        } else {
            sf_ok = e;
            e += delta;
        }
    }
    // clang-format off
    KREL_CHECK(sf_ok!=10000);
    // clang-format on

    // Quarter steps just above the best; best + 2 delta is skipped.
    for (e = sf_ok + 0.75; e > sf_ok + 0.01; e -= 0.25) {
        if (std::fabs(e - (sf_ok + 2 * delta)) < 0.01) e -= 0.25;
        const double noise =
            band_noise_at_step(values, values_pow, stride, width, std::pow(2.0, e));
        if (noise > 0 && noise <= allowed) return e;
    }
    return sf_ok;
}

int scalefactors_from_steps_long(const double relative_steps[21], GranuleInfo* gi,
                                 ScaleFactors* scalefactors) {
    const int q = gi->scalefac_scale == 0 ? 2 : 1;
    double e[LONG_BANDS];
    for (int sfb = 0; sfb < LONG_BANDS; sfb++) e[sfb] = relative_steps[sfb];

    // Pre-emphasis counts in scalefactor steps, 1/q of an exponent unit each;
    // take it only when no upper band would need a negative scalefactor. The
    // division is exact: a truncated pre-emphasis would leave the decoded
    // step of bands with odd pre-emphasis one scalefactor step too coarse.
    gi->preflag = 0;
    bool preemphasis_fits = true;
    for (int sfb = FIRST_PREEMPHASIS_BAND; sfb < LONG_BANDS; sfb++) {
        if (static_cast<double>(preemphasis_table[sfb]) / q + e[sfb] > 0) preemphasis_fits = false;
    }
    if (preemphasis_fits) {
        gi->preflag = 1;
        for (int sfb = FIRST_PREEMPHASIS_BAND; sfb < LONG_BANDS; sfb++)
            e[sfb] += static_cast<double>(preemphasis_table[sfb]) / q;
    }

    int worst = 0;
    for (int sfb = 0; sfb < LONG_BANDS; sfb++) {
        const int sf = scalefactor_for(e[sfb], q);
        scalefactors->long_bands[sfb] = sf;
        const int over = excess(sf, long_limit(sfb));
        if (over > worst) worst = over;
    }
    return worst;
}

int scalefactors_from_steps_short(const double relative_steps[12][3], const GranuleInfo* gi,
                                  ScaleFactors* scalefactors) {
    const int q = gi->scalefac_scale == 0 ? 2 : 1;
    int worst = 0;
    for (int sfb = 0; sfb < SHORT_BANDS; sfb++) {
        for (int w = 0; w < 3; w++) {
            const int sf = scalefactor_for(relative_steps[sfb][w], q);
            scalefactors->short_bands[sfb][w] = sf;
            const int over = excess(sf, short_limit(sfb));
            if (over > worst) worst = over;
        }
    }
    return worst;
}

int vbr_quantize_experimental(const EncoderConfig* config, const FrameRecord* frame,
                              QuantizerState* quant, const double /*pe*/[2][2],
                              const double /*mid_side_ratio*/[2], double spectrum[2][2][576],
                              const MaskingRecord masking[2][2], SideInfo* l3_side,
                              int32_t /*quantized*/[2][2][576], ScaleFactors scalefactors[2][2]) {
    quantizer_prepare_frame(quant, config, frame, l3_side);
    quant->search.masking_offset = 1.0f;
    const ScalefactorBandRow* bands = scalefactor_band_row(config);

    for (int gr = 0; gr < config->granules_per_frame; gr++) {
        if (quant->mid_side_active) mid_side_transform(spectrum[gr]);
        for (int ch = 0; ch < config->coded_channels; ch++) {
            const double* xr = spectrum[gr][ch];
            GranuleInfo* gi = &l3_side->gr[gr][ch];
            ScaleFactors* sf = &scalefactors[gr][ch];
            const bool short_block = gi->block_type == SHORT_TYPE;

            double xr_pow[576];
            for (int i = 0; i < 576; i++) {
                const double a = std::fabs(xr[i]);
                xr_pow[i] = std::sqrt(a * std::sqrt(a));
            }
            BandValues allowed{};
            (void)allowed_distortion_per_band(quant, config, xr, &masking[gr][ch], gi, &allowed);
            const double offset = quant->search.masking_offset;

            double long_steps[LONG_BANDS] = {};
            double short_steps[SHORT_BANDS][3] = {};
            double top = 0;
            if (short_block) {
                for (int sfb = 0; sfb < SHORT_BANDS; sfb++) {
                    const int start = bands->short_start[sfb];
                    const int width = bands->short_start[sfb + 1] - start;
                    for (int w = 0; w < 3; w++) {
                        const int first = 3 * start + w;
                        const double e =
                            find_band_step(xr + first, xr_pow + first, 3,
                                           offset * allowed.short_bands[sfb][w], width);
                        short_steps[sfb][w] = e;
                        if (e > top) top = e;
                    }
                }
            } else {
                for (int sfb = 0; sfb < LONG_BANDS; sfb++) {
                    const int start = bands->long_start[sfb];
                    const int width = bands->long_start[sfb + 1] - start;
                    const double e = find_band_step(xr + start, xr_pow + start, 1,
                                                    offset * allowed.long_bands[sfb], width);
                    long_steps[sfb] = e;
                    if (e > top) top = e;
                }
            }

            // A band may take a step up to 2^11.75, but global_gain stops at
            // 255 (2^11.25): such bands get that step, finer than they need.
            if (top > VBR_MAX_STEP_EXPONENT) top = VBR_MAX_STEP_EXPONENT;
            gi->global_gain = static_cast<int32_t>(std::floor(4 * top + 210 + 0.5));
            for (double& e : long_steps) e = std::fmin(e, top) - top;
            for (auto& window_steps : short_steps)
                for (double& e : window_steps) e = std::fmin(e, top) - top;

            for (int scale = 0; scale <= 1; scale++) {
                gi->scalefac_scale = scale;
                const int over = short_block ? scalefactors_from_steps_short(short_steps, gi, sf)
                                             : scalefactors_from_steps_long(long_steps, gi, sf);
                if (over == 0) break;
                if (scale == 1) return VBR_SCALEFACTORS_DO_NOT_FIT;
            }
        }
    }
    return 0;
}

}  // namespace krel
