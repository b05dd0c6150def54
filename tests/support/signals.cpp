/*
 * Synthesises seeded stereo test signals and measures finished 16-bit ones. make_signal computes
 * both channels as doubles at a nominal scale of -1 to 1, with help from the noise and music
 * generators, and converts them to samples in one last pass. The generators draw from one random
 * engine passed by reference, so the order of their calls decides which noise each channel gets.
 * Of the measures, find_delay yields an offset that fits snr_db's offset_in_test, so a delayed
 * signal can be aligned before it is compared.
 */
#include "tests/support/signals.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace krel::test {

namespace {

// Saturates before rounding, so the cast cannot overflow: 1.2 times full scale is 39320.4 and
// becomes 32767. Halves round away from zero.
int16_t clip(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

constexpr double TWO_PI = 6.283185307179586;

// Dividing by 3 gives a standard deviation of 1/3, so the nominal range of -1 to 1 is three
// deviations wide and rare samples exceed it. Each call advances rng by the values it draws.
std::vector<double> white(size_t n, std::mt19937& rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x) v = g(rng) / 3.0;
    return x;
}

// Pink noise from white by the three-pole approximation of a -3 dB/octave slope.
std::vector<double> pink(size_t n, std::mt19937& rng) {
    std::vector<double> w = white(n, rng), x(n);
    // The filter starts from rest, so the slowest pole (0.99765) needs some 1 / 0.00235, or about
    // 425, samples to build up its low frequencies.
    double b0 = 0, b1 = 0, b2 = 0;
    for (size_t i = 0; i < n; ++i) {
        b0 = 0.99765 * b0 + w[i] * 0.0990460;
        b1 = 0.96300 * b1 + w[i] * 0.2965164;
        b2 = 0.57000 * b2 + w[i] * 1.0526913;
        x[i] = (b0 + b1 + b2 + w[i] * 0.1848) / 3.0;
    }
    return x;
}

// Plays a repeating run of seven notes, four per second, each with two overtones, over a bass and
// pink noise. detune scales the notes but not the 110 Hz bass.
std::vector<double> music(size_t n, int rate, std::mt19937& rng, double detune) {
    std::vector<double> x(n, 0.0);
    std::vector<double> noise = pink(n, rng);
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 554.37, 659.25, 880.0};
    const size_t note_len = static_cast<size_t>(rate) / 4;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // At 44100 Hz a note lasts 11025 samples, so sample 80000 lies in note 7, which wraps to
        // the first entry.
        const size_t note = (i / note_len) % 7;
        const double f = notes[note] * detune;
        // Falls from 1 at the note's start to about 0.05 (e to the -3) at its end, then jumps back
        // to 1 for the next note.
        const double env = std::exp(-3.0 * static_cast<double>(i % note_len) / note_len);
        double v = 0.25 * env *
                   (std::sin(TWO_PI * f * t) + 0.4 * std::sin(TWO_PI * 2 * f * t) +
                    0.2 * std::sin(TWO_PI * 3 * f * t));
        v += 0.08 * std::sin(TWO_PI * 110.0 * t);  // a steady bass
        v += 0.05 * noise[i];
        // A drum-like attack every half second.
        const size_t beat = i % (static_cast<size_t>(rate) / 2);
        if (beat < static_cast<size_t>(rate) / 50)
            v += 0.4 * std::exp(-beat * 200.0 / rate) * noise[i] * 3.0;
        x[i] = v;
    }
    return x;
}

}  // namespace

