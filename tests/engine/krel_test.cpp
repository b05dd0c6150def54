// The control unit: defaults, configuration resolution and its failures, the
// input stage, the driver's own decisions and the flush.
#include "engine/krel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/bitstream.h"
#include "engine/frame_tables.h"
#include "engine/testing.h"
#include "tests/support/context.h"
#include "tests/support/engine_fixtures.h"

namespace krel {
namespace {

using test::feed_pairs;
using test::feed_pcm;
using test::flush_bytes;

EncoderConfig fresh() {
    EncoderConfig c;
    memset(&c, 0, sizeof c);
    encoder_set_defaults(&c);
    return c;
}

// Resolves config; the test owns the stream until the fixture ends it.
class Krel : public testing::Test {
  protected:
    void TearDown() override { encoder_release_stream(ctx); }
    // The exit status of the preparation (0 ok, 1 refused, -99 quality 0);
    // once prepared, config reads as the stream's description.
    int prepare() {
        const Status status = encoder_prepare(ctx, &config);
        if (status == Status::ok) config = *encoder_stream_description(ctx);
        return status_exit_code(status);
    }
    test::ContextPtr context = test::make_context();
    StreamContext* ctx = context.get();
    EncoderConfig config = fresh();
};

TEST(Defaults, FreshRecord) {
    EncoderConfig c;
    memset(&c, 0x5A, sizeof c);  // every field with a default must be written
    memset(&c.framesize, 0, sizeof c.framesize);
    EncoderConfig zeroed;
    memset(&zeroed, 0, sizeof zeroed);
    zeroed.input_channels = 2;
    zeroed.input_rate_hz = 44100;
    zeroed.write_vbr_info = 1;
    zeroed.quality_level = 5;
    zeroed.channel_mode = 1;
    zeroed.vbr_quality = 4;
    zeroed.lowpass_width_hz = -1;
    zeroed.highpass_width_hz = -1;
    zeroed.lowpass_cut_band = 32;
    zeroed.highpass_cut_band = -1;
    zeroed.vbr_min_index = 1;
    zeroed.vbr_max_index = 13;
    zeroed.rate_ratio = 1.0f;
    zeroed.version_id = 1;
    zeroed.threads = 1;
    EncoderConfig z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(encoder_set_defaults(&z), &z);
    EXPECT_EQ(memcmp(&z, &zeroed, sizeof z), 0);
    // The fields without a default are left alone.
    encoder_set_defaults(&c);
    EXPECT_EQ(c.framesize, 0);
    EXPECT_EQ(c.input_rate_hz, 44100);
    EXPECT_EQ(c.threads, 1);
}

struct ResolveCase {
    const char* name;
    void (*setup)(EncoderConfig*);
    int output_rate, version, framesize, bitrate, channel_mode, coded_channels;
    float rate_ratio;
    int lowpass_cut_band;
};

const ResolveCase RESOLVE_CASES[] = {
    {"defaults", [](EncoderConfig*) {}, 44100, 1, 1152, 128, 1, 2, 1.0f, 22},
    {"64 kbit/s lowers the rate", [](EncoderConfig* c) { c->bitrate_kbps = 64; }, 22050, 0, 576, 64,
     1, 2, 2.0f, 22},
    {"96 kbit/s", [](EncoderConfig* c) { c->bitrate_kbps = 96; }, 32000, 1, 1152, 96, 1, 2,
     44100.0f / 32000, 22},
    {"112 kbit/s keeps the rate", [](EncoderConfig* c) { c->bitrate_kbps = 112; }, 44100, 1, 1152,
     112, 1, 2, 1.0f, 20},
    {"explicit rate kept",
     [](EncoderConfig* c) {
         c->bitrate_kbps = 64;
         c->output_rate_hz = 44100;
     },
     44100, 1, 1152, 64, 1, 2, 1.0f, 9},
    {"16 kHz input: stereo", [](EncoderConfig* c) { c->input_rate_hz = 16000; }, 16000, 0, 576, 64,
     0, 2, 1.0f, 28},
    {"mono input", [](EncoderConfig* c) { c->input_channels = 1; }, 44100, 1, 1152, 128, 3, 1, 1.0f,
     32},
    {"48 kHz input", [](EncoderConfig* c) { c->input_rate_hz = 48000; }, 48000, 1, 1152, 128, 1, 2,
     1.0f, 20},
    {"8 kHz input", [](EncoderConfig* c) { c->input_rate_hz = 8000; }, 16000, 0, 576, 64, 0, 2,
     0.5f, 28},
    {"VBR", [](EncoderConfig* c) { c->vbr_enabled = 1; }, 44100, 1, 1152, 128, 0, 2, 1.0f, 28},
    {"dual channel lowered",
     [](EncoderConfig* c) {
         c->channel_mode = 2;
         c->bitrate_kbps = 320;
     },
     44100, 1, 1152, 320, 0, 2, 1.0f, 32},
};

TEST_F(Krel, ResolutionTable) {
    for (const ResolveCase& k : RESOLVE_CASES) {
        config = fresh();
        k.setup(&config);
        ASSERT_EQ(prepare(), 0) << k.name;
        EXPECT_EQ(config.output_rate_hz, k.output_rate) << k.name;
        EXPECT_EQ(config.version_id, k.version) << k.name;
        EXPECT_EQ(config.framesize, k.framesize) << k.name;
        EXPECT_EQ(config.granules_per_frame, k.framesize / 576) << k.name;
        EXPECT_EQ(config.bitrate_kbps, k.bitrate) << k.name;
        EXPECT_EQ(BITRATE_TABLE[config.version_id][config.bitrate_index], k.bitrate) << k.name;
        EXPECT_EQ(config.channel_mode, k.channel_mode) << k.name;
        EXPECT_EQ(config.coded_channels, k.coded_channels) << k.name;
        EXPECT_EQ(config.rate_ratio, k.rate_ratio) << k.name;
        EXPECT_EQ(config.lowpass_cut_band, k.lowpass_cut_band) << k.name;
        EXPECT_EQ(encoder_frames_coded(ctx), 0) << k.name;
        int v = -1;
        EXPECT_EQ(config.sampling_frequency_index, sample_rate_index(config.output_rate_hz, &v))
            << k.name;
        for (float f : {config.lowpass_start, config.lowpass_end, config.highpass_start,
                        config.highpass_end}) {
            EXPECT_GE(f, 0.0f) << k.name;
            EXPECT_LE(f, 1.0f) << k.name;
        }
        encoder_release_stream(ctx);
    }
}

// Automatic lowpass from the compression ratio, by bitrate at 44.1 kHz stereo
// and by VBR quality (32 = no lowpass).
TEST_F(Krel, AutomaticLowpassCutBands) {
    const int kbps[] = {40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    const int cut[] = {1, 4, 7, 9, 13, 18, 20, 22, 26, 30, 32, 32, 32};
    for (size_t i = 0; i < std::size(kbps); ++i) {
        config = fresh();
        config.output_rate_hz = 44100;
        config.bitrate_kbps = kbps[i];
        ASSERT_EQ(prepare(), 0);
        EXPECT_EQ(config.lowpass_cut_band, cut[i]) << kbps[i];
        encoder_release_stream(ctx);
    }
    const int vbr_cut[] = {32, 32, 32, 30, 28, 26, 24, 22, 20, 18};
    for (int q = 0; q <= 9; ++q) {
        config = fresh();
        config.vbr_enabled = 1;
        config.vbr_quality = q;
        ASSERT_EQ(prepare(), 0);
        EXPECT_EQ(config.lowpass_cut_band, vbr_cut[q]) << "vbr quality " << q;
        encoder_release_stream(ctx);
    }
    // Transition band placement: the float 19/31 lies above the double 19/31.
    struct Edge {
        int kbps, cut;
        double start;
    } edges[] = {{112, 20, 19.25}, {128, 22, 21.25}};
    for (const Edge& e : edges) {
        config = fresh();
        config.bitrate_kbps = e.kbps;
        ASSERT_EQ(prepare(), 0);
        EXPECT_EQ(config.lowpass_cut_band, e.cut);
        EXPECT_EQ(config.lowpass_start, static_cast<float>(e.start / 31));
        EXPECT_EQ(config.lowpass_end, static_cast<float>(e.cut / 31.0));
        encoder_release_stream(ctx);
    }
    // 32 kbit/s at 44.1 kHz: ratio 44.1, index -3: no lowpass.
    config = fresh();
    config.output_rate_hz = 44100;
    config.bitrate_kbps = 32;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(config.lowpass_cut_band, 32);
}

TEST_F(Krel, ExplicitFilters) {
    config.lowpass_hz = 16000;
    config.lowpass_width_hz = 1000;
    config.highpass_hz = 300;
    config.highpass_width_hz = 200;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(config.lowpass_cut_band, 23);
    EXPECT_EQ(config.lowpass_start, static_cast<float>((22 - 0.75) / 31));
    EXPECT_EQ(config.lowpass_end, static_cast<float>(23 / 31.0));
    EXPECT_EQ(config.highpass_cut_band, 0);
    EXPECT_EQ(config.highpass_start, 0.0f);
    EXPECT_EQ(config.highpass_end, static_cast<float>(0.75 / 31));
    encoder_release_stream(ctx);

    // Without widths both edges coincide: a plain cut.
    config = fresh();
    config.lowpass_hz = 11025;
    config.highpass_hz = 2000;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(config.lowpass_cut_band, 16);
    EXPECT_EQ(config.lowpass_start, static_cast<float>(15.25 / 31));
    EXPECT_EQ(config.highpass_cut_band, 2);  // 2000 Hz is 0.0907 of Nyquist, above 2/31
    EXPECT_EQ(config.highpass_start, static_cast<float>(2 / 31.0));
    EXPECT_EQ(config.highpass_end, static_cast<float>(2.75 / 31));
    encoder_release_stream(ctx);

    // A negative lowpass means none at all.
    config = fresh();
    config.lowpass_hz = -1;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(config.lowpass_cut_band, 32);
    EXPECT_EQ(config.lowpass_start, 0.0f);
}

TEST_F(Krel, HighpassTooLowIsDisabledWithWarning) {
    config.highpass_hz = 100;
    testing::internal::CaptureStderr();
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: highpass filter disabled.  highpass frequency to small\n");
    EXPECT_EQ(config.highpass_start, 0.0f);
    EXPECT_EQ(config.highpass_end, 0.0f);
    EXPECT_EQ(config.highpass_cut_band, -1);
}

TEST_F(Krel, VbrBounds) {
    struct Case {
        int quality, min_kbps, max_kbps, min_index, max_index;
    } cases[] = {
        {4, 0, 0, 1, 12}, {0, 0, 0, 1, 14}, {2, 0, 0, 1, 13}, {2, 256, 0, 13, 14},
        {9, 0, 0, 1, 9},  {8, 0, 0, 1, 9},  {3, 0, 0, 1, 13}, {4, 64, 192, 5, 11},
    };
    for (const Case& k : cases) {
        config = fresh();
        config.vbr_enabled = 1;
        config.vbr_quality = k.quality;
        config.vbr_min_kbps = k.min_kbps;
        config.vbr_max_kbps = k.max_kbps;
        ASSERT_EQ(prepare(), 0);
        EXPECT_EQ(config.vbr_min_index, k.min_index) << k.quality << " " << k.min_kbps;
        EXPECT_EQ(config.vbr_max_index, k.max_index) << k.quality << " " << k.min_kbps;
        EXPECT_EQ(config.quality_level, 2);
        encoder_release_stream(ctx);
    }
    // 320 kbit/s turns VBR off, and with it the information frame.
    config = fresh();
    config.vbr_enabled = 1;
    config.bitrate_kbps = 320;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(config.vbr_enabled, 0);
    EXPECT_EQ(config.write_vbr_info, 0);
}

TEST_F(Krel, QualityMapping) {
    // level -> stored level, subband_filter_off, psy_model_on, exact_quantize,
    // noise_measure_on, noise_search_full, region_search_mode
    const int table[][8] = {
        {9, 9, 0, 0, 0, 0, 0, 0},   {8, 7, 0, 1, 0, 0, 0, 0}, {7, 7, 0, 1, 0, 0, 0, 0},
        {6, 5, 0, 1, 0, 1, 0, 0},   {5, 5, 0, 1, 0, 1, 0, 0}, {4, 2, 0, 1, 1, 1, 0, 1},
        {3, 2, 0, 1, 1, 1, 0, 1},   {2, 2, 0, 1, 1, 1, 0, 1}, {1, 1, 0, 1, 1, 1, 1, 1},
        {10, 10, 0, 0, 0, 0, 0, 0},  // outside the table: no switch is set
    };
    for (const auto& row : table) {
        config = fresh();
        config.quality_level = row[0];
        ASSERT_EQ(prepare(), 0) << row[0];
        const int got[] = {config.quality_level,     config.subband_filter_off,
                           config.psy_model_on,      config.exact_quantize,
                           config.noise_measure_on,  config.noise_search_full,
                           config.region_search_mode};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(got[i], row[i + 1]) << "level " << row[0] << " column " << i;
        encoder_release_stream(ctx);
    }
}

// The information frame: every VBR stream carries one, a CBR stream when its
// own switch asks. Whether the output can take the frame (a pipe cannot) is
// the client's to say, with these switches.
TEST_F(Krel, VbrInformationFrameSwitch) {
    struct Case {
        int vbr;
        int vbr_info;    // PARAM_VBR_INFO_FRAME
        int info_frame;  // PARAM_INFO_FRAME: the CBR stream's own switch
        int expected;
    } cases[] = {
        {1, 1, 0, 1}, {1, 1, 1, 1}, {1, 0, 0, 0}, {1, 0, 1, 0},
        {0, 1, 0, 0}, {0, 1, 1, 1}, {0, 0, 1, 1}, {0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        config = fresh();
        config.vbr_enabled = k.vbr;
        config.write_vbr_info = k.vbr_info;
        config.write_info_frame = k.info_frame;
        ASSERT_EQ(prepare(), 0);
        EXPECT_EQ(config.write_vbr_info, k.expected)
            << "vbr " << k.vbr << ", vbr_info " << k.vbr_info << ", info_frame " << k.info_frame;
        // The reserved frame waits in the bit stream for the first frame's output.
        EXPECT_EQ(encoder_pending_bytes(ctx) > 0, k.expected == 1);
        EXPECT_EQ(encoder_info_frame_size(ctx) > 0, k.expected == 1);
        encoder_release_stream(ctx);
    }
}

// The input's length at the output rate for counts past 2^32 (weeks of
// audio): the ratio is the stream's single-precision one, and the product
// must not wrap. 44.1 -> 48 kHz: rate_ratio 0.91875 is 0.918749988... in
// single precision.
TEST_F(Krel, LengthAtTheOutputRatePast32Bits) {
    struct Case {
        int input_rate, output_rate;
        int64_t n, length;
    } cases[] = {
        {44100, 48000, 71182161553, 77477183649},
        {44100, 44100, 71182161553, 71182161553},
        {48000, 24000, int64_t{1} << 40, int64_t{1} << 39},  // ratio 2, exact
        {44100, 48000, 1, 2},                                // rounded up: 1.088... samples
        {44100, 48000, 0, 0},
    };
    for (const Case& c : cases) {
        config = fresh();
        config.input_rate_hz = c.input_rate;
        config.output_rate_hz = c.output_rate;
        ASSERT_EQ(prepare(), 0);
        EXPECT_EQ(encoder_length_at_output_rate(encoder_stream_description(ctx), c.n), c.length)
            << c.input_rate << " -> " << c.output_rate << ", " << c.n;
        encoder_release_stream(ctx);
    }
}

struct FailureCase {
    const char* name;
    void (*setup)(EncoderConfig*);
    int status;
    std::string message;
};

const std::string LISTING =
    "\nMPEG1 samplerates(kHz): 32 44.1 48 \nbitrates(kbs): 32 40 48 56 64 80 96 112 128 160 192 "
    "224 256 320 \n\n"
    "MPEG2 samplerates(kHz): 16 22.05 24 \nbitrates(kbs): 8 16 24 32 40 48 56 64 80 96 112 128 144 "
    "160 \n";

TEST_F(Krel, FailuresReturnStatusAndLeaveNothingBehind) {
    const FailureCase cases[] = {
        {"output rate", [](EncoderConfig* c) { c->output_rate_hz = 11025; }, 1,
         "SmpFrqIndex: 11025Hz is not a legal sample rate\n" + LISTING},
        {"bitrate", [](EncoderConfig* c) { c->bitrate_kbps = 144; }, 1,
         "Bitrate 144kbs not legal for 44100Hz output sampling.\n" + LISTING},
        {"MPEG-2 bitrate",
         [](EncoderConfig* c) {
             c->output_rate_hz = 22050;
             c->bitrate_kbps = 192;
         },
         1, "Bitrate 192kbs not legal for 22050Hz output sampling.\n" + LISTING},
        {"VBR maximum",
         [](EncoderConfig* c) {
             c->vbr_enabled = 1;
             c->vbr_max_kbps = 100;
         },
         1, "Bitrate 100kbs not legal for 44100Hz output sampling.\n" + LISTING},
        {"VBR minimum",
         [](EncoderConfig* c) {
             c->vbr_enabled = 1;
             c->vbr_min_kbps = 8;
         },
         1, "Bitrate 8kbs not legal for 44100Hz output sampling.\n" + LISTING},
        {"no memory", [](EncoderConfig*) { alloc_zeroed_fail_after(0); }, 1,
         "Unable to allocate buffer\n"},
        {"quality 0", [](EncoderConfig* c) { c->quality_level = 0; }, -99, ""},
        {"input rate", [](EncoderConfig* c) { c->input_rate_hz = 0; }, 1,
         "Input sample rate 0Hz is not legal.\n"},
        {"input rate below the bound", [](EncoderConfig* c) { c->input_rate_hz = 999; }, 1,
         "Input sample rate 999Hz is not legal.\n"},
        {"channel mode", [](EncoderConfig* c) { c->channel_mode = 7; }, 1,
         "Channel mode 7 is not legal.\n"},
        {"huge output rate", [](EncoderConfig* c) { c->output_rate_hz = 2000000000; }, 1,
         "SmpFrqIndex: 2000000000Hz is not a legal sample rate\n" + LISTING},
        // Fault: crossed bounds were taken, and every frame exceeded the maximum.
        {"VBR minimum above the maximum",
         [](EncoderConfig* c) {
             c->vbr_enabled = 1;
             c->vbr_min_kbps = 256;
             c->vbr_max_kbps = 128;
         },
         1, "VBR minimum bitrate 256kbs above the maximum 128kbs.\n"},
    };
    for (const FailureCase& k : cases) {
        config = fresh();
        k.setup(&config);
        const EncoderConfig before = config;
        testing::internal::CaptureStderr();
        const int status = prepare();
        const std::string err = testing::internal::GetCapturedStderr();
        alloc_zeroed_fail_after(-1);
        EXPECT_EQ(status, k.status) << k.name;
        EXPECT_EQ(err, k.message) << k.name;
        EXPECT_EQ(memcmp(&config, &before, sizeof config), 0) << k.name << ": record changed";
        EXPECT_EQ(encoder_stream_open(ctx), 0) << k.name;
        EXPECT_EQ(encoder_holds_output_buffer(ctx), 0) << k.name;
    }
    // Fixing the parameter resolves as a fresh record would.
    config = fresh();
    config.bitrate_kbps = 144;
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepare(), 1);
    testing::internal::GetCapturedStderr();
    config.bitrate_kbps = 128;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(config.output_rate_hz, 44100);
    EXPECT_EQ(encoder_stream_open(ctx), 1);
}

// ---- The driver's decisions --------------------------------------------

int frame_bytes(const EncoderConfig& c, const FrameRecord& frame) {
    int bits = 0, mean = 0;
    compute_frame_bits(&c, &frame, &bits, &mean);
    return bits / 8;
}

// Under policy 2 the frames sent never fall a slot behind the average and
// never run a slot ahead: the brute-force sum of frame lengths stays within
// one byte of n times the average, over many frames.
TEST_F(Krel, PaddingHoldsTheAverageRate) {
    struct Case {
        int rate, kbps;
        double average;
        int first_padding;
    } cases[] = {
        {44100, 128, 128 * 1152 / 352.8, 1}, {48000, 128, 384.0, 0},
        {22050, 64, 64 * 576 / 176.4, 1},    {32000, 96, 432.0, 0},
        {44100, 320, 320 * 1152 / 352.8, 1}, {16000, 8, 36.0, 0},
    };
    for (const Case& k : cases) {
        config = fresh();
        config.input_rate_hz = k.rate;
        config.bitrate_kbps = k.kbps;
        ASSERT_EQ(prepare(), 0);
        double sum = 0;
        int padded_of_first_24 = 0;
        for (int n = 0; n < 2000; ++n) {
            FrameRecord frame = test::frame_of(config, n);
            decide_frame_padding(encoder_rate_state(ctx), &config, &frame);
            if (n == 0) {
                EXPECT_EQ(frame.padding_bit, k.first_padding) << k.rate << "/" << k.kbps;
            }
            if (n < 24) padded_of_first_24 += frame.padding_bit;
            sum += frame_bytes(config, frame);
            ASSERT_LT(std::fabs(sum - (n + 1) * k.average), 1.0)
                << k.rate << "/" << k.kbps << " frame " << n;
        }
        if (k.rate == 44100 && k.kbps == 128) {
            EXPECT_EQ(padded_of_first_24, 23);
        }
        if (k.first_padding == 0) {
            EXPECT_EQ(padded_of_first_24, 0);
        }
        encoder_release_stream(ctx);
    }
}

TEST_F(Krel, PaddingFirstFrameAndVbr) {
    ASSERT_EQ(prepare(), 0);
    FrameRecord first = test::frame_of(config);
    decide_frame_padding(encoder_rate_state(ctx), &config, &first);
    EXPECT_EQ(first.padding_bit, 1);
    EXPECT_NEAR(encoder_driver_view(ctx).slot_fraction, 0.959183673, 1e-9);
    EXPECT_NEAR(encoder_driver_view(ctx).slot_lag, -0.918367347, 1e-9);

    // Frames that choose their own length are never padded.
    config.vbr_enabled = 1;
    for (int n = 0; n < 24; ++n) {
        FrameRecord frame = test::frame_of(config, n);
        decide_frame_padding(encoder_rate_state(ctx), &config, &frame);
        ASSERT_EQ(frame.padding_bit, 0) << "frame " << n;
    }
}

TEST_F(Krel, StereoDecision) {
    struct Case {
        int channel_mode;
        int types[2][2];  // [granule][channel]
        double ratio0, ratio1, prev, next;
        int expected;
    } cases[] = {
        {1, {{0, 0}, {0, 0}}, 0, 0, 0, 0, 2},  // model off: all ratios 0
        {1, {{0, 0}, {0, 0}}, 0.35, 0.35, 0.35, 0.35, 0},
        {1, {{0, 0}, {0, 0}}, 0.2, 0.3, 0.4, 0.49, 2},  // average 0.3475
        {1, {{2, 2}, {3, 3}}, 0.1, 0.1, 0.1, 0.1, 2},
        {1, {{2, 0}, {0, 0}}, 0.1, 0.1, 0.1, 0.1, 0},  // granule 0 types differ
        {1, {{0, 0}, {1, 0}}, 0.1, 0.1, 0.1, 0.1, 0},  // granule 1 types differ
        {0, {{0, 0}, {0, 0}}, 0, 0, 0, 0, 0},          // stereo: never by itself
        {2, {{0, 0}, {0, 0}}, 0, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        config.channel_mode = k.channel_mode;
        FrameRecord frame{};
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch) frame.block_type[gr][ch] = k.types[gr][ch];
        const double ratios[2] = {k.ratio0, k.ratio1};
        EXPECT_EQ(decide_mode_extension(&config, &frame, ratios, k.prev, k.next), k.expected)
            << k.channel_mode << " " << k.ratio0 << " " << k.types[0][0] << k.types[0][1];
    }
}

// ---- Input stage ---------------------------------------------------------

std::vector<int16_t> ramp(int n, int start = 1) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<int16_t>((start + i) % 30000);
    return v;
}

std::vector<int16_t> tone(int n, double step, double amplitude, double phase = 0) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        v[static_cast<size_t>(i)] = static_cast<int16_t>(amplitude * std::sin(i * step + phase) +
                                                         0.3 * amplitude * std::sin(i * 0.71));
    }
    return v;
}

