// Test signals generated in code, and measures of how close two signals are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krel::test {

struct StereoSignal {
    std::vector<int16_t> left, right;
    size_t size() const { return left.size(); }
};

// Kinds: "silence", "sine" (freq Hz, level 0..1), "chirp" (20 Hz to Nyquist/2),
// "white", "pink", "tones" (three swelling partials around freq), "attacks" (clicks and bursts over
// silence), "square" (full scale), "music" (tones, noise, attacks; uncorrelated stereo),
// "identical" (music on both channels), "uncorrelated" (two independent noises).
struct SignalShape {
    std::string kind = "music";
    double freq = 1000.0;
    double level = 0.5;
    uint32_t seed = 1;
};

StereoSignal make_signal(const SignalShape& shape, size_t samples, int rate);

// Signal-to-noise ratio in dB of test against reference (same length used).
double snr_db(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
              size_t offset_in_test, size_t start, size_t count);

// Delay (in samples) of test against reference that maximises their correlation,
// searched over 0..max_delay.
int find_delay(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
               int max_delay, size_t start, size_t count);

double rms(const std::vector<int16_t>& x, size_t start, size_t count);
int peak(const std::vector<int16_t>& x);

}  // namespace krel::test
