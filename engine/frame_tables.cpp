// Frame tables: bitrates, sample-rate codes, frame and granule bits.
#include "engine/frame_tables.h"

#include <cmath>
#include <cstdio>

#include "engine/assert.h"

namespace krel {

namespace {

// Header and side-information bits of a frame, [version_id][coded_channels - 1].
constexpr int SIDE_INFO_BITS[2][2] = {{32 + 72, 32 + 136}, {32 + 136, 32 + 256}};
constexpr int CRC_BITS = 16;

}  // namespace

// Rates in kbit/s, first index version_id: row 0 serves 16, 22.05 and 24 kHz, row 1 serves 32,
// 44.1 and 48 kHz. The column is the 4-bit header code, so the order must not change.
const int32_t BITRATE_TABLE[2][15] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

// The index is the header's code, not a ranking by rate: 44100 gives 0 and 32000 gives 2. An
// unknown rate also leaves *version at 0, so only the -1 result tells failure from MPEG-2.
int sample_rate_index(long rate, int* version) {
    *version = 0;
    switch (rate) {
        case 44100:
            *version = 1;
            return 0;
        case 48000:
            *version = 1;
            return 1;
        case 32000:
            *version = 1;
            return 2;
        case 22050:
            *version = 0;
            return 0;
        case 24000:
            *version = 0;
            return 1;
        case 16000:
            *version = 0;
            return 2;
        default:
            fprintf(stderr, "SmpFrqIndex: %ldHz is not a legal sample rate\n", rate);
            return -1;
    }
}

// Numbers the six rates 0..5, MPEG-2 first: version 1 with index 2 (32 kHz) gives 1 * 3 + 2 = 5.
// The order of CodedRate has to match.
CodedRate coded_rate(const EncoderConfig* config) {
    KREL_CHECK(config->version_id == 0 || config->version_id == 1);
    KREL_CHECK(config->sampling_frequency_index >= 0 && config->sampling_frequency_index <= 2);
    return static_cast<CodedRate>(config->version_id * 3 + config->sampling_frequency_index);
}

// Takes exact matches only, with no rounding to a near rate; 0 kbps matches index 0. `rate` serves
// just the message.
int find_bitrate_index(int kbps, int version, int rate) {
    KREL_CHECK(version == 0 || version == 1);
    for (int i = 0; i < 15; ++i) {
        if (BITRATE_TABLE[version][i] == kbps) return i;
    }
    fprintf(stderr, "Bitrate %dkbs not legal for %iHz output sampling.\n", kbps, rate);
    return -1;
}

void print_rate_tables(FILE* stream) {
    fprintf(stream, "\n");
    fprintf(stream, "MPEG1 samplerates(kHz): 32 44.1 48 \n");
    fprintf(stream, "bitrates(kbs): ");
    // Starts at 1 to leave out the 0 entry.
    for (int i = 1; i <= 14; ++i) fprintf(stream, "%i ", BITRATE_TABLE[1][i]);
    fprintf(stream, "\n");
    fprintf(stream, "\n");
    fprintf(stream, "MPEG2 samplerates(kHz): 16 22.05 24 \n");
    fprintf(stream, "bitrates(kbs): ");
    for (int i = 1; i <= 14; ++i) fprintf(stream, "%i ", BITRATE_TABLE[0][i]);
    fprintf(stream, "\n");
}

// Example: framesize 1152, 44.1 kHz, 128 kbit/s gives 417.96, so 417 bytes or 3336 bits; padding
// adds 8. With MPEG-1 stereo, no CRC and two granules, the mean is (3336 - 288) / 2 = 1524, shared
// by the granule's channels.
void compute_frame_bits(const EncoderConfig* config, const FrameRecord* frame, int* frame_bits,
                        int* granule_mean_bits) {
    KREL_CHECK(config->version_id == 0 || config->version_id == 1);
    KREL_CHECK(frame->bitrate_index >= 0 && frame->bitrate_index < 15);
    KREL_CHECK(config->coded_channels == 1 || config->coded_channels == 2);
    const double kbps = BITRATE_TABLE[config->version_id][frame->bitrate_index];
    // Includes the 32 header bits, so the mean covers main data alone.
    int side = SIDE_INFO_BITS[config->version_id][config->coded_channels - 1];
    if (config->crc_protected) side += CRC_BITS;
    // Slots of one frame: framesize / kHz * kbit/s / 8, the 1e-9 guards the
    // exact cases (48 kHz) against rounding below the integer.
    const int bytes = static_cast<int>(
        std::floor(config->framesize / (config->output_rate_hz / 1000.0) * (kbps / 8) + 1e-9));
    *frame_bits = 8 * frame->padding_bit + 8 * bytes;
    *granule_mean_bits = (*frame_bits - side) / config->granules_per_frame;
}

}  // namespace krel