TEST_F(Krel, BufferMovementAndSamplePositions) {
    ASSERT_EQ(prepare(), 0);
    std::vector<unsigned char> out(64 * 1024);
    std::vector<int16_t> left = ramp(1151), right = ramp(1151, 5000);
    EXPECT_EQ(feed_pcm(ctx, left.data(), right.data(), 1151, out.data(), 0), 0);
    DriverView v = encoder_driver_view(ctx);
    EXPECT_EQ(v.mf_size, 752 + 1151);
    EXPECT_EQ(encoder_frames_coded(ctx), 0);
    for (int i = 0; i < 752; ++i) ASSERT_EQ(v.sample_buffer[0][i], 0);
    for (int i = 0; i < 1151; ++i) {
        ASSERT_EQ(v.sample_buffer[0][752 + i], left[static_cast<size_t>(i)]);
        ASSERT_EQ(v.sample_buffer[1][752 + i], right[static_cast<size_t>(i)]);
    }

    // One more sample completes the first frame; the buffer moves down by
    // 1152 and keeps input samples 400.. at its head.
    int16_t l1 = 7, r1 = 9;
    const int n = feed_pcm(ctx, &l1, &r1, 1, out.data(), 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(encoder_frames_coded(ctx), 1);
    v = encoder_driver_view(ctx);
    EXPECT_EQ(v.mf_size, 752);
    for (int i = 0; i < 751; ++i)
        ASSERT_EQ(v.sample_buffer[0][i], left[static_cast<size_t>(400 + i)]);
    EXPECT_EQ(v.sample_buffer[0][751], 7);
    EXPECT_EQ(v.sample_buffer[1][751], 9);

    // 10000 samples: eight frames now, 784 wait.
    std::vector<int16_t> a = ramp(10000), b = ramp(10000);
    EXPECT_GT(feed_pcm(ctx, a.data(), b.data(), 10000, out.data(), 0), 0);
    EXPECT_EQ(encoder_frames_coded(ctx), 9);
    EXPECT_EQ(encoder_driver_view(ctx).mf_size, 752 + 784);
}

TEST_F(Krel, DownMixRewritesTheCallersArrays) {
    config.channel_mode = 3;
    ASSERT_EQ(prepare(), 0);
    std::vector<int16_t> left = {-3, 5, 32767, -32768, 1};
    std::vector<int16_t> right = {0, 6, 32767, -32767, -2};
    std::vector<unsigned char> out(4096);
    EXPECT_EQ(feed_pcm(ctx, left.data(), right.data(), 5, out.data(), 0), 0);
    EXPECT_EQ(left, (std::vector<int16_t>{-1, 5, 32767, -32767, 0}));
    EXPECT_EQ(right, (std::vector<int16_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(encoder_driver_view(ctx).sample_buffer[0][752], -1);
}

TEST_F(Krel, ResampleByTwoTakesEverySecondSample) {
    config.output_rate_hz = 22050;
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(config.rate_ratio, 2.0f);
    const std::vector<int16_t> src = ramp(1152);
    std::vector<int16_t> dest(576);
    int consumed = 0;
    EXPECT_EQ(resample_channel(encoder_resampler(ctx), &config, dest.data(), 576, src.data(), 1152,
                               &consumed, 0),
              575);
    EXPECT_EQ(consumed, 1152);
    EXPECT_EQ(encoder_driver_view(ctx).resample_position[0], 2.0);
    for (int k = 0; k < 575; ++k)
        ASSERT_EQ(dest[static_cast<size_t>(k)], src[static_cast<size_t>(2 * k)]) << k;
    // The next block starts with input sample 1150, from the history.
    const std::vector<int16_t> next = ramp(4, 20000);
    EXPECT_EQ(resample_channel(encoder_resampler(ctx), &config, dest.data(), 576, next.data(), 4,
                               &consumed, 0),
              2);
    EXPECT_EQ(dest[0], src[1150]);
    EXPECT_EQ(dest[1], next[0]);
    EXPECT_EQ(consumed, 4);
}

TEST_F(Krel, ResampleSingleSampleGoesToHistory) {
    config.output_rate_hz = 22050;
    ASSERT_EQ(prepare(), 0);
    int16_t one = 1234;
    int16_t dest[576];
    int consumed = 0;
    EXPECT_EQ(resample_channel(encoder_resampler(ctx), &config, dest, 576, &one, 1, &consumed, 0),
              0);
    EXPECT_EQ(consumed, 1);
}

// Upsampling by two: cubic interpolation through four neighbours, clipped to
// +-32767, checked against the Lagrange polynomial evaluated directly.
TEST_F(Krel, UpsamplingInterpolatesAndClips) {
    config.input_rate_hz = 16000;
    config.output_rate_hz = 32000;
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(config.rate_ratio, 0.5f);
    std::vector<int16_t> src(600);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (i / 4) % 2 ? -32767 : 32767;  // square wave
    std::vector<int16_t> dest(1152);
    int consumed = 0;
    const int produced = resample_channel(encoder_resampler(ctx), &config, dest.data(), 1152,
                                          src.data(), 600, &consumed, 0);
    EXPECT_EQ(produced, 1152);
    auto s = [&](int i) -> double { return i >= 0 ? src[static_cast<size_t>(i)] : 0.0; };
    int clipped = 0;
    for (int k = 0; k < produced; ++k) {
        const double x = k * 0.5;
        const int j = static_cast<int>(std::floor(x));
        const double t = x - j;
        double value = 0;
        for (int m = -1; m <= 2; ++m) {  // Lagrange basis through j-1 .. j+2
            double w = 1;
            for (int o = -1; o <= 2; ++o) {
                if (o != m) w *= (t - o) / (m - o);
            }
            value += w * s(j + m);
        }
        double expected = std::floor(value + 0.5);
        if (expected > 32767) expected = 32767, ++clipped;
        if (expected < -32767) expected = -32767, ++clipped;
        ASSERT_NEAR(dest[static_cast<size_t>(k)], expected, 1.0)
            << k;  // rounding order differs by < 1
        ASSERT_GE(dest[static_cast<size_t>(k)], -32767);
    }
    EXPECT_GT(clipped, 100);  // the overshoot at every edge is clipped
}

// ---- Streams -------------------------------------------------------------

struct Stream {
    std::vector<unsigned char> bytes;
    int frames = 0;
};

// Encodes n samples of a tone pattern in blocks of `block`, output buffers of
// outsize bytes (0 = unlimited); a call answered with -1 is repeated with the
// same samples and unlimited room, as a client that grows its buffer would.
Stream encode(StreamContext* ctx, int n, int block, int outsize, int flush_outsize = 0) {
    Stream s;
    std::vector<unsigned char> out(256 * 1024);
    std::vector<int16_t> left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        left[static_cast<size_t>(i)] =
            static_cast<int16_t>(9000 * std::sin(i * 0.0627) + 3000 * std::sin(i * 0.71));
        right[static_cast<size_t>(i)] = static_cast<int16_t>(7000 * std::sin(i * 0.0431 + 1));
    }
    // At least one call, even for an empty stream: it sets the buffer up.
    for (int at = 0; at < n || (n == 0 && at == 0); at += block) {
        const int count = std::min(block, n - at);
        int got = feed_pcm(ctx, left.data() + at, right.data() + at, count, out.data(), outsize);
        if (got < 0) got = feed_pcm(ctx, left.data() + at, right.data() + at, count, out.data(), 0);
        EXPECT_GE(got, 0);
        s.bytes.insert(s.bytes.end(), out.begin(), out.begin() + std::max(got, 0));
    }
    int got = flush_bytes(ctx, out.data(), flush_outsize);
    if (got < 0) got = flush_bytes(ctx, out.data(), 0);
    EXPECT_GE(got, 0);
    s.bytes.insert(s.bytes.end(), out.begin(), out.begin() + std::max(got, 0));
    s.frames = static_cast<int>(encoder_frames_coded(ctx));
    return s;
}

// Walks the frame headers: every frame starts where the previous one ends.
// The offsets of the frames' headers (those before a broken one); *whole:
// the last frame ends at the end of b.
std::vector<size_t> frame_starts(const std::vector<unsigned char>& b, int first_offset = 0,
                                 bool* whole = nullptr) {
    std::vector<size_t> starts;
    size_t at = static_cast<size_t>(first_offset);
    if (whole != nullptr) *whole = false;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF || (b[at + 1] & 0xE0) != 0xE0) return starts;
        starts.push_back(at);
        const int version = (b[at + 1] >> 3) & 1;
        const int index = b[at + 2] >> 4, sfi = (b[at + 2] >> 2) & 3, pad = (b[at + 2] >> 1) & 1;
        const int rates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
        const int kbps = BITRATE_TABLE[version][index];
        at += static_cast<size_t>((version ? 144 : 72) * kbps * 1000 / rates[version][sfi] + pad);
    }
    if (whole != nullptr) *whole = at == b.size();
    return starts;
}

