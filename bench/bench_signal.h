// The benchmark input: a synthetic stereo signal at 44.1 kHz (tones with
// harmonics, a bass, noise and drum attacks; fixed seed), 30 seconds for the
// table and the two-build comparison, and a 5-minute one for the table.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace krel_bench {

constexpr int RATE = 44100;
constexpr int SECONDS = 30;
constexpr int LONG_SECONDS = 300;

struct Signal {
    std::vector<int16_t> left, right;
};

// The first `seconds` of the signal (a longer one begins as a shorter one).
inline Signal make_signal(int seconds) {
    constexpr double TWO_PI = 6.283185307179586;
    Signal g;
    const size_t n = static_cast<size_t>(RATE) * static_cast<size_t>(seconds);
    g.left.resize(n);
    g.right.resize(n);
    std::mt19937 rng(30);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double notes[6] = {220.0, 261.63, 329.63, 392.0, 440.0, 523.25};
    const size_t beat = RATE / 2;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / RATE;
        const size_t k = i % beat;
        const double f = notes[(i / beat) % 6];
        const double env = std::exp(-3.0 * static_cast<double>(k) / beat);
        const double tone =
            env * (std::sin(TWO_PI * f * t) + 0.4 * std::sin(TWO_PI * 2 * f * t));
        const double drum =
            k < 1500 ? std::exp(-static_cast<double>(k) / 250.0) * noise(rng) : 0.0;
        const double hiss = 0.05 * noise(rng);
        const double l = 0.3 * (tone + 0.5 * std::sin(TWO_PI * 55.0 * t) + drum + hiss);
        const double r = 0.3 * (0.7 * tone + 0.5 * std::sin(TWO_PI * 55.0 * t) + drum - hiss);
        g.left[i] =
            static_cast<int16_t>(std::lround(32767.0 * std::fmax(-1.0, std::fmin(1.0, l))));
        g.right[i] =
            static_cast<int16_t>(std::lround(32767.0 * std::fmax(-1.0, std::fmin(1.0, r))));
    }
    return g;
}

inline const Signal& signal() {
    static const Signal s = make_signal(SECONDS);
    return s;
}

}  // namespace krel_bench
