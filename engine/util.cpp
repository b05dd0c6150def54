// Frame tables, the bit stream buffer, the allocator and the host helpers.
#include "engine/util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/assert.h"
#include "engine/memory.h"
#include "engine/records.h"

namespace krel {

namespace {

// Header and side-information bits of a frame, [version_id][coded_channels - 1].
constexpr int SIDE_INFO_BITS[2][2] = {{32 + 72, 32 + 136}, {32 + 136, 32 + 256}};
constexpr int CRC_BITS = 16;

}  // namespace

const int32_t BITRATE_TABLE[2][15] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

const uint32_t BIT_MASK[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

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

CodedRate coded_rate(const EncoderConfig* config) {
    KREL_CHECK(config->version_id == 0 || config->version_id == 1, "version_id is 0 or 1");
    KREL_CHECK(config->sampling_frequency_index >= 0 && config->sampling_frequency_index <= 2,
               "sampling_frequency_index is 0, 1 or 2");
    return static_cast<CodedRate>(config->version_id * 3 + config->sampling_frequency_index);
}

int find_bitrate_index(int kbps, int version, int rate) {
    KREL_CHECK(version == 0 || version == 1, "version == 0 || version == 1");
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
    for (int i = 1; i <= 14; ++i) fprintf(stream, "%i ", BITRATE_TABLE[1][i]);
    fprintf(stream, "\n");
    fprintf(stream, "\n");
    fprintf(stream, "MPEG2 samplerates(kHz): 16 22.05 24 \n");
    fprintf(stream, "bitrates(kbs): ");
    for (int i = 1; i <= 14; ++i) fprintf(stream, "%i ", BITRATE_TABLE[0][i]);
    fprintf(stream, "\n");
}

void compute_frame_bits(const EncoderConfig* config, const FrameRecord* frame, int* frame_bits,
                        int* granule_mean_bits) {
    KREL_CHECK(config->version_id == 0 || config->version_id == 1,
               "config->version_id == 0 || config->version_id == 1");
    KREL_CHECK(frame->bitrate_index >= 0 && frame->bitrate_index < 15,
               "frame->bitrate_index >= 0 && frame->bitrate_index < 15");
    KREL_CHECK(config->coded_channels == 1 || config->coded_channels == 2,
               "config->coded_channels == 1 || config->coded_channels == 2");
    const double kbps = BITRATE_TABLE[config->version_id][frame->bitrate_index];
    int side = SIDE_INFO_BITS[config->version_id][config->coded_channels - 1];
    if (config->crc_protected) side += CRC_BITS;
    // Slots of one frame: framesize / kHz * kbit/s / 8, the 1e-9 guards the
    // exact cases (48 kHz) against rounding below the integer.
    const int bytes = static_cast<int>(
        std::floor(config->framesize / (config->output_rate_hz / 1000.0) * (kbps / 8) + 1e-9));
    *frame_bits = 8 * frame->padding_bit + 8 * bytes;
    *granule_mean_bits = (*frame_bits - side) / config->granules_per_frame;
}

int bitstream_allocate(BitStream* bs, int size) {
    KREL_CHECK(size > 0, "size > 0");
    bs->buf = static_cast<unsigned char*>(alloc_zeroed(static_cast<size_t>(size), "buffer"));
    if (!bs->buf) {
        bs->buf_size = 0;
        return -1;
    }
    bs->buf_size = size;
    return 0;
}

int bitstream_init(BitStream* bs) {
    if (bitstream_allocate(bs, BITSTREAM_BUFFER_SIZE) != 0) return -1;
    bs->buf_byte_idx = BITSTREAM_BUFFER_SIZE - 1;
    bs->buf_free_bits = 8;
    bs->total_bits = 0;
    bs->overflow_bits = 0;
    return 0;
}

void bitstream_release(BitStream* bs) {
    alloc_free(bs->buf);
    bs->buf = nullptr;
}

void bitstream_write_bits(BitStream* bs, uint32_t value, int n) {
    if (n > 32) {
        fprintf(stderr, "Cannot read or write more than %d bits at a time.\n", 32);
        n = 32;  // the bits above 32 are not part of any value
    }
    if (n <= 0) return;
    KREL_CHECK(bs->buf != nullptr, "bs->buf != nullptr");
    // Counted modulo 2^32 (hours of audio pass 2^31 bits): the driver uses
    // only the difference across a frame, which the wrap leaves exact.
    bs->total_bits =
        static_cast<int32_t>(static_cast<uint32_t>(bs->total_bits) + static_cast<uint32_t>(n));
    while (n > 0) {
        if (bs->buf_byte_idx < 0) {
            // Full: the last byte is complete and there is no next one. Rather
            // than stop on the index going negative, the writer refuses and
            // counts; the driver asserts after every frame that it never had to.
            bs->overflow_bits += n;
            return;
        }
        const int k = n < bs->buf_free_bits ? n : bs->buf_free_bits;
        n -= k;
        // n < 32 here, so the shift is defined; the next k bits of the value
        // go into the highest free positions of the current byte.
        bs->buf[bs->buf_byte_idx] |=
            static_cast<unsigned char>(((value >> n) & BIT_MASK[k]) << (bs->buf_free_bits - k));
        bs->buf_free_bits -= k;
        if (bs->buf_free_bits == 0) {
            bs->buf_free_bits = 8;
            bs->buf_byte_idx -= 1;
            if (bs->buf_byte_idx >= 0) bs->buf[bs->buf_byte_idx] = 0;
        }
    }
}

int bitstream_pending_bytes(const BitStream* bs) { return bs->buf_size - 1 - bs->buf_byte_idx; }

int bitstream_drain(unsigned char* dst, int dst_size, BitStream* bs) {
    const int pending = bitstream_pending_bytes(bs);
    if (dst_size != 0 && pending > dst_size) return -1;
    int j = 0;
    for (int i = bs->buf_size - 1; i > bs->buf_byte_idx; --i) dst[j++] = bs->buf[i];
    // The expression text is the diagnostic; keep its spacing.
    // clang-format off
    KREL_CHECK(j == (bs->buf_size-1 - bs->buf_byte_idx), "j == (bs->buf_size-1 - bs->buf_byte_idx)");
    // clang-format on
    bitstream_empty(bs);
    return j;
}

void bitstream_empty(BitStream* bs) {
    if (bs->buf_size - (bs->buf_byte_idx + 1) > 0) {
        bs->buf_byte_idx = bs->buf_size - 1;
        bs->buf_free_bits = 8;
        bs->buf[bs->buf_size - 1] = 0;
    }
}

int64_t bitstream_overflow_bits(const BitStream* bs) { return bs->overflow_bits; }

int byte_order_probe() {
    const uint32_t word = 0x41424344;
    char text[5];
    memcpy(text, &word, 4);
    text[4] = '\0';
    if (strcmp(text, "ABCD") == 0) return 1;
    if (strcmp(text, "DCBA") == 0) return 2;
    return 0;
}

int swap_bytes_16(uint16_t* words, int count) {
    for (int i = 0; i < count; ++i)
        words[i] = static_cast<uint16_t>((words[i] >> 8) | (words[i] << 8));
    return count;
}

}  // namespace krel