// The frames of a stream, or -1 when a header is broken or the last frame is cut.
int count_frames(const std::vector<unsigned char>& b, int first_offset = 0) {
    bool whole = false;
    const std::vector<size_t> starts = frame_starts(b, first_offset, &whole);
    return whole ? static_cast<int>(starts.size()) : -1;
}

// The flush ends the stream with the fewest frames whose decoded output
// (1329 samples behind the input) holds the last input sample: frames x 1152
// >= samples + 1329. A stream given no samples keeps one silent frame.
TEST_F(Krel, FlushCoversEveryInputSample) {
    struct Case {
        int samples, frames, pending_after;
    } cases[] = {
        {3 * 1152, 5, -1216},  // 4 frames would end 177 samples short
        {1151, 3, -1217},           {0, 1, -64}, {1152 + 100, 3, -1116},
        {2 * 1152 - 177, 3, -241},  // ends exactly at the last frame's end
        {2 * 1152 - 176, 4, -1392},
    };
    for (const Case& k : cases) {
        config = fresh();
        config.quality_level = 9;
        ASSERT_EQ(prepare(), 0);
        const Stream s = encode(ctx, k.samples, 4096, 0);
        EXPECT_EQ(s.frames, k.frames) << k.samples;
        EXPECT_EQ(count_frames(s.bytes), k.frames) << k.samples;
        EXPECT_EQ(encoder_stream_open(ctx), 0);
        EXPECT_EQ(encoder_holds_output_buffer(ctx), 0);
    }
}

