// Frame tables (bitrates, sample-rate codes, frame and granule bits), the
// bit stream buffer, the allocator and two host helpers.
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
};

constexpr int BITSTREAM_BUFFER_SIZE = 16384;  // bytes

}  // namespace krel
