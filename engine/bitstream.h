// The bit stream buffer: the encoder's output bytes, written a field at a
// time and drained into the client's buffer.
#pragma once

#include <cstdint>

namespace krel {

// The encoder's output byte buffer. It fills from its highest index down:
// the first byte of the stream is buf[buf_size - 1].
struct BitStream {
    unsigned char* buf;
    int32_t buf_size;
    int32_t total_bits;
    int32_t buf_byte_idx;
    int32_t buf_free_bits;
    int64_t overflow_bits;  // bits the writer refused for lack of room
};

constexpr int BITSTREAM_BUFFER_SIZE = 16384;  // bytes

// BIT_MASK[k] = 2^k - 1, k = 0..8.
extern const uint32_t BIT_MASK[9];

// buf = a zeroed block of size bytes, buf_size = size. 0, or -1 when the
// block cannot be allocated (buf is then null, buf_size 0).
[[nodiscard]] int bitstream_allocate(BitStream* bs, int size);

// 16384 bytes, position at the top, total_bits 0. 0, or -1 when the buffer
// cannot be allocated.
[[nodiscard]] int bitstream_init(BitStream* bs);

// Frees buf (and sets it to null, so a second release is harmless).
void bitstream_release(BitStream* bs);

// Appends the low n bits of value, most significant first. The writer never
// writes outside buf: bits that find no room are counted and dropped, and
// bitstream_overflow_bits() reports them.
void bitstream_write_bits(BitStream* bs, uint32_t value, int n);

// Copies every complete byte into dst in stream order and empties the
// buffer; returns the count, or -1 (nothing copied, every byte kept) when
// dst_size is not 0 and the bytes pending exceed it. dst_size 0 = no limit.
[[nodiscard]] int bitstream_drain(unsigned char* dst, int dst_size, BitStream* bs);

// Resets the write position to the top when complete bytes are pending.
void bitstream_empty(BitStream* bs);

// Complete bytes waiting to be drained.
[[nodiscard]] int bitstream_pending_bytes(const BitStream* bs);

// Bits refused by the writer because the buffer was full, since
// bitstream_init. Non-zero means a caller wrote more between two drains than
// the buffer holds.
[[nodiscard]] int64_t bitstream_overflow_bits(const BitStream* bs);

}  // namespace krel