TEST_F(Krel, QualityNineJointStereoIsMidSide) {
    config.quality_level = 9;
    ASSERT_EQ(prepare(), 0);
    std::vector<int16_t> l = ramp(1152), r = ramp(1152, 77);
    std::vector<unsigned char> out(8192), all;
    for (int f = 0; f < 3; ++f) {
        const int n = feed_pcm(ctx, l.data(), r.data(), 1152, out.data(), 0);
        ASSERT_GT(n, 0);
        all.insert(all.end(), out.begin(), out.begin() + n);
    }
    const int n = flush_bytes(ctx, out.data(), 0);
    ASSERT_GE(n, 0);
    all.insert(all.end(), out.begin(), out.begin() + n);
    // Every frame's header says mid/side: mode_extension 2, bits 5..4 of its fourth byte.
    const std::vector<size_t> starts = frame_starts(all);
    ASSERT_GE(starts.size(), 3u);
    for (size_t at : starts) EXPECT_EQ((all[at + 3] >> 4) & 3, 2) << "frame at " << at;
}

TEST_F(Krel, SameInputSameBytesInOneProcess) {
    ASSERT_EQ(prepare(), 0);
    const Stream a = encode(ctx, 20000, 3000, 0);
    config = fresh();
    ASSERT_EQ(prepare(), 0);
    const Stream b = encode(ctx, 20000, 3000, 0);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_GT(count_frames(a.bytes), 15);
}

