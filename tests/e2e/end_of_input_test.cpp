// The end of the input reaches the decoder: a burst in the very last input
// samples comes out of libmpg123 with its energy, and the stream has exactly
// the frames that a decoder's delayed output needs to hold it.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/chain.h"
#include "tests/support/decoder.h"
#include "tests/support/encode.h"
#include "tests/support/reference.h"
#include "tests/support/signals.h"
#include "tests/support/stream_checker.h"

namespace krel::test {
namespace {

// Input sample i comes out of a standard decoder as output sample 1329 + i
// (at the output rate): the encoder's 800 samples and the decoder's 529.
constexpr int DECODED_DELAY = 1329;

// Output samples whose input position k * ratio lies before the input's end
// n: the resampler steps by the resolved single-precision ratio, so this is
// the smallest k with k * ratio >= n, found by stepping (the products are
// exact in double precision at these lengths).
int64_t output_samples_before(int64_t n, float ratio) {
    if (ratio == 1.0f) return n;
    const double r = ratio;
    int64_t k = static_cast<int64_t>(n / r);
    while (k > 0 && static_cast<double>(k - 1) * r >= static_cast<double>(n)) --k;
    while (static_cast<double>(k) * r < static_cast<double>(n)) ++k;
    return k;
}

struct Geometry {
    const char* name;
    int input_rate, output_rate;
};

// Both frame sizes; direct, resampled up and down, integral and not.
const Geometry kGeometries[] = {
    {"mpeg1_direct", 44100, 44100},   {"mpeg1_up", 32000, 48000},
    {"mpeg1_up_twice", 22050, 44100}, {"mpeg1_down", 48000, 32000},
    {"mpeg2_direct", 22050, 22050},   {"mpeg2_up", 16000, 22050},
    {"mpeg2_down", 32000, 24000},     {"mpeg2_down_half", 44100, 22050},
};

// Where the input ends against the frame grid: the decoded end of the input
// (input at the output rate + 1329) lies `offset` samples past a frame
// boundary. 0 and -1 fit exactly into the frames before it; 1 needs one more.
// The first 241 past a boundary are what a flush of 1088 owed samples cut.
const int kOffsets[] = {-1, 0, 1, 120, 241, 242};

struct Case {
    Geometry g;
    int offset;
};
// gtest prints the case by its name, not as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.g.name << ", offset " << c.offset; }

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Geometry& g : kGeometries)
        for (int offset : kOffsets) all.push_back({g, offset});
    return all;
}

class EndOfInput : public ::testing::TestWithParam<Case> {};

TEST_P(EndOfInput, TheLastSamplesAreDecoded) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const Case& c = GetParam();
    const float ratio =
        c.g.input_rate == c.g.output_rate
            ? 1.0f
            : static_cast<float>(static_cast<double>(c.g.input_rate) / c.g.output_rate);
    const int framesize = c.g.output_rate > 24000 ? 1152 : 576;

    // The shortest input whose decoded end lies at least `offset` past the
    // boundary after frame 8 (upsampling reaches only every so many).
    const int64_t wanted = 8 * framesize + c.offset - DECODED_DELAY;
    int64_t n = static_cast<int64_t>((wanted - 2) * static_cast<double>(ratio));
    while (output_samples_before(n, ratio) < wanted) ++n;
    const int64_t m = output_samples_before(n, ratio);
    const int64_t decoded_end = m + DECODED_DELAY;
    SCOPED_TRACE(testing::Message() << c.g.name << ": " << n << " input samples, " << m
                                    << " at the output rate, decoded end " << decoded_end);

    // Silence, then a 4 ms Hann-shaped 1.5 kHz burst in the last samples.
    const int burst = c.g.input_rate / 250;
    StereoSignal input;
    input.left.assign(static_cast<size_t>(n), 0);
    double input_energy = 0;
    for (int i = 0; i < burst; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / burst);
        const double v = 12000 * w * std::sin(2 * M_PI * 1500.0 * i / c.g.input_rate);
        const auto s = static_cast<int16_t>(std::lround(v));
        input.left[static_cast<size_t>(n - burst + i)] = s;
        input_energy += static_cast<double>(s) * s;
    }
    input.right = input.left;

    EncodeSetup setup;
    setup.input_rate = c.g.input_rate;
    setup.output_rate = c.g.output_rate;
    const Chain chain = encode_check_decode(setup, input);
    ASSERT_EQ(chain.failure(), "");
    const Encoded& e = chain.encoded;
    ASSERT_EQ(e.resolved.rate_ratio, ratio);
    ASSERT_EQ(e.resolved.framesize, framesize);
    const StreamCheck& check = chain.check;
    const Decoded& d = chain.decoded;
    ASSERT_EQ(d.rate, c.g.output_rate);

    // The frames hold the decoded end of the input, and not one frame more.
    const auto decoded = static_cast<int64_t>(d.samples_per_channel());
    EXPECT_EQ(decoded, static_cast<int64_t>(check.audio_frames()) * framesize);
    EXPECT_GE(decoded, decoded_end);
    EXPECT_LT(decoded, decoded_end + framesize);

    // The burst comes back whole: everything before it is silence, so the
    // decoded energy is the burst's (at the output rate, ratio times fewer
    // samples carry it).
    const std::vector<int16_t> out = d.channel(0);
    double out_energy = 0;
    for (int16_t s : out) out_energy += static_cast<double>(s) * s;
    const double energy_ratio = out_energy / (input_energy / ratio);
    EXPECT_GT(energy_ratio, 0.9);
    EXPECT_LT(energy_ratio, 1.1);

    // Without resampling the burst sits exactly one decoded delay late.
    if (ratio == 1.0f) {
        EXPECT_EQ(find_delay(input.left, out, 2 * DECODED_DELAY, static_cast<size_t>(n - burst),
                             static_cast<size_t>(burst)),
                  DECODED_DELAY);
    }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, EndOfInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             const int o = i.param.offset;
                             return std::string(i.param.g.name) + "_" + (o < 0 ? "minus" : "") +
                                    std::to_string(o < 0 ? -o : o);
                         });

}  // namespace
}  // namespace krel::test
