/*
 * Checks the texts and figures the encoder reports while it runs: time estimates, the progress
 * line, version strings and the configuration summary. The printing functions write to stderr, so
 * each such call sits between the start of a capture and its fetch, and the tests compare the
 * captured text. The summary cases share one base configuration and change only the fields whose
 * effect they look for.
 */
#include "engine/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/vbrtag.h"

namespace krel {
namespace {

TEST(Status, EstimateTimes) {
    TimeEstimate t{};
    t.elapsed = 5.0f;
    estimate_times(&t, 44100, 0, 1000, 1152);  // frame 0: zeros, no division by zero
    EXPECT_EQ(t.estimated_total, 0.0f);
    EXPECT_EQ(t.speed, 0.0f);
    EXPECT_EQ(t.remaining, 0.0f);

    // 100 of 1000 frames took 2 s, so the whole takes 2 * 1000 / 100 = 20 s and 18 s remain. Speed
    // is audio time over that total: 1000 * 1152 / 44100 = 26.1 s, about 1.31 times real time.
    t.elapsed = 2.0f;
    estimate_times(&t, 44100, 100, 1000, 1152);
    EXPECT_FLOAT_EQ(t.estimated_total, 20.0f);
    EXPECT_FLOAT_EQ(t.speed, 1000.0f * 1152.0f / (44100.0f * 20.0f));
    EXPECT_FLOAT_EQ(t.remaining, 18.0f);

    t.elapsed = 0.0f;  // nothing measured yet: no speed
    estimate_times(&t, 44100, 100, 1000, 1152);
    EXPECT_EQ(t.speed, 0.0f);
}

TEST(Status, TimesRoundToTheNearestSecond) {
    struct Case {
        float s;
        int h, m, sec;
    };
    // Rounding has to come before the split, so that the carry reaches the upper fields: 3599.6
    // becomes 3600 and gives 1:00:00, not 0:59:60.
    const Case cases[] = {
        {3599.6f, 1, 0, 0}, {0.4f, 0, 0, 0}, {59.5f, 0, 1, 0}, {3723.2f, 1, 2, 3}};
    for (const Case& c : cases) {
        int h, m, sec;
        split_time(c.s, &h, &m, &sec);
        EXPECT_EQ(h, c.h) << c.s;
        EXPECT_EQ(m, c.m) << c.s;
        EXPECT_EQ(sec, c.sec) << c.s;
    }
}

TEST(Status, ProgressLine) {
    ProgressClock clock{};
    testing::internal::CaptureStderr();
    print_progress(&clock, 44100, 0, 100, 1152);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "    Frame          |  CPU/estimated  |  time/estimated | play/CPU |   ETA\n");
    testing::internal::CaptureStderr();
    // The total is shown as the count less one, so 50 of 101 reads 50/100. The carriage return
    // redraws the line in place. Only the first 20 characters are compared, as the columns after
    // them show timings.
    print_progress(&clock, 44100, 50, 101, 1152);
    const std::string line = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '\r');
    EXPECT_EQ(line.back(), ' ');
    EXPECT_EQ(line.substr(0, 20), "\r    50/   100( 50%)");
    // A count of one (or less) shows 100 %.
    testing::internal::CaptureStderr();
    print_progress(&clock, 44100, 3, 1, 1152);
    EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 20), "\r     3/     0(100%)");
}

TEST(Status, VersionTexts) {
    EXPECT_STREQ(engine_version_text(), "3.70");
    EXPECT_STREQ(model_version_text(), "0.77");
    char area[21];
    // With the buffer full of 'x', the comparison holds only if the copy writes its own
    // terminator.
    std::memset(area, 'x', sizeof area);
    copy_engine_version(0, area);
    EXPECT_STREQ(area, "3.70");
}

EncoderConfig resolved_config() {
    EncoderConfig c{};
    c.output_rate_hz = 44100;
    c.rate_ratio = 1.0f;
    c.coded_channels = 2;
    c.input_channels = 2;
    c.bitrate_kbps = 128;
    c.channel_mode = 1;
    c.version_id = 1;
    c.quality_level = 5;
    c.input_name = "-";
    c.output_name = "out.mp3";
    return c;
}

TEST(Status, ConfigurationSummary) {
    EncoderConfig c = resolved_config();
    // Band edges are fractions of half the output rate: 22 / 31 * 22050 = 15648 Hz.
    c.lowpass_start = c.lowpass_end = 22.0f / 31.0f;
    testing::internal::CaptureStderr();
    print_configuration(&c);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Encoding stdin to out.mp3\n"), std::string::npos) << out;
    // The ratio is PCM rate over bitrate: 44100 * 16 * 2 / 128000 = 11.025.
    EXPECT_NE(out.find("Encoding as 44.1 kHz 128 kbps j-stereo MPEG1 LayerIII (11.0x)  qval=5\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Using polyphase lowpass filter,  transition band:  15648 Hz - 15648 Hz\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Resampling"), std::string::npos);

    c = resolved_config();
    c.coded_channels = 1;
    c.channel_mode = 3;
    c.output_rate_hz = 22050;
    c.version_id = 0;
    // The input rate is derived as output rate times ratio: 22050 * 2 = 44100, shown as 44kHz.
    c.rate_ratio = 2.0f;
    c.vbr_enabled = 1;
    c.vbr_quality = 4;
    c.output_name = "-";
    testing::internal::CaptureStderr();
    print_configuration(&c);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Autoconverting from stereo to mono. Setting encoding to mono mode.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Resampling:  input=44kHz  output=22kHz\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Encoding stdin to stdout\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Encoding as 22.0kHz VBR(q=4) single-ch MPEG2 LayerIII  qval=5\n"),
              std::string::npos)
        << out;

    c = resolved_config();
    c.analysis_mode = 1;
    c.input_name = "in.wav";
    testing::internal::CaptureStderr();
    print_configuration(&c);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Analyzing in.wav \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Encoding"), std::string::npos) << out;
}

}  // namespace
}  // namespace krel
