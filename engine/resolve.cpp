// Configuration resolution, in the order the steps are numbered in the
// comments; every step reads and writes only the record being resolved.
#include "engine/resolve.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "engine/frame_tables.h"

namespace krel {

namespace {

// The compression ratio of 16-bit PCM to the coded rate, single precision.
// The product is exact in 64 bits: a client's output rate may be any number
// until the rate check refuses it.
float compression_ratio(const EncoderConfig* c) {
    const int64_t pcm_bits = static_cast<int64_t>(c->output_rate_hz) * 16 * c->coded_channels;
    return static_cast<float>(static_cast<double>(pcm_bits) / (c->bitrate_kbps * 1000.0));
}

// The subband position band/31 in double precision; float filter values are
// widened to compare with it (17/31, 19/31, ... differ between the two).
double subband_position(int band) { return band / 31.0; }

float at_most_one(double v) { return static_cast<float>(v > 1.0 ? 1.0 : v); }

// Quality switches in table order: subband_filter_off, psy_model_on,
// exact_quantize, noise_measure_on, noise_search_full, region_search_mode.
struct QualitySwitches {
    int quality_level;
    int subband_filter_off, psy_model_on, exact_quantize, noise_measure_on, noise_search_full,
        region_search_mode;
};
constexpr QualitySwitches QUALITY_TABLE[] = {
    {9, 0, 0, 0, 0, 0, 0}, {7, 0, 1, 0, 0, 0, 0}, {5, 0, 1, 0, 1, 0, 0},
    {2, 0, 1, 1, 1, 0, 1}, {1, 0, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 3, 2, 2},
};

void apply_quality_switches(EncoderConfig* c) {
    // 8, 6, 4 and 3 share the switches of the next better level.
    if (c->quality_level == 8) c->quality_level = 7;
    if (c->quality_level == 6) c->quality_level = 5;
    if (c->quality_level == 4 || c->quality_level == 3) c->quality_level = 2;
    for (const QualitySwitches& q : QUALITY_TABLE) {
        if (q.quality_level != c->quality_level) continue;
        c->subband_filter_off = q.subband_filter_off;
        c->psy_model_on = q.psy_model_on;
        c->exact_quantize = q.exact_quantize;
        c->noise_measure_on = q.noise_measure_on;
        c->noise_search_full = q.noise_search_full;
        c->region_search_mode = q.region_search_mode;
    }
}

void map_filters_to_subbands(EncoderConfig* c) {
    if (c->lowpass_start > 0) {
        int first = 999;
        for (int band = 0; band <= 31; ++band) {
            const double f = subband_position(band);
            if (c->lowpass_end <= f && band < c->lowpass_cut_band) c->lowpass_cut_band = band;
            if (c->lowpass_start < f && f < c->lowpass_end && band < first) first = band;
        }
        c->lowpass_start =
            static_cast<float>(((first == 999 ? c->lowpass_cut_band : first) - 0.75) / 31);
        c->lowpass_end = static_cast<float>(c->lowpass_cut_band / 31.0);
    }
    // Below 0.675 of the first subband the filterbank cannot place a cut.
    if (c->highpass_end > 0 && c->highpass_end < 0.675 / 31) {
        c->highpass_start = 0;
        c->highpass_end = 0;
        fprintf(stderr, "Warning: highpass filter disabled.  highpass frequency to small\n");
    }
    if (c->highpass_end > 0) {
        int last = -1;
        for (int band = 0; band <= 31; ++band) {
            const double f = subband_position(band);
            if (c->highpass_start >= f && band > c->highpass_cut_band) c->highpass_cut_band = band;
            if (c->highpass_start < f && f < c->highpass_end && band > last) last = band;
        }
        c->highpass_start = static_cast<float>(c->highpass_cut_band / 31.0);
        c->highpass_end =
            static_cast<float>(((last == -1 ? c->highpass_cut_band : last) + 0.75) / 31);
    }
}

// Largest of the listed rates not above the input (16000 below 22050).
int output_rate_for_input(int input_rate_hz) {
    for (int rate : {48000, 44100, 32000, 24000, 22050}) {
        if (rate <= input_rate_hz) return rate;
    }
    return 16000;
}

// Smallest rate not below r, for a compression ratio of about 10.
int output_rate_for_ratio(int r) {
    for (int rate : {16000, 22050, 24000, 32000, 44100}) {
        if (rate >= r) return rate;
    }
    return 48000;
}

// The code of kbps in the stream's bitrate table into *index; false once the
// lookup's message and the listing of legal rates have been printed.
bool legal_bitrate_index(const EncoderConfig* c, int kbps, int32_t* index) {
    const int found = find_bitrate_index(kbps, c->version_id, c->output_rate_hz);
    if (found < 0) {
        print_rate_tables(stderr);
        return false;
    }
    *index = found;
    return true;
}

}  // namespace

ResolveResult resolve_configuration(const EncoderConfig* client, EncoderConfig* resolved) {
    *resolved = *client;
    EncoderConfig* c = resolved;
    // Values the stream could not be coded with at all: a rate below the
    // bound cannot be resampled meaningfully, and the header has four modes.
    if (c->input_rate_hz < MIN_INPUT_RATE_HZ) {
        fprintf(stderr, "Input sample rate %dHz is not legal.\n", c->input_rate_hz);
        return ResolveResult::illegal_value;
    }
    if (c->input_channels != 1 && (c->channel_mode < 0 || c->channel_mode > 3)) {
        fprintf(stderr, "Channel mode %d is not legal.\n", c->channel_mode);
        return ResolveResult::illegal_value;
    }

    // 2. Channels.
    if (c->input_channels == 1) c->channel_mode = 3;
    c->coded_channels = c->channel_mode == 3 ? 1 : 2;

    // 3. Output rate from the input rate, lowered when the bitrate is too
    // small for it (aiming at a compression ratio of about 10).
    if (c->output_rate_hz == 0) {
        c->output_rate_hz = output_rate_for_input(c->input_rate_hz);
        if (c->bitrate_kbps >= 1) {
            const float ratio = compression_ratio(c);
            if (c->vbr_enabled == 0 && ratio > 13.0) {
                const int r =
                    static_cast<int>(c->bitrate_kbps * 10000.0 / (16 * c->coded_channels));
                c->output_rate_hz = output_rate_for_ratio(r);
            }
        }
    }

    // 4.-5. Frame geometry and default bitrate.
    c->granules_per_frame = c->output_rate_hz > 24000 ? 2 : 1;
    c->framesize = 576 * c->granules_per_frame;
    if (c->bitrate_kbps == 0) c->bitrate_kbps = c->granules_per_frame == 2 ? 128 : 64;

    // 6. Resampling ratio.
    c->rate_ratio = 1.0f;
    if (c->output_rate_hz != c->input_rate_hz) {
        c->rate_ratio =
            static_cast<float>(static_cast<double>(c->input_rate_hz) / c->output_rate_hz);
    }

    // 8.-10. VBR limit, compression ratio and stereo lowering.
    if (c->bitrate_kbps >= 320) c->vbr_enabled = 0;
    float ratio = compression_ratio(c);
    if (c->vbr_enabled != 0 && ratio > 11.0) ratio = static_cast<float>(c->vbr_quality + 4.4);
    if (c->channel_mode != 3 && ratio < 9.0) c->channel_mode = 0;

    // 11. Automatic lowpass: the cut band falls by about 18 bands per e-fold
    // of compression. A ratio that is not positive comes only from a bitrate
    // that step 17 rejects.
    if (c->lowpass_hz == 0 && ratio > 0) {
        const double index = std::floor(14.5 - 18 * std::log(ratio / 16.0)) + 1;
        if (index < 31) c->lowpass_start = c->lowpass_end = static_cast<float>(index / 31);
    }

    // 12.-13. Explicit filters, as fractions of the Nyquist frequency.
    if (c->highpass_hz > 0) {
        c->highpass_start = at_most_one(2.0 * c->highpass_hz / c->output_rate_hz);
        c->highpass_end =
            c->highpass_width_hz >= 0
                ? at_most_one(2.0 * (static_cast<double>(c->highpass_hz) + c->highpass_width_hz) /
                              c->output_rate_hz)
                : c->highpass_start;
    }
    if (c->lowpass_hz > 0) {
        c->lowpass_end = at_most_one(2.0 * c->lowpass_hz / c->output_rate_hz);
        if (c->lowpass_width_hz >= 0) {
            const double start = 2.0 * (static_cast<double>(c->lowpass_hz) - c->lowpass_width_hz) /
                                 c->output_rate_hz;
            c->lowpass_start = at_most_one(start < 0 ? 0 : start);
        } else {
            c->lowpass_start = c->lowpass_end;
        }
    }

    // 14. Filters onto the polyphase subbands.
    if (c->subband_filter_off == 0) map_filters_to_subbands(c);

    // 15.-17. Header codes.
    c->coded_channels = c->channel_mode == 3 ? 1 : 2;
    c->sampling_frequency_index = sample_rate_index(c->output_rate_hz, &c->version_id);
    if (c->sampling_frequency_index < 0) {
        print_rate_tables(stderr);
        return ResolveResult::illegal_value;
    }
    if (!legal_bitrate_index(c, c->bitrate_kbps, &c->bitrate_index)) {
        return ResolveResult::illegal_value;
    }

    // 18.-19. VBR bounds and quality limit.
    if (c->vbr_enabled != 0) {
        if (c->vbr_max_kbps != 0) {
            if (!legal_bitrate_index(c, c->vbr_max_kbps, &c->vbr_max_index)) {
                return ResolveResult::illegal_value;
            }
        } else {
            c->vbr_max_index = 13;
            if (c->vbr_min_kbps >= 256) c->vbr_max_index = 14;
            if (c->vbr_quality == 0) c->vbr_max_index = 14;
            if (c->vbr_quality >= 4) c->vbr_max_index = 12;
            if (c->vbr_quality >= 8) c->vbr_max_index = 9;
        }
        if (c->vbr_min_kbps != 0) {
            if (!legal_bitrate_index(c, c->vbr_min_kbps, &c->vbr_min_index)) {
                return ResolveResult::illegal_value;
            }
        } else {
            c->vbr_min_index = 1;
        }
        // Both bounds given and crossed: every frame would exceed the
        // maximum the client asked for, so the request cannot be met.
        if (c->vbr_max_kbps != 0 && c->vbr_min_kbps != 0 && c->vbr_min_index > c->vbr_max_index) {
            fprintf(stderr, "VBR minimum bitrate %dkbs above the maximum %dkbs.\n", c->vbr_min_kbps,
                    c->vbr_max_kbps);
            return ResolveResult::illegal_value;
        }
        if (c->quality_level > 2) c->quality_level = 2;
    }

    // 20.-21. Mid/side and the optional frames.
    // A constant-bitrate stream carries the information frame only when asked.
    // Whether the output can take it (it is completed by seeking back) is the
    // client's to say.
    if (c->vbr_enabled == 0) c->write_vbr_info = c->write_info_frame != 0 ? 1 : 0;

    // 23. Quality switches; level 0 is refused after its switches are set
    // (and after the stream's buffer is had: encoder_prepare keeps that order).
    apply_quality_switches(c);
    if (c->quality_level == 0) return ResolveResult::quality_zero;
    return ResolveResult::resolved;
}

}  // namespace krel
