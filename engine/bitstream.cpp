// The bit stream buffer.
#include "engine/bitstream.h"

#include <cstdio>
#include <cstring>

#include "engine/assert.h"
#include "engine/memory.h"

namespace krel {

const uint32_t BIT_MASK[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

int bitstream_allocate(BitStream* bs, int size) {
    KREL_CHECK(size > 0);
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
    KREL_CHECK(bs->buf != nullptr);
    // Counted modulo 2^32 (hours of audio pass 2^31 bits): the driver uses
    // only the difference across a frame, which the wrap leaves exact.
    bs->total_bits =
        static_cast<int32_t>(static_cast<uint32_t>(bs->total_bits) + static_cast<uint32_t>(n));
    if (n < 32) value &= (1u << n) - 1;
    const int free = bs->buf_free_bits;
    if (bs->buf_byte_idx >= 7) {
        // The usual case, with room for eight bytes below the current one:
        // the bits of the current byte and the field, at most 7 + 32,
        // left-aligned in one word. Stored lowest byte first at the eighth
        // byte down, its first byte lands on the current byte and the rest
        // follow in stream order (the buffer fills downward); the bytes
        // after the field's end get zeros, which a new byte starts from.
        unsigned char* const at = bs->buf + bs->buf_byte_idx;
        const int held = 8 - free;  // bits already in the current byte
        const int bits = held + n;
        const uint64_t word = ((static_cast<uint64_t>(*at >> free) << n) | value) << (64 - bits);
        unsigned char* const low = at - 7;
        for (int i = 0; i < 8; ++i) low[i] = static_cast<unsigned char>(word >> (8 * i));
        bs->buf_byte_idx -= static_cast<int>(static_cast<unsigned>(bits) / 8u);
        bs->buf_free_bits = 8 - static_cast<int>(static_cast<unsigned>(bits) % 8u);
        return;
    }
    // Near the bottom of the buffer: the rest of the current byte, the full
    // bytes, the start of the next, without a step per byte of room checks.
    // (A full buffer has no current byte: index -1.)
    if (n < free && bs->buf_byte_idx >= 0) {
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
    int i = bs->buf_size - 1;
    // Eight bytes at a time: a block read and written with its bytes in
    // reverse order (the same on either byte order of the host).
    for (; i - 8 >= bs->buf_byte_idx; i -= 8, j += 8) {
        uint64_t block;
        std::memcpy(&block, bs->buf + i - 7, 8);
        block = __builtin_bswap64(block);
        std::memcpy(dst + j, &block, 8);
    }
    for (; i > bs->buf_byte_idx; --i) dst[j++] = bs->buf[i];
    // The expression text is the diagnostic; keep its spacing.
    // clang-format off
    KREL_CHECK(j == (bs->buf_size-1 - bs->buf_byte_idx));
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

}  // namespace krel
