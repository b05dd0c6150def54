// End to end: signals encoded by the engine come back out of an independent
// decoder (libmpg123) as the same audio. Every stream is also walked by our
// own stream checker, which names the first bad frame and field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/fft.h"
#include "engine/krel.h"
#include "tests/support/chain.h"
#include "tests/support/decoder.h"
#include "tests/support/encode.h"
#include "tests/support/reference.h"
#include "tests/support/signals.h"
#include "tests/support/stream_checker.h"

namespace krel::test {
namespace {

struct E2ECase {
    const char* name;
    EncodeSetup setup;
    SignalShape signal;
    double seconds;
    double min_snr_db;  // over the first channel, delay aligned; -inf = not judged
};
// gtest prints the case by its name, not as a dump of its bytes.
void PrintTo(const E2ECase& c, std::ostream* os) { *os << c.name; }

const SignalShape TONES{"tones", 1000.0, 0.5, 1};
const SignalShape LOW_TONES{"tones", 400.0, 0.5, 2};
const double NOT_JUDGED = -1e8;

// Each SNR floor is the value this encoder measures for its case, rounded
// down, less 3 dB: a real loss of quality fails, a different but sound
// rounding does not. Tonal signals reach 58-78 dB at 64 kbit/s per channel
// and more, 23 dB at 32 kbit/s stereo and about 1 dB at 8 kbit/s; noise-like
// signals keep little of their waveform at any rate (1-14 dB) since the coder
// spends bits where they are heard, not on the waveform. Resampled streams are
// judged by their level (their waveform is the resampler's, not the input's).
const E2ECase CASES[] = {
    // Every output rate, given directly.
    {"rate_44100", EncodeSetup().with_input_rate(44100), TONES, 1.0, 67},
    {"rate_48000", EncodeSetup().with_input_rate(48000), TONES, 1.0, 66},
    {"rate_32000", EncodeSetup().with_input_rate(32000), TONES, 1.0, 70},
    {"rate_22050", EncodeSetup().with_input_rate(22050), TONES, 1.0, 60},
    {"rate_24000", EncodeSetup().with_input_rate(24000), TONES, 1.0, 58},
    {"rate_16000", EncodeSetup().with_input_rate(16000), TONES, 1.0, 65},
    // Every output rate reached by resampling.
    {"resample_44100_to_22050", EncodeSetup().with_input_rate(44100).with_output_rate(22050), TONES,
     1.0, NOT_JUDGED},
    {"resample_48000_to_24000", EncodeSetup().with_input_rate(48000).with_output_rate(24000), TONES,
     1.0, NOT_JUDGED},
    {"resample_44100_to_16000", EncodeSetup().with_input_rate(44100).with_output_rate(16000),
     LOW_TONES, 1.0, NOT_JUDGED},
    {"resample_48000_to_32000", EncodeSetup().with_input_rate(48000).with_output_rate(32000), TONES,
     1.0, NOT_JUDGED},
    {"resample_48000_to_44100", EncodeSetup().with_input_rate(48000).with_output_rate(44100), TONES,
     1.0, NOT_JUDGED},
    {"resample_44100_to_48000", EncodeSetup().with_input_rate(44100).with_output_rate(48000), TONES,
     1.0, NOT_JUDGED},
    // Channel modes.
    {"mode_stereo", EncodeSetup().with_input_rate(44100).with_bitrate(192).with_mode(STEREO), TONES,
     1.0, 71},
    {"mode_joint", EncodeSetup().with_input_rate(44100).with_bitrate(128).with_mode(JOINT_STEREO),
     SignalShape{"identical", 0, 0, 3}, 1.0, 8},
    {"mode_dual", EncodeSetup().with_input_rate(44100).with_bitrate(192).with_mode(DUAL_CHANNEL),
     SignalShape{"uncorrelated", 0, 0.3, 4}, 1.0, 4},
    {"mode_mono_downmix", EncodeSetup().with_input_rate(44100).with_bitrate(64).with_mode(MONO),
     TONES, 1.0, 64},
    {"mono_input", EncodeSetup().with_input_rate(44100).with_bitrate(64).with_mono_input(), TONES,
     1.0, 66},
    {"mono_input_mpeg2", EncodeSetup().with_input_rate(22050).with_bitrate(32).with_mono_input(),
     LOW_TONES, 1.0, 61},
    // Lowest, middle and highest bitrate of each table.
    {"mpeg1_32k",
     EncodeSetup().with_input_rate(44100).with_output_rate(44100).with_bitrate(32).with_mode(
         JOINT_STEREO),
     LOW_TONES, 1.0, 23},
    {"mpeg1_128k",
     EncodeSetup().with_input_rate(44100).with_output_rate(44100).with_bitrate(128).with_mode(
         JOINT_STEREO),
     TONES, 1.0, 67},
    {"mpeg1_320k",
     EncodeSetup().with_input_rate(44100).with_output_rate(44100).with_bitrate(320).with_mode(
         JOINT_STEREO),
     TONES, 1.0, 74},
    {"mpeg2_8k",
     EncodeSetup().with_input_rate(16000).with_output_rate(16000).with_bitrate(8).with_mode(MONO),
     LOW_TONES, 1.0, 1},
    {"mpeg2_64k",
     EncodeSetup().with_input_rate(24000).with_output_rate(24000).with_bitrate(64).with_mode(
         JOINT_STEREO),
     TONES, 1.0, 58},
    {"mpeg2_160k",
     EncodeSetup().with_input_rate(22050).with_output_rate(22050).with_bitrate(160).with_mode(
         STEREO),
     TONES, 1.0, 73},
    // Variable bitrate, with and without bounds.
    {"vbr_q0", EncodeSetup().with_input_rate(44100).with_vbr(0), TONES, 1.0, 30},
    {"vbr_q4", EncodeSetup().with_input_rate(44100).with_vbr(4), SignalShape{"music", 0, 0, 5}, 1.0,
     12},
    {"vbr_q9", EncodeSetup().with_input_rate(44100).with_vbr(9), TONES, 1.0, 23},
    {"vbr_q4_bounded", EncodeSetup().with_input_rate(44100).with_vbr(4, 96, 192), TONES, 1.0, 62},
    {"vbr_q0_bounded", EncodeSetup().with_input_rate(48000).with_vbr(0, 128, 256), TONES, 1.0, 65},
    {"vbr_q9_bounded_mpeg2", EncodeSetup().with_input_rate(22050).with_vbr(9, 32, 96), LOW_TONES,
     1.0, 44},
    {"vbr_q4_mpeg2_mono", EncodeSetup().with_input_rate(16000).with_mono_input().with_vbr(4),
     LOW_TONES, 1.0, 27},
    {"vbr_no_info_frame", EncodeSetup().with_input_rate(44100).with_vbr(4).without_info_frame(),
     TONES, 1.0, 22},
    // Quality levels.
    {"quality_1",
     EncodeSetup().with_input_rate(44100).with_bitrate(128).with_mode(JOINT_STEREO).with_quality(1),
     TONES, 1.0, 64},
    {"quality_2",
     EncodeSetup().with_input_rate(44100).with_bitrate(128).with_mode(JOINT_STEREO).with_quality(2),
     SignalShape{"attacks", 0, 0.7, 6}, 1.0, 8},
    {"quality_5",
     EncodeSetup().with_input_rate(44100).with_bitrate(128).with_mode(JOINT_STEREO).with_quality(5),
     SignalShape{"music", 0, 0, 7}, 1.0, 6},
    {"quality_7",
     EncodeSetup().with_input_rate(44100).with_bitrate(128).with_mode(JOINT_STEREO).with_quality(7),
     TONES, 1.0, 67},
    {"quality_9",
     EncodeSetup().with_input_rate(44100).with_bitrate(128).with_mode(JOINT_STEREO).with_quality(9),
     TONES, 1.0, 67},
    // CRC protection (a record switch).
    {"crc_mpeg1", EncodeSetup().with_input_rate(44100).with_crc(), TONES, 1.0, 67},
    {"crc_mpeg2_mono",
     EncodeSetup().with_input_rate(16000).with_bitrate(32).with_mono_input().with_crc(), LOW_TONES,
     1.0, 65},
    {"crc_vbr", EncodeSetup().with_input_rate(32000).with_vbr(4).with_crc(), TONES, 1.0, 33},
    // Hard signals.
    {"white_noise", EncodeSetup().with_input_rate(44100), SignalShape{"white", 0, 0.5, 8}, 1.0, 1},
    {"pink_noise", EncodeSetup().with_input_rate(48000).with_bitrate(160),
     SignalShape{"pink", 0, 0.8, 9}, 1.0, 11},
    {"chirp", EncodeSetup().with_input_rate(44100).with_bitrate(192),
     SignalShape{"chirp", 0, 0.6, 10}, 1.0, 75},
    {"full_scale_square", EncodeSetup().with_input_rate(44100).with_bitrate(256),
     SignalShape{"square", 441.0, 1.0, 11}, 1.0, 41},
    {"sine_quiet", EncodeSetup().with_input_rate(44100), SignalShape{"sine", 3000.0, 0.01, 12}, 1.0,
     78},
    {"sine_loud_mpeg2", EncodeSetup().with_input_rate(24000), SignalShape{"sine", 5000.0, 0.9, 13},
     1.0, 78},
};

struct Outcome {
    Encoded encoded;
    StreamCheck check;
    Decoded decoded;
    Decoded decoded_mad;
    StereoSignal input;
};

Outcome run(const E2ECase& c) {
    Outcome o;
    o.input = make_signal(c.signal, static_cast<size_t>(c.seconds * c.setup.input_rate),
                          c.setup.input_rate);
    if (c.setup.input_channels == 1) o.input.right = o.input.left;
    Chain chain = encode_check_decode(c.setup, o.input);
    o.encoded = std::move(chain.encoded);
    if (!o.encoded.ok) return o;
    o.check = std::move(chain.check);
    o.decoded = std::move(chain.decoded);
    o.decoded_mad = decode_libmad(o.encoded.bytes);
    return o;
}

// Decoded output lags the input by this many output samples; it is the same
// for every rate and configuration: the encoder's analysis delay plus the
// decoder's own 529 samples of synthesis delay.
constexpr int DECODED_DELAY = 1329;

class EncodeDecode : public ::testing::TestWithParam<E2ECase> {};

TEST_P(EncodeDecode, DecodesToTheInput) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const E2ECase& c = GetParam();
    SCOPED_TRACE(c.setup.describe());
    const Outcome o = run(c);
    ASSERT_TRUE(o.encoded.ok) << o.encoded.error;
    const EncoderConfig& r = o.encoded.resolved;
    const int channels = r.channel_mode == 3 ? 1 : 2;