// A client whose buffers are too small loses nothing: bytes that do not fit
// are held and lead the next call, and a call answered -1 consumed nothing.
TEST_F(Krel, SmallBuffersRecoverTheCompleteStream) {
    struct Case {
        int block, outsize, flush_outsize;
        bool vbr;
    } cases[] = {
        {1152, 100, 0, false},    {4000, 1, 0, false},  {577, 300, 10, false},
        {20000, 2000, 50, false}, {3000, 200, 1, true},
    };
    for (const Case& k : cases) {
        config = fresh();
        config.vbr_enabled = k.vbr;
        ASSERT_EQ(prepare(), 0);
        const Stream reference = encode(ctx, 30000, k.block, 0);
        config = fresh();
        config.vbr_enabled = k.vbr;
        ASSERT_EQ(prepare(), 0);
        const Stream small = encode(ctx, 30000, k.block, k.outsize, k.flush_outsize);
        EXPECT_EQ(small.bytes, reference.bytes) << k.block << " " << k.outsize;
        EXPECT_EQ(small.frames, reference.frames);
    }
}

TEST_F(Krel, MinusOneConsumesNothing) {
    ASSERT_EQ(prepare(), 0);
    std::vector<int16_t> l = ramp(1152), r = ramp(1152);
    std::vector<unsigned char> out(8192);
    EXPECT_EQ(feed_pcm(ctx, l.data(), r.data(), 1152, out.data(), 10), 0);  // held
    const int held = encoder_pending_bytes(ctx);
    EXPECT_GT(held, 10);
    const DriverView before = encoder_driver_view(ctx);
    int written = -1;
    EXPECT_EQ(encoder_feed_pcm(ctx, l.data(), r.data(), 1152, out.data(), 10, &written),
              Status::output_full);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(encoder_driver_view(ctx).mf_size, before.mf_size);
    EXPECT_EQ(encoder_frames_coded(ctx), 1);
    // The flush does not fit either, and everything is kept.
    EXPECT_EQ(encoder_flush(ctx, out.data(), 10, &written), Status::output_full);
    EXPECT_EQ(encoder_stream_open(ctx), 1);
    EXPECT_EQ(encoder_flush(ctx, out.data(), 20, &written), Status::output_full);
    EXPECT_EQ(encoder_feed_pcm(ctx, l.data(), r.data(), 1152, out.data(), 0, &written),
              Status::stream_ending);
    EXPECT_EQ(encoder_driver_view(ctx).mf_size, before.mf_size);
    const int n = flush_bytes(ctx, out.data(), 0);
    EXPECT_GT(n, held);
    EXPECT_EQ(encoder_stream_open(ctx), 0);
    EXPECT_EQ(count_frames(std::vector<unsigned char>(out.begin(), out.begin() + n)), 3);
}

