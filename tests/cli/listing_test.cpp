// The settings line, the --verbose configuration listing and the version
// texts the command line builds from the encoder's description of a stream.
#include "cli/listing.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/rates.h"
#include "engine/frame_tables.h"

namespace krel::cli {
namespace {

// A resolved 44.1 kHz joint-stereo 128 kbit/s stream with the automatic lowpass.
KrelStreamDescription cbr_stream() {
    KrelStreamDescription d{};
    d.size = sizeof d;
    d.input_rate_hz = d.output_rate_hz = 44100;
    d.mpeg_version = 1;
    d.channel_mode = 1;
    d.input_channels = d.coded_channels = 2;
    d.bitrate_kbps = 128;
    d.vbr_quality = 4;
    d.quality = 5;
    d.frame_samples = 1152;
    d.rate_ratio = 1.0f;
    d.lowpass_start = d.lowpass_end = 22.0f / 31.0f;
    return d;
}

// The same input mixed down to mono, resampled to 22.05 kHz, VBR.
KrelStreamDescription resampled_vbr_stream() {
    KrelStreamDescription d = cbr_stream();
    d.output_rate_hz = 22050;
    d.mpeg_version = 2;
    d.channel_mode = 3;
    d.coded_channels = 1;
    d.rate_ratio = 2.0f;
    d.vbr = 1;
    d.vbr_min_kbps = 8;
    d.vbr_max_kbps = 128;
    d.frame_samples = 576;
    d.lowpass_start = d.lowpass_end = 0.0f;
    d.highpass_start = 0.0f;
    d.highpass_end = 1.0f / 31.0f;
    return d;
}

std::string listing(const KrelStreamDescription& d, const std::string& in, const std::string& out) {
    testing::internal::CaptureStderr();
    print_configuration(d, in, out);
    return testing::internal::GetCapturedStderr();
}

TEST(Listing, VersionTextsAreTheHighAndLowBytes) {
    EXPECT_EQ(version_text(KREL_ENCODER_VERSION), "3.70");
    EXPECT_EQ(version_text(KREL_MODEL_VERSION), "0.77");
    EXPECT_EQ(version_text(0x0105), "1.05");
}

TEST(Listing, SettingsLineSaysWhatTheStreamIs) {
    KrelStreamDescription with_highpass = cbr_stream();
    with_highpass.highpass_start = 0.01f;
    with_highpass.highpass_end = 0.02f;
    KrelStreamDescription dual = cbr_stream();
    dual.channel_mode = 2;
    dual.lowpass_start = 0.0f;
    dual.quality = 2;
    // The largest rate a header can state, resampled to 48 kHz: its ratio
    // times the output rate does not fit an int.
    KrelStreamDescription huge = cbr_stream();
    huge.input_rate_hz = 2147483647;
    huge.output_rate_hz = 48000;
    huge.rate_ratio = static_cast<float>(2147483647.0 / 48000);
    huge.lowpass_start = 0.0f;
    const struct {
        const char* what;
        KrelStreamDescription d;
        const char* line;
    } cases[] = {
        {"cbr", cbr_stream(), "44.1 kHz joint stereo, 128 kbit/s, quality 5, lowpass 15648 Hz"},
        {"vbr", resampled_vbr_stream(),
         "22.05 kHz mono, VBR quality 4 (8 to 128 kbit/s), quality 5, resampled from 44.1 kHz, "
         "highpass 356 Hz"},
        {"highpass", with_highpass,
         "44.1 kHz joint stereo, 128 kbit/s, quality 5, lowpass 15648 Hz, highpass 441 Hz"},
        {"no filter", dual, "44.1 kHz dual channel, 128 kbit/s, quality 2"},
        {"huge input rate", huge,
         "48 kHz joint stereo, 128 kbit/s, quality 5, resampled from 2147483.647 kHz"},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_line(c.d), c.line) << c.what;
}

TEST(Listing, ConfigurationOfAConstantBitrateStream) {
    const std::string out = listing(cbr_stream(), "stdin", "out.mp3");
    EXPECT_EQ(out,
              "KrelCom Layer III encoder, engine version 3.70 (https://krelcom.invalid/)\n"
              "Psychoacoustic and noise-shaping model version 0.77\n"
              "Using polyphase lowpass filter,  transition band:  15648 Hz - 15648 Hz\n"
              "Encoding stdin to out.mp3\n"
              "Encoding as 44.1 kHz 128 kbps j-stereo MPEG1 LayerIII (11.0x)  qval=5\n");
}

TEST(Listing, ConfigurationOfADownMixedResampledVbrStream) {
    const std::string out = listing(resampled_vbr_stream(), "in.wav", "-");
    EXPECT_EQ(out,
              "KrelCom Layer III encoder, engine version 3.70 (https://krelcom.invalid/)\n"
              "Psychoacoustic and noise-shaping model version 0.77\n"
              "Autoconverting from stereo to mono. Setting encoding to mono mode.\n"
              "Resampling:  input=44kHz  output=22kHz\n"
              "Using polyphase highpass filter, transition band: 0 Hz -  356 Hz\n"
              "Encoding in.wav to stdout\n"
              "Encoding as 22.0kHz VBR(q=4) single-ch MPEG2 LayerIII  qval=5\n");
}

// The command line keeps its own copy of the bitrate table for its messages:
// it must be the one the streams are coded with.
TEST(Listing, TheBitrateTableIsTheEncodersOwn) {
    for (int version = 0; version < 2; ++version) {
        for (int index = 0; index < 15; ++index) {
            EXPECT_EQ(BITRATES_KBPS[version][index], krel::BITRATE_TABLE[version][index])
                << version << " " << index;
        }
    }
}

}  // namespace
}  // namespace krel::cli
