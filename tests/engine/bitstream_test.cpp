// The bit stream buffer, the allocator's failures and the host's byte order.
#include "engine/bitstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/memory.h"
#include "engine/testing.h"

namespace krel {
namespace {

// Owns one initialized stream for the length of a test, so a test body that returns early on a
// failed ASSERT still releases it. The constructor uses EXPECT because googletest's fatal
// assertions return from the function and can't be used in a constructor.
struct TestStream {
    BitStream bs{};
    TestStream() { EXPECT_EQ(bitstream_init(&bs), 0); }
    ~TestStream() { bitstream_release(&bs); }
    // Takes every complete byte out of the stream, in the order written. Bits of an unfinished
    // byte are not part of the result.
    std::vector<unsigned char> drain_all() {
        std::vector<unsigned char> out(BITSTREAM_BUFFER_SIZE);
        // A size of 0 sets no limit on the drain, unlike the 9 that makes TooSmallKeepsEveryByte
        // get -1. That's why the vector is given the full buffer size first.
        const int n = bitstream_drain(out.data(), 0, &bs);
        EXPECT_GE(n, 0);
        // A negative result is clamped to an empty vector, since cast to size_t it would ask for
        // an enormous size.
        out.resize(static_cast<size_t>(n < 0 ? 0 : n));
        return out;
    }
};

// The buffer fills from its highest index downwards, so the first byte written goes to
// BITSTREAM_BUFFER_SIZE - 1.
TEST(BitStreamWriter, FreshBuffer) {
    TestStream s;
    EXPECT_EQ(s.bs.buf_size, BITSTREAM_BUFFER_SIZE);
    EXPECT_EQ(s.bs.buf_byte_idx, BITSTREAM_BUFFER_SIZE - 1);
    EXPECT_EQ(s.bs.buf_free_bits, 8);
    EXPECT_EQ(s.bs.total_bits, 0);
    EXPECT_EQ(bitstream_pending_bytes(&s.bs), 0);
}

// Fields go in most significant bit first, and only the low n bits of a value count. For "3+5
// bits", 101 followed by 00001 gives 10100001, or 0xA1. For "straddling", seventeen ones and seven
// zeros give FF FF 80.
TEST(BitStreamWriter, Cases) {
    struct Write {
        uint32_t value;
        int n;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<unsigned char> bytes;  // complete bytes drained
        unsigned char partial;             // the byte being filled afterwards
        // Runs from 8 for an untouched byte down to 1: completing a byte moves on to the next one,
        // so 0 is not expected here. After 12 bits the nibble C sits at the top of its byte, 0xC0,
        // with 4 left.
        int free_bits;
    } cases[] = {
        {"nothing", {{0xFFFFFFFF, 0}}, {}, 0x00, 8},
        {"3+5 bits", {{5, 3}, {1, 5}}, {0xA1}, 0x00, 8},
        {"12 bits", {{0xABC, 12}}, {0xAB}, 0xC0, 4},
        {"high bits ignored", {{0xFFFFFF05, 3}, {0x1, 5}}, {0xA1}, 0x00, 8},
        {"32 bits", {{0xDEADBEEF, 32}}, {0xDE, 0xAD, 0xBE, 0xEF}, 0x00, 8},
        {"straddling", {{1, 1}, {0xFFFF, 16}, {0, 7}}, {0xFF, 0xFF, 0x80}, 0x00, 8},
    };
    for (const Case& c : cases) {
        TestStream s;
        int bits = 0;
        for (const Write& w : c.writes) {
            bitstream_write_bits(&s.bs, w.value, w.n);
            bits += w.n;
        }
        EXPECT_EQ(s.bs.total_bits, bits) << c.name;
        EXPECT_EQ(s.bs.buf_free_bits, c.free_bits) << c.name;
        EXPECT_EQ(s.bs.buf[s.bs.buf_byte_idx], c.partial) << c.name;
        EXPECT_EQ(s.drain_all(), c.bytes) << c.name;
        EXPECT_EQ(s.bs.total_bits, bits) << c.name;  // draining does not reset the count
    }
}

// Hours of audio pass 2^31 and 2^32 bits: the count wraps (no overflow for
// the sanitizers to stop at) and the bits of a frame stay its difference.
TEST(BitStreamWriter, TotalBitsWrapModulo32Bits) {
    // The first start crosses from INT32_MAX to negative values within the first byte; the second
    // crosses from -5 through zero to 3.
    for (const int32_t start : {INT32_MAX - 3, int32_t{-5}}) {
        TestStream s;
        s.bs.total_bits = start;
        bitstream_write_bits(&s.bs, 0xAB, 8);
        bitstream_write_bits(&s.bs, 0xCD, 8);
        // Subtracting as unsigned keeps the difference defined across the wrap. From INT32_MAX - 3
        // the count ends up negative, and a signed subtraction would itself overflow.
        EXPECT_EQ(static_cast<uint32_t>(s.bs.total_bits) - static_cast<uint32_t>(start), 16u);
        EXPECT_EQ(s.drain_all(), (std::vector<unsigned char>{0xAB, 0xCD}));
    }
}

// The writer against a naive bit-by-bit model, on random field widths.
TEST(BitStreamWriter, RandomFieldsMatchBitByBitModel) {
    const unsigned seed = 20240611u;
    std::mt19937 rng(seed);
    TestStream s;
    std::vector<int> bits;
    for (int i = 0; i < 2000; ++i) {
        // Widths cover 0 to 32 inclusive, so empty and full-word fields both occur. The value
        // keeps its random high bits, which the writer has to ignore.
        const int n = static_cast<int>(rng() % 33);
        const uint32_t value = static_cast<uint32_t>(rng());
        bitstream_write_bits(&s.bs, value, n);
        for (int b = n - 1; b >= 0; --b) bits.push_back(static_cast<int>((value >> b) & 1u));
    }
    // A drain returns complete bytes only, so zeros pad the last one; otherwise up to 7 modelled
    // bits would have no counterpart in the output.
    while (bits.size() % 8 != 0) {
        bitstream_write_bits(&s.bs, 0, 1);
        bits.push_back(0);
    }
    const std::vector<unsigned char> out = s.drain_all();
    ASSERT_EQ(out.size() * 8, bits.size()) << "seed " << seed;
    for (size_t i = 0; i < out.size(); ++i) {
        int byte = 0;
        for (int b = 0; b < 8; ++b) byte = byte << 1 | bits[8 * i + static_cast<size_t>(b)];
        ASSERT_EQ(out[i], byte) << "byte " << i << " seed " << seed;
    }
}

// Random fields until the buffer is full and beyond: the writer leaves its
// wide stores for the byte steps near the bottom without a seam, every bit
// that had room is in place, and exactly the bits past the last byte are
// refused.
TEST(BitStreamWriter, RandomFieldsIntoAFullBufferMatchTheModel) {
    for (const unsigned seed : {7u, 8u, 9u}) {
        std::mt19937 rng(seed);
        TestStream s;
        std::vector<int> bits;
        const size_t room = 8u * BITSTREAM_BUFFER_SIZE;
        // The last field starts at most 99 bits past the end and adds at most 32, so between 100
        // and 131 bits are refused. The model keeps them too, which makes its excess over room the
        // expected overflow.
        while (bits.size() < room + 100) {
            const int n = static_cast<int>(rng() % 33);
            const uint32_t value = static_cast<uint32_t>(rng());
            bitstream_write_bits(&s.bs, value, n);
            for (int b = n - 1; b >= 0; --b) bits.push_back(static_cast<int>((value >> b) & 1u));
        }
        EXPECT_EQ(bitstream_overflow_bits(&s.bs), static_cast<int64_t>(bits.size() - room))
            << "seed " << seed;
        const std::vector<unsigned char> out = s.drain_all();
        ASSERT_EQ(out.size(), static_cast<size_t>(BITSTREAM_BUFFER_SIZE)) << "seed " << seed;
        for (size_t i = 0; i < out.size(); ++i) {
            int byte = 0;
            for (int b = 0; b < 8; ++b) byte = byte << 1 | bits[8 * i + static_cast<size_t>(b)];
            ASSERT_EQ(out[i], byte) << "byte " << i << " seed " << seed;
        }
    }
}

TEST(BitStreamDrain, TooSmallKeepsEveryByte) {
    TestStream s;
    for (int i = 0; i < 10; ++i) bitstream_write_bits(&s.bs, static_cast<uint32_t>(0x10 + i), 8);
    unsigned char out[10] = {};
    // With ten bytes pending and room for nine, the drain is all or nothing: it returns -1, leaves
    // out untouched and keeps all ten for the retry.
    EXPECT_EQ(bitstream_drain(out, 9, &s.bs), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(bitstream_pending_bytes(&s.bs), 10);
    EXPECT_EQ(bitstream_drain(out, 10, &s.bs), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0x10 + i);
    EXPECT_EQ(bitstream_pending_bytes(&s.bs), 0);
    bitstream_write_bits(&s.bs, 0x5, 3);
    EXPECT_EQ(bitstream_drain(out, 1, &s.bs), 0);  // nothing complete pending
    // 101 at the top of the byte is 0xA0, leaving 5 free bits for the next write to continue from.
    EXPECT_EQ(s.bs.buf[s.bs.buf_byte_idx], 0xA0);  // the partial byte stays in place
    EXPECT_EQ(s.bs.buf_free_bits, 5);
}

// A writer that outruns the drains never writes outside its buffer: the full
// buffer drains intact and the refused bits are reported.
TEST(BitStreamWriter, FullBufferRefusesAndReports) {
    TestStream s;
    for (int i = 0; i < BITSTREAM_BUFFER_SIZE; ++i)
        bitstream_write_bits(&s.bs, static_cast<uint32_t>(i & 0xFF), 8);
    EXPECT_EQ(bitstream_overflow_bits(&s.bs), 0);
    EXPECT_EQ(bitstream_pending_bytes(&s.bs), BITSTREAM_BUFFER_SIZE);
    // No room is left at all, so the whole field is refused, and the drain below must show that it
    // overwrote nothing.
    bitstream_write_bits(&s.bs, 0xFFFF, 16);
    EXPECT_EQ(bitstream_overflow_bits(&s.bs), 16);
    const std::vector<unsigned char> out = s.drain_all();
    ASSERT_EQ(out.size(), static_cast<size_t>(BITSTREAM_BUFFER_SIZE));
    for (int i = 0; i < BITSTREAM_BUFFER_SIZE; ++i)
        ASSERT_EQ(out[static_cast<size_t>(i)], i & 0xFF) << i;
}

TEST(BitStreamWriter, MoreThan32BitsIsReported) {
    TestStream s;
    testing::internal::CaptureStderr();
    bitstream_write_bits(&s.bs, 0, 33);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot read or write more than 32 bits at a time.\n");
}

TEST(Allocation, FailureIsReturnedNotFatal) {
    alloc_zeroed_fail_after(0);
    // A bare BitStream, because TestStream's constructor expects initialization to succeed.
    BitStream bs{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(bitstream_init(&bs), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to allocate buffer\n");
    EXPECT_EQ(bs.buf, nullptr);
    // The failure setting outlives the call that hit it, so it is switched off before the next
    // allocation and for the tests that follow.
    alloc_zeroed_fail_after(-1);
    void* block = alloc_zeroed(100, "block");
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<unsigned char*>(block)[i], 0);
    alloc_free(block);
}

TEST(HostHelpers, ByteOrderAndSwap) {
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    // The probe 1 has its low byte first in memory on a little-endian host, where 2 is expected; a
    // big-endian host gives 1.
    EXPECT_EQ(byte_order_probe(), first == 1 ? 2 : 1);
    uint16_t words[3] = {0x1234, 0xFF00, 0x0001};
    EXPECT_EQ(swap_bytes_16(words, 3), 3);
    EXPECT_EQ(words[0], 0x3412);
    EXPECT_EQ(words[1], 0x00FF);
    EXPECT_EQ(words[2], 0x0100);
}

}  // namespace
}  // namespace krel