// One call whose output overruns its room by more than the buffer may hold
// stops consuming instead of writing past the buffer.
TEST_F(Krel, OverloadStopsBeforeTheBufferOverflows) {
    ASSERT_EQ(prepare(), 0);
    std::vector<int16_t> l = ramp(200000), r = ramp(200000);
    std::vector<unsigned char> out(16);
    EXPECT_EQ(feed_pcm(ctx, l.data(), r.data(), 200000, out.data(), 16), -1);
    EXPECT_LE(encoder_pending_bytes(ctx), BITSTREAM_BUFFER_SIZE / 2);
    // An overrun would have failed the buffer's check and abandoned the stream.
    EXPECT_EQ(encoder_stream_open(ctx), 1);
    EXPECT_LT(encoder_frames_coded(ctx), 40);
    std::vector<unsigned char> all(64 * 1024);
    EXPECT_GT(flush_bytes(ctx, all.data(), 0), 0);
}

TEST_F(Krel, ReleaseEndsAnOpenStream) {
    ASSERT_EQ(prepare(), 0);
    std::vector<int16_t> l = ramp(3000), r = ramp(3000);
    std::vector<unsigned char> out(8192);
    EXPECT_GE(feed_pcm(ctx, l.data(), r.data(), 3000, out.data(), 0), 0);
    EXPECT_EQ(encoder_stream_open(ctx), 1);
    encoder_release_stream(ctx);
    EXPECT_EQ(encoder_stream_open(ctx), 0);
    EXPECT_EQ(encoder_holds_output_buffer(ctx), 0);
    encoder_release_stream(ctx);  // harmless twice
    config = fresh();
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(encoder_frames_coded(ctx), 0);
}

TEST_F(Krel, InterleavedInputMatchesPlanar) {
    for (int rate : {44100, 48000}) {  // 48000 resamples through the planar path
        config = fresh();
        config.output_rate_hz = rate;
        ASSERT_EQ(prepare(), 0);
        const Stream planar = encode(ctx, 9000, 9000, 0);
        config = fresh();
        config.output_rate_hz = rate;
        ASSERT_EQ(prepare(), 0);
        std::vector<int16_t> pairs(2 * 9000);
        for (int i = 0; i < 9000; ++i) {
            pairs[static_cast<size_t>(2 * i)] =
                static_cast<int16_t>(9000 * std::sin(i * 0.0627) + 3000 * std::sin(i * 0.71));
            pairs[static_cast<size_t>(2 * i + 1)] =
                static_cast<int16_t>(7000 * std::sin(i * 0.0431 + 1));
        }
        std::vector<unsigned char> out(256 * 1024);
        std::vector<unsigned char> bytes;
        const int n = feed_pairs(ctx, pairs.data(), 9000, out.data(), 0);
        ASSERT_GE(n, 0);
        bytes.assign(out.begin(), out.begin() + n);
        const int m = flush_bytes(ctx, out.data(), 0);
        ASSERT_GE(m, 0);
        bytes.insert(bytes.end(), out.begin(), out.begin() + m);
        EXPECT_EQ(bytes, planar.bytes) << rate;
    }
}