// The kind picks the branch, and a name that matches none gives music. "square", "identical" and
// "music" do not use level.
StereoSignal make_signal(const SignalShape& shape, size_t n, int rate) {
    std::mt19937 rng(shape.seed);
    std::vector<double> l(n, 0.0), r(n, 0.0);
    const double full = 32767.0;
    if (shape.kind == "silence") {
    } else if (shape.kind == "sine") {
        for (size_t i = 0; i < n; ++i)
            l[i] = r[i] = shape.level * std::sin(TWO_PI * shape.freq * i / rate);
    } else if (shape.kind == "chirp") {
        // The phase is the integral of a frequency that rises linearly from f0 to f1 over T
        // seconds, which is where the 2 in the divisor comes from.
        const double f0 = 20.0, f1 = rate / 4.0, T = static_cast<double>(n) / rate;
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            l[i] = r[i] = shape.level * std::sin(TWO_PI * (f0 * t + (f1 - f0) * t * t / (2 * T)));
        }
    } else if (shape.kind == "white") {
        l = white(n, rng);
        for (size_t i = 0; i < n; ++i) r[i] = l[i] = l[i] * shape.level;
    } else if (shape.kind == "pink") {
        l = pink(n, rng);
        for (size_t i = 0; i < n; ++i) r[i] = l[i] = l[i] * shape.level;
    } else if (shape.kind == "attacks") {
        std::vector<double> w = white(n, rng);
        // At 44100 Hz a burst starts every 14700 samples and sounds for 1837 of them, decaying to
        // about 0.08. The rest of the period is exact digital silence.
        const size_t period = static_cast<size_t>(rate) / 3;
        for (size_t i = 0; i < n; ++i) {
            const size_t k = i % period;
            const double env =
                k < period / 8 ? std::exp(-static_cast<double>(k) * 60.0 / rate) : 0.0;
            l[i] = shape.level * env * (w[i] + std::sin(TWO_PI * 880.0 * i / rate));
            r[i] = 0.5 * l[i];
        }
    } else if (shape.kind == "square") {
        for (size_t i = 0; i < n; ++i)
            l[i] = r[i] =
                std::fmod(static_cast<double>(i) * shape.freq / rate, 1.0) < 0.5 ? 1.0 : -1.0;
    } else if (shape.kind == "tones") {
        // Three partials with slow, different amplitude swells: tonal, not periodic.
        const double f[3] = {shape.freq * 0.5, shape.freq * 1.26, shape.freq * 2.03};
        // The swells run at 0.7, 1.1 and 1.5 Hz. The right channel shares most of the left's
        // content but adds a tone of its own, so the two are similar without being equal.
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = 0.0;
            for (int k = 0; k < 3; ++k)
                v += (0.5 + 0.5 * std::sin(TWO_PI * (0.7 + 0.4 * k) * t)) *
                     std::sin(TWO_PI * f[k] * t);
            l[i] = shape.level * v / 3.0;
            r[i] = shape.level * (0.8 * v + 0.2 * std::sin(TWO_PI * f[1] * 1.5 * t)) / 3.0;
        }
    } else if (shape.kind == "identical") {
        l = music(n, rate, rng, 1.0);
        r = l;
    } else if (shape.kind == "uncorrelated") {
        l = white(n, rng);
        // Continues the same generator, so this noise differs from the left channel's.
        r = white(n, rng);
        for (size_t i = 0; i < n; ++i) {
            l[i] *= shape.level;
            r[i] *= shape.level;
        }
    } else {  // music
        l = music(n, rate, rng, 1.0);
        // Draws fresh noise and plays the notes at 1.5 times the left channel's pitch.
        r = music(n, rate, rng, 1.5);
    }
    StereoSignal s;
    s.left.resize(n);
    s.right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        s.left[i] = clip(l[i] * full);
        s.right[i] = clip(r[i] * full);
    }
    return s;
}

// Stops at the end of the shorter signal. A reference of 100 against a test of 90 gives 10000 /
// 100, or 20 dB.
double snr_db(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
              size_t offset_in_test, size_t start, size_t count) {
    double signal = 0.0, noise = 0.0;
    for (size_t i = start;
         i < start + count && i < reference.size() && i + offset_in_test < test.size(); ++i) {
        const double a = reference[i], b = test[i + offset_in_test];
        signal += a * a;
        noise += (a - b) * (a - b);
    }
    // An exact match, or a range without samples, has no noise to divide by and counts as 200 dB.
    // A silent reference with noise counts as -200.
    if (noise == 0.0) return 200.0;
    if (signal == 0.0) return -200.0;
    return 10.0 * std::log10(signal / noise);
}

// The score divides by the test window's energy, so a loud passage does not win merely by being
// loud.
int find_delay(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
               int max_delay, size_t start, size_t count) {
    int best = 0;
    double best_score = -1e300;
    for (int d = 0; d <= max_delay; ++d) {
        double num = 0.0, e = 0.0;
        for (size_t i = start; i < start + count && i < reference.size() && i + d < test.size();
             ++i) {
            num += static_cast<double>(reference[i]) * test[i + d];
            e += static_cast<double>(test[i + d]) * test[i + d];
        }
        const double score = e > 0 ? num / std::sqrt(e) : -1e300;
        // The strict comparison keeps the smallest delay among equals, and leaves 0 when the test
        // signal is silent at each delay tried.
        if (score > best_score) {
            best_score = score;
            best = d;
        }
    }
    return best;
}

// Averages over the samples really present, so a range running past the end is not diluted, and an
// empty one gives 0.
double rms(const std::vector<int16_t>& x, size_t start, size_t count) {
    double s = 0.0;
    size_t n = 0;
    for (size_t i = start; i < start + count && i < x.size(); ++i, ++n)
        s += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(s / n) : 0.0;
}

// Returns int because the peak of -32768 is 32768, which int16_t cannot hold.
int peak(const std::vector<int16_t>& x) {
    int p = 0;
    for (int16_t v : x) p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
}

}  // namespace krel::test
