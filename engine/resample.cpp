// Sample-rate conversion of the input stage and the length it gives.
#include "engine/resample.h"

#include <cmath>
#include <cstring>

namespace krel {

// The input's length at the output rate: the output samples k whose input
// position k * rate_ratio lies before the input's end n, that is
// ceil(n / rate_ratio). The resampler steps by the float ratio exactly
// (its positions are sums of integers and multiples of the ratio, all
// representable), so this counts in integers from the float's mantissa
// and exponent: ratio = mantissa * 2^-shift.
int64_t input_at_output_rate(const EncoderConfig* c, int64_t n) {
    if (c->rate_ratio == 1.0f || n <= 0) return n;
    int exponent = 0;
    const double fraction = std::frexp(static_cast<double>(c->rate_ratio), &exponent);
    const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 24));  // exact: 24 bits
    const int shift = 24 - exponent;
    __extension__ typedef unsigned __int128 Wide;
    const Wide scaled = shift >= 0 ? static_cast<Wide>(n) << shift : static_cast<Wide>(n) >> -shift;
    return static_cast<int64_t>((scaled + mantissa - 1) / mantissa);
}

int resample_channel(ResampleState* state, const EncoderConfig* config, int16_t* dest, int dest_max,
                     const int16_t* src, int src_count, int* consumed, int channel) {
    const double ratio = config->rate_ratio;
    const double position = state->position[channel];
    const int16_t* history = state->history[channel];
    // Input sample i of this call; the five before it come from the history.
    auto s = [&](int i) -> double { return i >= 0 ? src[i] : history[5 + i]; };
    const bool near_integer = std::fabs(ratio - std::floor(ratio + 0.5)) < 0.0001;

    int k = 0;
    int j = -2;
    for (; k < dest_max; ++k) {
        const double x = k * ratio;
        j = static_cast<int>(std::floor(x - position));
        if (j + 2 >= src_count) break;
        const double t = x - (j + position);
        if (near_integer) {
            // Integral ratios land on input samples: t is 0, no interpolation.
            dest[k] = static_cast<int16_t>(std::floor(s(j + 1) * t - s(j) * (t - 1) + 0.5));
        } else {
            // Four-point Lagrange interpolation through j-1 .. j+2.
            double v = -s(j - 1) * t * (t - 1) * (t - 2) / 6;
            v += 0.5;
            v += s(j) * (t + 1) * (t - 1) * (t - 2) / 2;
            v -= s(j + 1) * (t + 1) * t * (t - 2) / 2;
            v += s(j + 2) * (t + 1) * t * (t - 1) / 6;
            v = std::floor(v);
            if (v > 32767) v = 32767;
            if (v < -32767) v = -32767;
            dest[k] = static_cast<int16_t>(v);
        }
    }
    int used = j + 2 < src_count ? j + 2 : src_count;
    if (used < 0) used = 0;
    *consumed = used;
    state->position[channel] = position + used - k * ratio;

    // Keep the last five samples consumed (older history fills in).
    int16_t next[5];
    for (int i = 0; i < 5; ++i) {
        const int idx = used - 5 + i;
        next[i] = idx >= 0 ? src[idx] : history[5 + idx];
    }
    memcpy(state->history[channel], next, sizeof next);
    return k;
}

}  // namespace krel