// The engine shows no progress of its own, MPEG-1 or MPEG-2: what a
// stream's client shows on standard error is the client's.
TEST_F(Krel, EncodingPrintsNothingOnStandardError) {
    for (const int bitrate : {128, 64}) {
        for (const int quality : {9, 5}) {
            config = fresh();
            config.bitrate_kbps = bitrate;
            config.quality_level = quality;
            ASSERT_EQ(prepare(), 0);
            const int frames = 405;
            const int n = frames * static_cast<int>(config.framesize * config.rate_ratio);
            std::vector<int16_t> l = tone(n, 0.05, 5000), r = tone(n, 0.07, 5000);
            std::vector<unsigned char> out(1 << 20);
            testing::internal::CaptureStderr();
            ASSERT_GE(feed_pcm(ctx, l.data(), r.data(), n, out.data(), 0), 0);
            ASSERT_GE(flush_bytes(ctx, out.data(), 0), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << bitrate << " " << quality;
            EXPECT_GE(encoder_frames_coded(ctx), frames);
            encoder_release_stream(ctx);
        }
    }
}

// ---- Calls answered -1 and their repeats --------------------------------

struct Feeding {
    const char* name;
    int input_rate, output_rate, channel_mode;
    bool interleaved;
};

const Feeding FEEDINGS[] = {
    {"plain", 44100, 0, 1, false},         {"down-mix", 44100, 0, 3, false},
    {"resampled", 44100, 32000, 1, false}, {"resampled down-mix", 48000, 44100, 3, false},
    {"interleaved", 44100, 0, 3, true},    {"interleaved resampled", 44100, 48000, 3, true},
};

EncoderConfig feeding_config(const Feeding& f) {
    EncoderConfig c = fresh();
    c.input_rate_hz = f.input_rate;
    c.output_rate_hz = f.output_rate;
    c.channel_mode = f.channel_mode;
    c.quality_level = 9;
    return c;
}

// One call of the engine with a fresh copy of the signal (the down-mix
// rewrites what it is given); interleaved feedings get pairs.
struct Block {
    std::vector<int16_t> left, right, pairs;
    Block(const std::vector<int16_t>& l, const std::vector<int16_t>& r, size_t from, size_t count)
        : left(l.begin() + static_cast<long>(from), l.begin() + static_cast<long>(from + count)),
          right(r.begin() + static_cast<long>(from), r.begin() + static_cast<long>(from + count)) {
        for (size_t i = 0; i < count; ++i) {
            pairs.push_back(left[i]);
            pairs.push_back(right[i]);
        }
    }
    int feed(StreamContext* ctx, bool interleaved, unsigned char* out, int outsize) {
        const int n = static_cast<int>(left.size());
        return interleaved ? feed_pairs(ctx, pairs.data(), n, out, outsize)
                           : feed_pcm(ctx, left.data(), right.data(), n, out, outsize);
    }
};

std::vector<unsigned char> finish(StreamContext* ctx, std::vector<unsigned char> bytes) {
    std::vector<unsigned char> out(256 * 1024);
    const int n = flush_bytes(ctx, out.data(), 0);
    EXPECT_GE(n, 0);
    bytes.insert(bytes.end(), out.begin(), out.begin() + std::max(n, 0));
    return bytes;
}

// A block far larger than the client's room stops part-way with -1, writes
// nothing, and its repeat with room goes on where it stopped: the stream is
// the one fed with room from the start. Also when the block was down-mixed
// in place (the repeat must not mix it twice) and when it is resampled.
TEST_F(Krel, RepeatAfterMinusOneGoesOnWhereItStopped) {
    const int n = 60000;
    const std::vector<int16_t> l = tone(n, 0.0627, 9000), r = tone(n, 0.0431, 7000, 1);
    for (const Feeding& f : FEEDINGS) {
        for (int outsize : {1, 2000}) {
            config = feeding_config(f);
            ASSERT_EQ(prepare(), 0);
            std::vector<unsigned char> out(512 * 1024);
            Block whole(l, r, 0, n);
            const int m = whole.feed(ctx, f.interleaved, out.data(), 0);
            ASSERT_GE(m, 0) << f.name;
            const std::vector<unsigned char> reference =
                finish(ctx, std::vector<unsigned char>(out.begin(), out.begin() + m));
            encoder_release_stream(ctx);

            config = feeding_config(f);
            ASSERT_EQ(prepare(), 0);
            Block block(l, r, 0, n);
            std::fill(out.begin(), out.end(), 0xEE);
            ASSERT_EQ(block.feed(ctx, f.interleaved, out.data(), outsize), -1) << f.name;
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + outsize,
                                    [](unsigned char b) { return b == 0xEE; }))
                << f.name << ": a call answered -1 wrote to its output";
            const int taken = encoder_driver_view(ctx).resume_consumed;
            EXPECT_GT(taken, 0) << f.name;
            EXPECT_LT(taken, n) << f.name;
            const int rest = block.feed(ctx, f.interleaved, out.data(), 0);
            ASSERT_GE(rest, 0) << f.name;
            EXPECT_EQ(encoder_driver_view(ctx).resume_consumed, -1) << f.name;
            const std::vector<unsigned char> repeated =
                finish(ctx, std::vector<unsigned char>(out.begin(), out.begin() + rest));
            EXPECT_EQ(repeated, reference) << f.name << ", room " << outsize;
            EXPECT_GT(count_frames(repeated), 30) << f.name;
            encoder_release_stream(ctx);
        }
    }
}

// After -1, a call with other arrays (here a copy of the same block) is a new
// call: all of it is taken, after the samples the stopped call had taken.
// (Without resampling: the resampler reads one sample beyond those it takes,
// so a new block after a stop is not the same as a split of the old one.)
TEST_F(Krel, OtherArraysAfterMinusOneStartAfresh) {
    const int n = 60000;
    const std::vector<int16_t> l = tone(n, 0.0627, 9000), r = tone(n, 0.0431, 7000, 1);
    for (const Feeding& f : FEEDINGS) {
        if (f.output_rate != 0) continue;
        config = feeding_config(f);
        ASSERT_EQ(prepare(), 0);
        std::vector<unsigned char> out(512 * 1024);
        Block block(l, r, 0, n);
        ASSERT_EQ(block.feed(ctx, f.interleaved, out.data(), 1), -1) << f.name;
        const int taken = encoder_driver_view(ctx).resume_consumed;
        ASSERT_GT(taken, 0) << f.name;
        Block copy(l, r, 0, n);
        const int got = copy.feed(ctx, f.interleaved, out.data(), 0);
        ASSERT_GE(got, 0) << f.name;
        const std::vector<unsigned char> afresh =
            finish(ctx, std::vector<unsigned char>(out.begin(), out.begin() + got));
        encoder_release_stream(ctx);

        // The same samples fed with room: the first `taken`, then all of them.
        config = feeding_config(f);
        ASSERT_EQ(prepare(), 0);
        Block head(l, r, 0, static_cast<size_t>(taken));
        const int a = head.feed(ctx, f.interleaved, out.data(), 0);
        ASSERT_GE(a, 0);
        std::vector<unsigned char> reference(out.begin(), out.begin() + a);
        Block again(l, r, 0, n);
        const int b = again.feed(ctx, f.interleaved, out.data(), 0);
        ASSERT_GE(b, 0);
        reference.insert(reference.end(), out.begin(), out.begin() + b);
        EXPECT_EQ(afresh, finish(ctx, reference)) << f.name;
        encoder_release_stream(ctx);
    }
}