    // Our checker and the decoder accept every frame.
    ASSERT_TRUE(o.check.ok) << o.check.describe();
    ASSERT_TRUE(o.decoded.ok) << o.decoded.error;
    EXPECT_EQ(o.decoded.rate, r.output_rate_hz);
    EXPECT_EQ(o.decoded.channels, channels);

    // A second, independent decoder reads the same stream to the same audio.
    ASSERT_TRUE(o.decoded_mad.ok) << o.decoded_mad.error;
    EXPECT_EQ(o.decoded_mad.frames, o.decoded.frames);
    EXPECT_EQ(o.decoded_mad.channels, o.decoded.channels);
    ASSERT_EQ(o.decoded_mad.pcm.size(), o.decoded.pcm.size());
    const double agreement = snr_db(o.decoded.pcm, o.decoded_mad.pcm, 0, 0, o.decoded.pcm.size());
    if (std::getenv("KREL_E2E_REPORT"))
        std::printf("%-28s decoders agree to %6.2f dB\n", c.name, agreement);
    EXPECT_GE(agreement, 80.0);  // they differ only by their rounding

    // Headers say what was configured (the checker compared version, rate,
    // mode, protection and bitrate bounds); the decoder sees the same.
    for (const DecodedFrameInfo& f : o.decoded.info) {
        EXPECT_EQ(f.version, r.version_id == 1 ? 0 : 1);
        EXPECT_EQ(f.layer, 3);
        EXPECT_EQ(f.crc, r.crc_protected != 0);
        if (!r.vbr_enabled) {
            EXPECT_EQ(f.bitrate, r.bitrate_kbps);
        }
    }

