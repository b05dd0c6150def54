// Frame tables: rate codes, bitrate codes, the listing and frame bits.
#include "engine/frame_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/krel.h"

namespace krel {
namespace {

// Codes count a rate's place within its own version, so 44100 and 22050 both give 0 and only the
// version output tells them apart.
TEST(SampleRateCode, LegalRatesAndTheirVersion) {
    struct Case {
        long rate;
        int code, version;
    } cases[] = {{44100, 0, 1}, {48000, 1, 1}, {32000, 2, 1},
                 {22050, 0, 0}, {24000, 1, 0}, {16000, 2, 0}};
    for (const Case& c : cases) {
        // Starting at -7, which is no valid version, makes the check fail if the call leaves the
        // output untouched.
        int version = -7;
        EXPECT_EQ(sample_rate_index(c.rate, &version), c.code) << c.rate;
        EXPECT_EQ(version, c.version) << c.rate;
    }
}

TEST(SampleRateCode, IllegalRateIsReported) {
    int version = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sample_rate_index(11025, &version), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SmpFrqIndex: 11025Hz is not a legal sample rate\n");
    // The variable started at 1, so 0 here shows that a refused rate still overwrites the version
    // output.
    EXPECT_EQ(version, 0);
}

TEST(BitrateCode, LookupAgainstTheTable) {
    // The same bitrate has a different index in each version's row: 128 is the twelfth listed
    // MPEG-2 rate but the ninth MPEG-1 rate.
    EXPECT_EQ(find_bitrate_index(128, 0, 22050), 12);
    EXPECT_EQ(find_bitrate_index(128, 1, 44100), 9);
    EXPECT_EQ(find_bitrate_index(0, 1, 44100), 0);
    EXPECT_EQ(find_bitrate_index(320, 1, 48000), 14);
    EXPECT_EQ(find_bitrate_index(8, 0, 16000), 1);
    testing::internal::CaptureStderr();
    // 144 is listed for MPEG-2 only, so looking it up with version 1 must fail.
    EXPECT_EQ(find_bitrate_index(144, 1, 44100), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bitrate 144kbs not legal for 44100Hz output sampling.\n");
}

TEST(RateTables, Listing) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    print_rate_tables(f);
    // The stream must be closed before text and size are read, since open_memstream sets them only
    // on a flush or close. The buffer then belongs to the test, which frees it.
    fclose(f);
    EXPECT_EQ(std::string(text, size),
              "\nMPEG1 samplerates(kHz): 32 44.1 48 \n"
              "bitrates(kbs): 32 40 48 56 64 80 96 112 128 160 192 224 256 320 \n\n"
              "MPEG2 samplerates(kHz): 16 22.05 24 \n"
              "bitrates(kbs): 8 16 24 32 40 48 56 64 80 96 112 128 144 160 \n");
    free(text);
}

// Fills in just the fields set below and leaves the rest zero. An unlisted bitrate would leave -1
// in bitrate_index unchecked, so callers must pass a legal pair.
EncoderConfig frame_config(int rate, int kbps, int channels, int crc) {
    EncoderConfig c{};
    c.output_rate_hz = rate;
    // The versions part between 24000, the highest MPEG-2 rate used here, and 32000, the lowest
    // MPEG-1 rate. Version 1 gets two granules and 1152 samples, version 0 one granule and 576.
    c.version_id = rate > 24000 ? 1 : 0;
    c.granules_per_frame = c.version_id == 1 ? 2 : 1;
    c.framesize = 576 * c.granules_per_frame;
    c.bitrate_index = find_bitrate_index(kbps, c.version_id, rate);
    c.coded_channels = channels;
    c.crc_protected = crc;
    return c;
}

FrameRecord frame_with(const EncoderConfig& c, int padding) {
    FrameRecord frame{};
    frame.bitrate_index = c.bitrate_index;
    frame.padding_bit = padding;
    return frame;
}

TEST(FrameBits, Examples) {
    // For 128 kbit/s at 44100 Hz, 144 * 128000 / 44100 truncates to 417 bytes, or 3336 bits.
    // Taking off 288 bits of header and side information leaves 3048, or 1524 for each of two
    // granules. Padding adds one byte, hence 3344 and 1528.
    struct Case {
        int rate, kbps, channels, padding;
        int frame_bits, granule_mean_bits;
    } cases[] = {
        {44100, 128, 2, 0, 3336, 1524},
        {44100, 128, 2, 1, 3344, 1528},
        {48000, 128, 2, 0, 3072, 1392},
        {16000, 8, 1, 0, 288, 184},
    };
    for (const Case& k : cases) {
        const EncoderConfig c = frame_config(k.rate, k.kbps, k.channels, 0);
        const FrameRecord frame = frame_with(c, k.padding);
        int frame_bits = 0, mean = 0;
        compute_frame_bits(&c, &frame, &frame_bits, &mean);
        EXPECT_EQ(frame_bits, k.frame_bits) << k.rate << " " << k.kbps;
        EXPECT_EQ(mean, k.granule_mean_bits) << k.rate << " " << k.kbps;
    }
}

// Every rate, bitrate, channel count, padding and CRC against the closed
// form: 144 (MPEG-1) or 72 (MPEG-2) kbit/s per kHz, in exact integers.
TEST(FrameBits, SweepAgainstClosedForm) {
    const int rates[] = {44100, 48000, 32000, 22050, 24000, 16000};
    for (int rate : rates) {
        const int version = rate > 24000 ? 1 : 0;
        // Index 0 is the entry for 0 kbit/s, which has no frame size to check.
        for (int index = 1; index < 15; ++index) {
            const int kbps = BITRATE_TABLE[version][index];
            for (int channels = 1; channels <= 2; ++channels) {
                for (int padding = 0; padding <= 1; ++padding) {
                    for (int crc = 0; crc <= 1; ++crc) {
                        const EncoderConfig c = frame_config(rate, kbps, channels, crc);
                        const FrameRecord frame = frame_with(c, padding);
                        int frame_bits = 0, mean = 0;
                        compute_frame_bits(&c, &frame, &frame_bits, &mean);
                        // Multiplying before dividing keeps the truncation to whole bytes in one
                        // place, at the end.
                        const long bytes = (version ? 144L : 72L) * kbps * 1000 / rate;
                        // Each sum is the 32 header bits plus the side information: 32 or 17 bytes
                        // for MPEG-1 stereo or mono, 17 or 9 for MPEG-2. A CRC adds 16 bits.
                        const int side =
                            (version ? (channels == 2 ? 288 : 168) : (channels == 2 ? 168 : 104)) +
                            16 * crc;
                        ASSERT_EQ(frame_bits, 8 * (bytes + padding)) << rate << " " << kbps;
                        // All the terms are multiples of 8, so halving for two granules loses
                        // nothing.
                        ASSERT_EQ(mean, (frame_bits - side) / (version ? 2 : 1))
                            << rate << " " << kbps;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace krel
