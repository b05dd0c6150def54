// Frame tables, the bit stream buffer, the allocator and the host helpers.
#include "engine/util.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/assert.h"
#include "engine/records.h"
#include "engine/testing.h"

namespace krel {

namespace {

// Test seam of alloc_zeroed, shared by the process: -1 = never fail.
std::atomic<int> allocations_left{-1};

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

int find_bitrate_index(int kbps, int version, int rate) {
    KREL_ASSERT(version == 0 || version == 1);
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

void compute_frame_bits(const EncoderConfig* config, int* frame_bits, int* granule_mean_bits) {
    KREL_ASSERT(config->version_id == 0 || config->version_id == 1);
    KREL_ASSERT(config->bitrate_index >= 0 && config->bitrate_index < 15);
    KREL_ASSERT(config->coded_channels == 1 || config->coded_channels == 2);
    const double kbps = BITRATE_TABLE[config->version_id][config->bitrate_index];
    int side = SIDE_INFO_BITS[config->version_id][config->coded_channels - 1];
    if (config->crc_protected) side += CRC_BITS;
    // Slots of one frame: framesize / kHz * kbit/s / 8, the 1e-9 guards the
    // exact cases (48 kHz) against rounding below the integer.
    const int bytes = static_cast<int>(
        std::floor(config->framesize / (config->output_rate_hz / 1000.0) * (kbps / 8) + 1e-9));
    *frame_bits = 8 * config->padding_bit + 8 * bytes;
    *granule_mean_bits = (*frame_bits - side) / config->granules_per_frame;
}

void* alloc_zeroed(size_t size, const char* label) {
    void* block = nullptr;
    int left = allocations_left.load();
    // Take one allocation of a positive budget; -1 never runs out.
    while (left > 0 && !allocations_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 0) block = calloc(size == 0 ? 1 : size, 1);
    if (!block) fprintf(stderr, "Unable to allocate %s\n", label);
    return block;
}

void alloc_zeroed_fail_after(int count) { allocations_left.store(count < 0 ? -1 : count); }

int bitstream_allocate(BitStream* bs, int size) {
    KREL_ASSERT(size > 0);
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
    free(bs->buf);
    bs->buf = nullptr;
}

void bitstream_write_bits(BitStream* bs, uint32_t value, int n) {
    if (n > 32) {
        fprintf(stderr, "Cannot read or write more than %d bits at a time.\n", 32);
        n = 32;  // the bits above 32 are not part of any value
    }
    if (n <= 0) return;
    KREL_ASSERT(bs->buf != nullptr);
    // Counted modulo 2^32 (hours of audio pass 2^31 bits): the driver uses
    // only the difference across a frame, which the wrap leaves exact.
    bs->total_bits =
        static_cast<int32_t>(static_cast<uint32_t>(bs->total_bits) + static_cast<uint32_t>(n));
    // The usual case in whole bytes: the rest of the current byte, the full
    // bytes, the start of the next, without a step per byte of room checks.
    if (n < 32) value &= (1u << n) - 1;
    const int free = bs->buf_free_bits;
    if (n < free) {
        bs->buf[bs->buf_byte_idx] |= static_cast<unsigned char>(value << (free - n));
        bs->buf_free_bits = free - n;
        return;
    }
    const int completed = 1 + (n - free) / 8;  // bytes this write completes
    if (bs->buf_byte_idx >= completed) {
        unsigned char* const buf = bs->buf;
        int idx = bs->buf_byte_idx;
        n -= free;
        buf[idx--] |= static_cast<unsigned char>(value >> n);
        while (n >= 8) {
            n -= 8;
            buf[idx--] = static_cast<unsigned char>(value >> n);
        }
        // The low n bits open the next byte (0 when the write ended on a byte).
        buf[idx] = static_cast<unsigned char>(value << (8 - n));
        bs->buf_free_bits = 8 - n;
        bs->buf_byte_idx = idx;
        return;
    }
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
    KREL_ASSERT(j == (bs->buf_size-1 - bs->buf_byte_idx));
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