    // Padding holds the average rate of a constant-bitrate stream: the frames
    // together are as long as the nominal rate says, to within one slot, and
    // where a frame is a whole number of bytes nothing is padded.
    if (!r.vbr_enabled) {
        const double exact =
            (r.version_id == 1 ? 144.0 : 72.0) * r.bitrate_kbps * 1000.0 / r.output_rate_hz;
        double total = 0;
        int padded = 0;
        for (const CheckedFrame& f : o.check.frames) {
            total += f.frame_bytes;
            padded += f.padding_bit;
        }
        const double frames = static_cast<double>(o.check.frames.size());
        EXPECT_NEAR(total, frames * exact, 1.0) << "padded frames: " << padded;
        if (exact == std::floor(exact)) {
            EXPECT_EQ(padded, 0);
        }
    }

    // Length: every frame decodes to framesize samples per channel, and the
    // decoded output, which lags the input by both delays, holds the last
    // input sample (at the output rate) with less than a frame to spare.
    EXPECT_EQ(o.decoded.frames, o.encoded.frames_encoded);
    EXPECT_EQ(o.check.audio_frames(), o.encoded.frames_encoded);
    const auto decoded = static_cast<double>(o.decoded.samples_per_channel());
    EXPECT_EQ(decoded, static_cast<double>(o.encoded.frames_encoded) * r.framesize);
    const double decoded_end =
        std::ceil(static_cast<double>(o.input.size()) / r.rate_ratio) + DECODED_DELAY;
    EXPECT_GE(decoded, decoded_end);
    EXPECT_LT(decoded, decoded_end + r.framesize);