// Calls the engine cannot take are answered with their status without
// consuming or writing anything, and never end the process.
TEST_F(Krel, RefusedCallsChangeNothing) {
    unsigned char out[64];
    int16_t l[8] = {}, r[8] = {};
    int written = -1;
    EXPECT_EQ(encoder_feed_pcm(ctx, l, r, 8, out, 0, &written), Status::no_stream);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(encoder_flush(ctx, out, 0, &written), Status::no_stream);
    ASSERT_EQ(prepare(), 0);
    std::vector<int16_t> block = ramp(1000), other = ramp(1000);
    ASSERT_EQ(feed_pcm(ctx, block.data(), other.data(), 1000, out, 0), 0);
    const DriverView before = encoder_driver_view(ctx);
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(encoder_feed_pcm(ctx, l, r, -1, out, 0, &written), Status::bad_argument);
    EXPECT_EQ(encoder_feed_interleaved(ctx, l, -5, out, 0, &written), Status::bad_argument);
    EXPECT_EQ(encoder_feed_pcm(ctx, l, r, 8, out, -1, &written), Status::bad_argument);
    EXPECT_EQ(encoder_feed_pcm(ctx, l, r, 8, out, -2, &written), Status::bad_argument);
    EXPECT_EQ(encoder_flush(ctx, out, -1, &written), Status::bad_argument);
    EXPECT_EQ(encoder_driver_view(ctx).mf_size, before.mf_size);
    for (unsigned char b : out) ASSERT_EQ(b, 0xEE);
    std::vector<unsigned char> all(64 * 1024);
    const int n = flush_bytes(ctx, all.data(), 0);
    EXPECT_EQ(count_frames(std::vector<unsigned char>(all.begin(), all.begin() + n)), 3);
    EXPECT_EQ(encoder_flush(ctx, all.data(), 0, &written), Status::no_stream);  // it is over
    EXPECT_EQ(encoder_feed_pcm(ctx, l, r, 8, out, 0, &written), Status::no_stream);
}

// Frames a resampled stream of n input samples ends with: the output samples
// k whose input position k * rate_ratio lies before n (the smallest k with
// k * ratio >= n, by stepping), behind 1329 samples of delay; one for no input.
int frames_for(int n, float ratio, int framesize) {
    if (n == 0) return 1;
    const double r = ratio;
    int64_t k = static_cast<int64_t>(n / r);
    while (k > 0 && static_cast<double>(k - 1) * r >= n) --k;
    while (static_cast<double>(k) * r < n) ++k;
    return static_cast<int>((k + 1329 + framesize - 1) / framesize);
}

// When resampling, the flush encodes exactly the frames the input at the
// output rate needs, the samples still inside the resampler included,
// whatever a pass of silence yields. Counting passes instead would leave the
// end of a downsampled input uncoded; a pass of upsampled silence can
// complete several frames, and the last ones are not wanted.
TEST_F(Krel, ResampledFlushCoversTheInput) {
    struct Case {
        int input_rate, output_rate, samples;
    } cases[] = {
        {44100, 22050, 10000}, {44100, 32000, 7777},   {48000, 16000, 5000},   {16000, 32000, 3001},
        {16000, 48000, 1000},  {768000, 16000, 90000}, {2000000000, 16000, 0},
    };
    for (const Case& k : cases) {
        config = fresh();
        config.input_rate_hz = k.input_rate;
        config.output_rate_hz = k.output_rate;
        config.quality_level = 9;
        ASSERT_EQ(prepare(), 0);
        std::vector<unsigned char> out(512 * 1024);
        std::vector<int16_t> l = tone(k.samples, 0.05, 8000), r = tone(k.samples, 0.03, 8000);
        const int fed = feed_pcm(ctx, l.data(), r.data(), k.samples, out.data(), 0);
        ASSERT_GE(fed, 0);
        const int flushed = flush_bytes(ctx, out.data() + fed, 0);
        ASSERT_GE(flushed, 0);
        EXPECT_EQ(static_cast<int>(encoder_frames_coded(ctx)),
                  frames_for(k.samples, config.rate_ratio, config.framesize))
            << k.input_rate << " -> " << k.output_rate;
        EXPECT_EQ(
            count_frames(std::vector<unsigned char>(out.begin(), out.begin() + fed + flushed)),
            static_cast<int>(encoder_frames_coded(ctx)));
    }
}

// Fault: at extreme upsampling one silence pass of a frame's input made
// thousands of frames, the flush asked for megabytes of room at once, and a
// flush stopped by a small buffer dropped the rest of its pass, so the
// stream depended on the room the caller gave. (Rates below 1 kHz are
// refused now; 1 kHz to 16 kHz is the most upsampling left.)
TEST_F(Krel, ExtremeUpsamplingFlushEndsSoonAndIgnoresTheRoom) {
    for (int input_rate : {1000, 1001, 3000, 8000}) {
        std::vector<unsigned char> streams[2];
        int frames[2] = {};
        for (int pass = 0; pass < 2; ++pass) {
            config = fresh();
            config.input_rate_hz = input_rate;
            config.output_rate_hz = 16000;
            config.quality_level = 9;
            ASSERT_EQ(prepare(), 0);
            const int n = 16 + input_rate / 4;
            std::vector<int16_t> l = tone(n, 0.05, 8000), r = tone(n, 0.03, 8000);
            std::vector<unsigned char> out(1 << 20);
            const int fed = feed_pcm(ctx, l.data(), r.data(), n, out.data(), 0);
            ASSERT_GE(fed, 0);
            int total = fed;
            // Ample room at once, or 64 bytes and the repeats a -1 asks for.
            int room = pass == 0 ? static_cast<int>(out.size()) - total : 64;
            int got;
            while ((got = flush_bytes(ctx, out.data() + total, room)) < 0) {
                ASSERT_LT(room, 1 << 19) << input_rate;
                room *= 2;
            }
            total += got;
            streams[pass].assign(out.begin(), out.begin() + total);
            frames[pass] = static_cast<int>(encoder_frames_coded(ctx));
            // One input sample spans 16000 / input_rate output samples, yet
            // the flush stops at the frame that holds the input's end.
            EXPECT_EQ(frames[pass], frames_for(n, config.rate_ratio, config.framesize))
                << input_rate;
        }
        EXPECT_EQ(streams[0], streams[1]) << input_rate << " Hz: the room changed the stream";
    }
}

// A broken invariant fails the call with its own text, names the unit by its
// path in the tree, abandons the stream and leaves the process running: a
// frame asked of a buffer too short for it.
TEST_F(Krel, ABrokenInvariantFailsTheCallNotTheProcess) {
    ASSERT_EQ(prepare(), 0);
    static int16_t samples[2][MFSIZE];
    unsigned char out[4096];
    int written = -1;
    testing::internal::CaptureStderr();
    const Status status = encode_one_frame(ctx, samples[0], samples[1], 1000, out, 0, &written);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, Status::invariant_broken);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(err.rfind("Assertion failed: mf_size>=(BLKSIZE+gfp->framesize-FFTOFFSET), file "
                        "engine/frame_driver.cpp, line ",
                        0),
              0u)
        << err;
    // The stream is given up and everything it held freed; the context answers.
    EXPECT_EQ(encoder_stream_open(ctx), 0);
    EXPECT_EQ(encoder_holds_output_buffer(ctx), 0);
    int16_t l[8] = {}, r[8] = {};
    EXPECT_EQ(encoder_feed_pcm(ctx, l, r, 8, out, 0, &written), Status::no_stream);
    EXPECT_EQ(encoder_flush(ctx, out, 0, &written), Status::no_stream);
    // A new stream on the same context works.
    ASSERT_EQ(prepare(), 0);
    EXPECT_GE(feed_pcm(ctx, l, r, 8, out, 0), 0);
}

}  // namespace
}  // namespace krel