    if (r.rate_ratio != 1.0f) {
        // The level survives resampling and coding within 1.5 dB.
        const double in = rms(o.input.left, 4096, o.input.size() - 8192);
        const std::vector<int16_t> out = o.decoded.channel(0);
        const size_t offset = static_cast<size_t>(4096 / r.rate_ratio);
        const double level =
            rms(out, offset, static_cast<size_t>((o.input.size() - 8192) / r.rate_ratio));
        if (std::getenv("KREL_E2E_REPORT"))
            std::printf("%-28s level %6.2f dB\n", c.name, 20 * std::log10(level / in));
        EXPECT_NEAR(20.0 * std::log10(level / in), 0.0, 1.5);
    } else {
        const std::vector<int16_t> out = o.decoded.channel(0);
        std::vector<int16_t> reference = o.input.left;
        if (channels == 1 && c.setup.input_channels == 2) {
            // The down-mix is what a single channel should carry.
            for (size_t i = 0; i < reference.size(); ++i)
                reference[i] = static_cast<int16_t>((o.input.left[i] + o.input.right[i]) / 2);
        }
        const size_t start = 2048, count = o.input.size() - start - 1024;
        const double snr = snr_db(reference, out, DECODED_DELAY, start, count);
        if (std::getenv("KREL_E2E_REPORT")) std::printf("%-28s snr %6.2f dB\n", c.name, snr);
        if (c.min_snr_db > NOT_JUDGED) {
            EXPECT_GE(snr, c.min_snr_db);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, EncodeDecode, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<E2ECase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace krel::test
