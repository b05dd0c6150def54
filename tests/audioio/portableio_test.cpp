// Byte-order integers, byte runs and IEEE float images: hand-computed byte
// patterns, the host's own float formats as oracles, special values and the
// end of the stream.
#include "audioio/portableio.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace krel::audioio {
namespace {

using Bytes = std::vector<unsigned char>;

// A temporary stream holding `bytes`, positioned at its start.
std::FILE* stream_of(const Bytes& bytes) {
    // tmpfile() opens in binary update mode, so each byte goes through unchanged, and the file is
    // deleted when the test closes it.
    std::FILE* f = std::tmpfile();
    // A null goes back to the caller, whose ASSERT_NE then fails the test before the stream is
    // used.
    if (f == nullptr) return nullptr;
    // An empty case skips the write, as data() of an empty vector may be null; the stream then
    // stands at its end from the first read.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Stdio requires a repositioning between writing and reading the same stream; this one also
    // puts the reader at byte 0.
    std::rewind(f);
    return f;
}

// Everything written to f, from its start.
Bytes contents(std::FILE* f) {
    // Flushing and rewinding turn the stream from writing to reading. Afterwards f stands at its
    // end with feof() set, so a caller that wants to read the data again must rewind first.
    std::fflush(f);
    std::rewind(f);
    Bytes out;
    // c stays an int until the test against EOF: cut to a char first, a stored 0xFF byte could be
    // taken for the end.
    for (int c = std::getc(f); c != EOF; c = std::getc(f))
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

// Each byte becomes two upper-case digits and a space, the last one too, so {1, 2} gives "01 02 "
// and the expected literals all end in a space. Comparing these strings checks length and content
// at once and prints both images on failure.
std::string hex(const unsigned char* b, std::size_t n) {
    std::string s;
    // Two digits, the space and the terminating NUL fill the four characters exactly.
    char t[4];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%02X ", b[i]);
        s += t;
    }
    return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// --- Integers -------------------------------------------------------------

struct IntCase {
    const char* name;
    // The result is a plain int for every width, so a missing sign extension shows up: FF has to
    // come back as -1, not 255.
    int (*read)(std::FILE*);
    Bytes bytes;
    long expected;
};

// These two wrappers give the 32-bit readers the exact int (*)(FILE*) type the case tables hold; a
// function pointer does not convert to one with another return type.
int read32_le(std::FILE* f) { return read_int32_le(f); }
int read32_be(std::FILE* f) { return read_int32_be(f); }

// The cases set and clear the top bit at each width from 16 bits up and for int8. The row FE FF 00
// 00 guards against joining two signed halves: its low half alone is -2, but the whole is 65534,
// since only the top byte carries the sign.
TEST(PortableIntegers, ReadersTakeOrderAndSignFromTheirWidth) {
    const IntCase cases[] = {
        {"int8 7F", read_int8, {0x7F}, 127},
        {"int8 80", read_int8, {0x80}, -128},
        {"int8 FF", read_int8, {0xFF}, -1},
        {"int16_le FE FF", read_int16_le, {0xFE, 0xFF}, -2},
        {"int16_le 34 12", read_int16_le, {0x34, 0x12}, 0x1234},
        {"int16_be 12 34", read_int16_be, {0x12, 0x34}, 0x1234},
        {"int16_be 80 00", read_int16_be, {0x80, 0x00}, -32768},
        {"int24_be FF FF FE", read_int24_be, {0xFF, 0xFF, 0xFE}, -2},
        {"int24_be 7F FF FF", read_int24_be, {0x7F, 0xFF, 0xFF}, 8388607},
        {"int24_be 80 00 00", read_int24_be, {0x80, 0x00, 0x00}, -8388608},
        {"int32_le", read32_le, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"int32_le low half negative", read32_le, {0xFE, 0xFF, 0x00, 0x00}, 0xFFFE},
        {"int32_le FE FF FF FF", read32_le, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        {"int32_be", read32_be, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {"int32_be 80 00 00 00", read32_be, {0x80, 0x00, 0x00, 0x00}, INT32_MIN},
        {"int32_be 7F FF FF FF", read32_be, {0x7F, 0xFF, 0xFF, 0xFF}, INT32_MAX},
        {"int32_be 00 00 FF FF", read32_be, {0x00, 0x00, 0xFF, 0xFF}, 0xFFFF},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* f = stream_of(c.bytes);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(c.read(f), c.expected);
        // Each row holds exactly as many bytes as its reader's width, so a byte still there means
        // the reader took too few.
        EXPECT_EQ(std::getc(f), EOF) << "read the wrong number of bytes";
        std::fclose(f);
    }
}

// Values wider than the field lose their high bits without an error: 0x12345 written as 16 bits
// leaves 0x2345, big-endian 23 45.
TEST(PortableIntegers, WritersPutTheLowBitsInTheirOrder) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and each row
        // carries its own writer and value.
        void (*write)(std::FILE*);
        Bytes expected;
    };
    const Case cases[] = {
        {"int8 -1", [](std::FILE* f) { write_int8(f, -1); }, {0xFF}},
        {"int8 0x1234", [](std::FILE* f) { write_int8(f, 0x1234); }, {0x34}},
        {"int16_le -2", [](std::FILE* f) { write_int16_le(f, -2); }, {0xFE, 0xFF}},
        {"int16_be 0x12345", [](std::FILE* f) { write_int16_be(f, 0x12345); }, {0x23, 0x45}},
        {"int32_le", [](std::FILE* f) { write_int32_le(f, 0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {"int32_be", [](std::FILE* f) { write_int32_be(f, 0x12345678); }, {0x12, 0x34, 0x56, 0x78}},
        {"int32_be min", [](std::FILE* f) { write_int32_be(f, INT32_MIN); }, {0x80, 0, 0, 0}},
        {"int32_le -2", [](std::FILE* f) { write_int32_le(f, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        c.write(f);
        // The whole file is compared, so a writer that puts out a byte too many fails as well.
        EXPECT_EQ(hex(contents(f)), hex(c.expected));
        std::fclose(f);
    }
}

TEST(PortableIntegers, RandomValuesRoundTripThroughEveryWidthAndOrder) {
    const unsigned seed = 20240611u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The full 32-bit range hands the 8- and 16-bit writers values with high bits to drop, not
    // just values that fit.
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::vector<int32_t> values(500);
    for (int32_t& v : values) v = any(rng);
    // Each value takes 1 + 2 + 2 + 4 + 4 = 13 bytes. The reading loop below must call the readers
    // in this same order, or every later value is read from the wrong offset.
    for (int32_t v : values) {
        write_int8(f, v);
        write_int16_le(f, v);
        write_int16_be(f, v);
        write_int32_le(f, v);
        write_int32_be(f, v);
    }
    std::rewind(f);
    for (int32_t v : values) {
        const uint32_t u = static_cast<uint32_t>(v);
        // The expected narrow value is worked out without a narrowing cast. For low bits 0x80 it
        // is 128 - 256 = -128, for 0x7F it stays 127; low16 does the same with 0x8000 and 65536.
        const int low8 = static_cast<int>(u & 0xFF) - ((u & 0x80) ? 0x100 : 0);
        const int low16 = static_cast<int>(u & 0xFFFF) - ((u & 0x8000) ? 0x10000 : 0);
        ASSERT_EQ(read_int8(f), low8) << v;
        ASSERT_EQ(read_int16_le(f), low16) << v;
        ASSERT_EQ(read_int16_be(f), low16) << v;
        ASSERT_EQ(read_int32_le(f), v);
        ASSERT_EQ(read_int32_be(f), v);
    }
    // All 500 * 13 bytes must be used up, so reader and writer widths agree over the whole run.
    EXPECT_EQ(std::getc(f), EOF);
    std::fclose(f);
}

// A missing byte reads as 0xFF, the end-of-file character cut to a byte;
// the caller learns of the end from feof().
TEST(PortableIntegers, BytesPastTheEndReadAsFFAndSetEndOfFile) {
    const struct {
        const char* name;
        int (*read)(std::FILE*);
        Bytes bytes;
        long expected;
    } cases[] = {
        {"int8 at end", read_int8, {}, -1},
        {"int16_be one byte short", read_int16_be, {0x12}, 0x12FF},
        {"int16_le one byte short", read_int16_le, {0x12}, -238},  // FF12
        {"int24_be two bytes short", read_int24_be, {0x01}, 0x01FFFF},
        {"int32_be at end", read32_be, {}, -1},
        {"int32_le three bytes short", read32_le, {0x00}, -256},  // FFFFFF00
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* f = stream_of(c.bytes);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(c.read(f), c.expected);
        // The value cannot tell a cut from real data, since -1 is also what a stored FF gives;
        // only feof() can. The -238 above is 0xFF12 as a signed 16-bit number: 65298 - 65536.
        EXPECT_NE(std::feof(f), 0);
        std::fclose(f);
    }
}

// --- Byte runs ------------------------------------------------------------

TEST(PortableBytes, RunsReadAndWriteInOrderOrReversed) {
    const Bytes data = {1, 2, 3, 4, 5};
    std::FILE* f = stream_of(data);
    ASSERT_NE(f, nullptr);
    unsigned char a[5];
    unsigned char b[5];
    EXPECT_EQ(read_bytes(f, a, 2), 2u);
    // The reversal covers only the run asked for: bytes 3, 4 and 5 come back as 5, 4, 3, while the
    // two already read stay out of it.
    EXPECT_EQ(read_bytes_reversed(f, b, 3), 3u);
    EXPECT_EQ(hex(a, 2), "01 02 ");
    EXPECT_EQ(hex(b, 3), "05 04 03 ");
    // Stdio sets the flag only when a read tries to go past the last byte, so a reader that looks
    // one byte ahead would fail here.
    EXPECT_EQ(std::feof(f), 0) << "an exact read must not hit the end";
    std::fclose(f);

    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    write_bytes(f, data.data(), data.size());
    write_bytes_reversed(f, data.data(), data.size());
    // An empty run must add nothing; a loop counting down an unsigned index from n - 1 would wrap
    // at this length.
    write_bytes_reversed(f, data.data(), 0);
    EXPECT_EQ(hex(contents(f)), "01 02 03 04 05 05 04 03 02 01 ");
    std::fclose(f);
}

// Only bytes of the stream are stored: nothing stands in for the missing
// ones, the rest of the buffer is untouched and the count says how much is
// real.
TEST(PortableBytes, ShortReadStoresOnlyTheBytesThereAndCountsThem) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        std::FILE* f = stream_of({0x01, 0x02, 0x03});
        ASSERT_NE(f, nullptr);
        unsigned char buffer[6];
        // 0xAA does not occur in the stream, so any byte the reader leaves alone stays
        // recognisable.
        std::memset(buffer, 0xAA, sizeof buffer);
        const std::size_t n =
            reversed ? read_bytes_reversed(f, buffer, 6) : read_bytes(f, buffer, 6);
        EXPECT_EQ(n, 3u);
        // The reversed read turns round the three bytes it got, not the six asked for: they sit at
        // the front as 03 02 01. Reversing the full buffer would have put them at the back.
        EXPECT_EQ(hex(buffer, 6), reversed ? "03 02 01 AA AA AA " : "01 02 03 AA AA AA ");
        EXPECT_NE(std::feof(f), 0);
        std::memset(buffer, 0xAA, sizeof buffer);
        // A second read starts at the end of the file: it has to return 0 and again leave the
        // buffer as it was.
        EXPECT_EQ(read_bytes(f, buffer, 6), 0u);
        EXPECT_EQ(hex(buffer, 6), "AA AA AA AA AA AA ");
        std::fclose(f);
    }
}

// --- Float images: hand-computed patterns ---------------------------------

struct ImageCase {
    double value;
    Bytes image;
};

// The image is a sign bit, a 15-bit exponent with bias 16383 and a 64-bit mantissa whose leading 1
// is stored. 44100 is 0xAC44 with its top bit worth 2^15, so the exponent is 16383 + 15 = 0x400E
// and the mantissa starts AC 44. 22050 has the same mantissa and an exponent one lower.
TEST(PortableFloats, Float80HandComputedImages) {
    const ImageCase cases[] = {
        {44100.0, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {48000.0, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
        {22050.0, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {8000.0, {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
        {1.0, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0.5, {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {-2.0, {0xC0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        // 1 + 2^-52: the last mantissa bit of a double is bit 11 of lo.
        {1.0 + DBL_EPSILON, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0x08, 0x00}},
        // 2^-1074 = 0.5 * 2^-1073: exponent 16382 - 1073 = 0x3BCD.
        {std::ldexp(1.0, -1074), {0x3B, 0xCD, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char image[10];
        float80_to_bytes(c.value, image);
        EXPECT_EQ(hex(image, 10), hex(c.image));
        // The reader gets the table's image rather than the one just written, so equal mistakes in
        // writer and reader cannot cancel out.
        EXPECT_EQ(float80_from_bytes(c.image.data()), c.value);
    }
}

// Here the leading 1 is implied, not stored. -2.5 is -1.25 * 2^1: sign 1, exponent 127 + 1 = 128
// and fraction 0.25, which packs into C0 20 00 00.
TEST(PortableFloats, Float32And64HandComputedImages) {
    const ImageCase cases32[] = {
        {1.0, {0x3F, 0x80, 0x00, 0x00}},
        {-2.5, {0xC0, 0x20, 0x00, 0x00}},
        {44100.0, {0x47, 0x2C, 0x44, 0x00}},
        {FLT_MAX, {0x7F, 0x7F, 0xFF, 0xFF}},
        {FLT_MIN, {0x00, 0x80, 0x00, 0x00}},
        {std::ldexp(1.0, -149), {0x00, 0x00, 0x00, 0x01}},  // smallest denormal
        {std::ldexp(3.0, -128), {0x00, 0x60, 0x00, 0x00}},  // denormal 0.75 * 2^-126
    };
    for (const ImageCase& c : cases32) {
        SCOPED_TRACE(c.value);
        unsigned char image[4];
        float32_to_bytes(c.value, image);
        EXPECT_EQ(hex(image, 4), hex(c.image));
        // Exact equality is right because each value in the table fits a single without loss.
        EXPECT_EQ(float32_from_bytes(c.image.data()), c.value);
    }
    // Denormals count in units of 2^-1074, so 2^-1042 is bit 32 of the image and 2^-1043 is bit
    // 31. The pair sits on either side of the border between the two 32-bit halves, where a wrong
    // shift would show.
    const ImageCase cases64[] = {
        {1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {0.1, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
        {-44100.0, {0xC0, 0xE5, 0x88, 0x80, 0, 0, 0, 0}},
        {DBL_MAX, {0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {DBL_MIN, {0x00, 0x10, 0, 0, 0, 0, 0, 0}},
        {std::ldexp(1.0, -1074), {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {std::ldexp(1.0, -1042), {0, 0, 0, 0x01, 0, 0, 0, 0}},     // high word's lowest bit
        {std::ldexp(1.0, -1043), {0, 0, 0, 0, 0x80, 0, 0, 0}},     // just below it
        {std::ldexp(1.0, -1023), {0x00, 0x08, 0, 0, 0, 0, 0, 0}},  // largest power-of-2 denormal
    };
    for (const ImageCase& c : cases64) {
        SCOPED_TRACE(c.value);
        unsigned char image[8];
        float64_to_bytes(c.value, image);
        EXPECT_EQ(hex(image, 8), hex(c.image));
        EXPECT_EQ(float64_from_bytes(c.image.data()), c.value);
    }
}

// --- Special values -------------------------------------------------------

TEST(PortableFloats, ZeroOfEitherSignWritesAsPositiveZero) {
    for (double zero : {0.0, -0.0}) {
        unsigned char i32[4];
        unsigned char i64[8];
        unsigned char i80[10];
        // Filling with 0x55 first shows up a writer that returns early on zero without storing its
        // bytes.
        std::memset(i32, 0x55, 4);
        std::memset(i64, 0x55, 8);
        std::memset(i80, 0x55, 10);
        float32_to_bytes(zero, i32);
        float64_to_bytes(zero, i64);
        float80_to_bytes(zero, i80);
        EXPECT_EQ(hex(i32, 4), "00 00 00 00 ");
        EXPECT_EQ(hex(i64, 8), "00 00 00 00 00 00 00 00 ");
        EXPECT_EQ(hex(i80, 10), "00 00 00 00 00 00 00 00 00 00 ");
    }
    // The sign is applied last on reading, so a negative-zero image is -0.0.
    const unsigned char neg80[10] = {0x80};
    // Only the first byte is given and the language zeroes the rest, so the image is a lone sign
    // bit.
    const unsigned char neg64[8] = {0x80};
    const unsigned char neg32[4] = {0x80};
    // signbit() is needed because -0.0 == 0.0 holds; an equality check would pass with the sign
    // lost.
    EXPECT_TRUE(std::signbit(float80_from_bytes(neg80)));
    EXPECT_TRUE(std::signbit(float64_from_bytes(neg64)));
    EXPECT_TRUE(std::signbit(float32_from_bytes(neg32)));
    EXPECT_EQ(float80_from_bytes(neg80), 0.0);
}

TEST(PortableFloats, InfinityAndNaNWriteAsInfinityAndAllOnesExponentsReadAsInfinity) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        const char* i32;
        const char* i64;
        const char* i80;
    };
    // Infinity is an all-ones exponent over a zero mantissa, and NaN gives up its payload to
    // become plain positive infinity. In the 80-bit form even the stored leading mantissa bit is
    // clear.
    const Case cases[] = {
        {inf, "7F 80 00 00 ", "7F F0 00 00 00 00 00 00 ", "7F FF 00 00 00 00 00 00 00 00 "},
        {-inf, "FF 80 00 00 ", "FF F0 00 00 00 00 00 00 ", "FF FF 00 00 00 00 00 00 00 00 "},
        {nan, "7F 80 00 00 ", "7F F0 00 00 00 00 00 00 ", "7F FF 00 00 00 00 00 00 00 00 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char i32[4];
        unsigned char i64[8];
        unsigned char i80[10];
        float32_to_bytes(c.value, i32);
        float64_to_bytes(c.value, i64);
        float80_to_bytes(c.value, i80);
        EXPECT_EQ(hex(i32, 4), c.i32);
        EXPECT_EQ(hex(i64, 8), c.i64);
        EXPECT_EQ(hex(i80, 10), c.i80);
    }

    // Infinity and NaN images, either sign, any mantissa.
    const unsigned char nan32[4] = {0x7F, 0xC0, 0x00, 0x01};
    const unsigned char negnan32[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const unsigned char nan64[8] = {0x7F, 0xF8, 0, 0, 0, 0, 0, 0x01};
    const unsigned char negnan64[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const unsigned char nan80[10] = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0x01};
    // This infinity has the leading mantissa bit set, unlike the images written above. The
    // exponent alone decides, so it must read as infinity all the same.
    const unsigned char neginf80[10] = {0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(float32_from_bytes(nan32), inf);
    EXPECT_EQ(float32_from_bytes(negnan32), -inf);
    EXPECT_EQ(float64_from_bytes(nan64), inf);
    EXPECT_EQ(float64_from_bytes(negnan64), -inf);
    EXPECT_EQ(float80_from_bytes(nan80), inf);
    EXPECT_EQ(float80_from_bytes(neginf80), -inf);
}

// A double beyond the single range is infinity, never a NaN image: from
// 2^128 on the exponent field would be all ones, so any mantissa bit left
// over would turn a finite value into a NaN.
TEST(PortableFloats, Float32OverflowIsInfinityAndUnderflowTruncates) {
    struct Case {
        double value;
        const char* image;
    };
    // The largest finite single has exponent field 254, for 2^127. The double just under 2^128
    // still truncates to FLT_MAX, where rounding to nearest would give infinity. -2^-150 vanishes
    // but keeps its sign bit, unlike -0.0 itself, which writes as positive zero.
    const Case cases[] = {
        {std::ldexp(1.5, 128), "7F 80 00 00 "},  // frexp exponent 129
        {-std::ldexp(1.999, 128), "FF 80 00 00 "},
        {std::ldexp(1.0, 128), "7F 80 00 00 "},
        {1e39, "7F 80 00 00 "},  // frexp exponent 130
        {DBL_MAX, "7F 80 00 00 "},
        {std::nextafter(std::ldexp(1.0, 128), 0.0), "7F 7F FF FF "},  // truncates to FLT_MAX
        {1.0 + std::ldexp(1.0, -24), "3F 80 00 00 "},                 // truncated, not rounded up
        {std::ldexp(1.0, -150), "00 00 00 00 "},                      // below the smallest denormal
        {-std::ldexp(1.0, -150), "80 00 00 00 "},
        {std::ldexp(1.99, -149), "00 00 00 01 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char image[4];
        float32_to_bytes(c.value, image);
        EXPECT_EQ(hex(image, 4), c.image);
    }
}

// --- Random round trips against the host's own formats --------------------

void be_image_of_bits(uint64_t bits, int bytes, unsigned char* image) {
    // The highest byte comes first: for four bytes the shifts are 24, 16, 8 and 0. The cast drops
    // whatever lies above the byte.
    for (int i = 0; i < bytes; i++)
        image[i] = static_cast<unsigned char>(bits >> (8 * (bytes - 1 - i)));
}

TEST(PortableFloats, Float64ImagesEqualTheHostBitsForRandomPatterns) {
    const uint64_t seed = 0x5eed64;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 200000; i++) {
        uint64_t bits = rng();
        // The mask clears the 11 exponent bits and keeps sign and mantissa. Without it only about
        // one pattern in 2048 would have a zero exponent.
        if (i % 4 == 1) bits &= 0x800FFFFFFFFFFFFFull;  // denormals
        // These do not survive a round trip, as NaN is written as infinity; the special-value test
        // covers them.
        if (((bits >> 52) & 0x7FF) == 0x7FF) continue;  // infinities and NaNs apart
        double x;
        std::memcpy(&x, &bits, sizeof x);
        unsigned char expected[8];
        unsigned char image[8];
        be_image_of_bits(bits, 8, expected);
        if (x == 0) std::memset(expected, 0, 8);  // -0.0 writes as +0.0
        float64_to_bytes(x, image);
        ASSERT_EQ(hex(image, 8), hex(expected, 8)) << x;
        ASSERT_EQ(float64_from_bytes(image), x) << hex(image, 8);
    }
}

// Single precision from double truncates toward zero: the oracle is the
// host's rounded float stepped back toward zero when it rounded outwards.
TEST(PortableFloats, Float32ImagesEqualTheHostBitsOfTheTruncatedValue) {
    const uint32_t seed = 0x5eed32;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 200000; i++) {
        double x;
        if (i % 2 == 0) {  // exact floats, denormals included
            uint32_t bits = static_cast<uint32_t>(rng());
            // One pass in eight clears the 8 exponent bits, which leaves a denormal single or a
            // zero.
            if (i % 8 == 0) bits &= 0x807FFFFFu;
            if (((bits >> 23) & 0xFF) == 0xFF) continue;
            float f;
            std::memcpy(&f, &bits, sizeof f);
            x = f;
        } else {  // doubles within the single range, to be truncated
            // e runs from -152 to 127: from below the smallest denormal, 2^-149, where everything
            // truncates to zero, up to the top exponent of a single.
            const int e = static_cast<int>(rng() % 280) - 152;
            // The shift leaves 53 random bits, scaled to a fraction below 1. A single keeps only
            // 24 significant bits, so the lower ones have to be cut off.
            x = std::ldexp(1.0 + static_cast<double>(rng() >> 11) * 0x1p-53, e);
            if (rng() & 1) x = -x;
        }
        float f = static_cast<float>(x);
        // The cast rounds to nearest. 1 + 0.75 * 2^-23 becomes 1 + 2^-23, which is larger than x,
        // so one step toward zero gives the truncated 1.0. A cast that reached infinity steps back
        // to FLT_MAX in the same way.
        if (std::fabs(static_cast<double>(f)) > std::fabs(x)) f = std::nextafter(f, 0.0f);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        unsigned char expected[4];
        unsigned char image[4];
        be_image_of_bits(bits, 4, expected);
        // x >= 0 is true for -0.0 too, so that is expected as positive zero. A negative x
        // truncated to nothing keeps its sign bit in the image.
        if (f == 0 && x >= 0) std::memset(expected, 0, 4);
        float32_to_bytes(x, image);
        ASSERT_EQ(hex(image, 4), hex(expected, 4)) << x;
        // The reader is held to f, not x, because the bits cut off in writing cannot come back.
        ASSERT_EQ(float32_from_bytes(image), static_cast<double>(f)) << hex(image, 4);
    }
}

#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
// The x87 extended format is the 80-bit image, stored low byte first.
void host_extended_image(long double v, unsigned char image[10]) {
    // A long double takes up more than ten bytes because of padding; only raw[0] to raw[9] carry
    // the value, and the loop turns them round.
    unsigned char raw[sizeof(long double)] = {};
    std::memcpy(raw, &v, sizeof v);
    for (int i = 0; i < 10; i++) image[i] = raw[9 - i];
}

TEST(PortableFloats, Float80ImagesEqualTheHostExtendedFormat) {
    const uint64_t seed = 0x5eed80;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Every double, denormals included, is exact in the extended format.
    for (int i = 0; i < 200000; i++) {
        uint64_t bits = rng();
        if (i % 4 == 1) bits &= 0x800FFFFFFFFFFFFFull;
        if (((bits >> 52) & 0x7FF) == 0x7FF) continue;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        // Zero is left out because the host keeps the sign of -0.0 while the writer drops it.
        if (x == 0) continue;
        unsigned char expected[10];
        unsigned char image[10];
        host_extended_image(static_cast<long double>(x), expected);
        float80_to_bytes(x, image);
        ASSERT_EQ(hex(image, 10), hex(expected, 10)) << x;
        ASSERT_EQ(float80_from_bytes(image), x) << hex(image, 10);
    }
    // Random normal extended images within the double range read as the
    // host's rounding of them to double. From exponent 15372 on the low
    // mantissa word is exact in a double (2^(15372 - 16446) = 2^-1074), so
    // the sum of the two parts is rounded once.
    for (int i = 0; i < 200000; i++) {
        unsigned char image[10];
        // The exponent runs from 15372 to 17401, or 2^-1011 to 2^1018 once the bias of 16383 is
        // taken off. That stays inside the normal range of a double, so no result overflows or
        // turns denormal.
        const int exponent = 15372 + static_cast<int>(rng() % 2030);
        // A normal extended number stores its leading 1 in bit 63; with that bit clear the host
        // would not accept the pattern as a valid number.
        const uint64_t mantissa = rng() | 0x8000000000000000ull;
        const int sign = static_cast<int>(rng() & 1);
        // The first byte holds the sign and the top seven exponent bits: 15372 is 0x3C0C, so the
        // image starts 3C 0C, or BC 0C when negative.
        image[0] = static_cast<unsigned char>((sign << 7) | (exponent >> 8));
        image[1] = static_cast<unsigned char>(exponent & 0xFF);
        be_image_of_bits(mantissa, 8, image + 2);
        unsigned char raw[sizeof(long double)] = {};
        for (int k = 0; k < 10; k++) raw[k] = image[9 - k];
        long double v;
        std::memcpy(&v, raw, sizeof v);
        // The host's cast rounds the 64-bit mantissa to 53 bits in one step, and the reader has to
        // land on the same double.
        ASSERT_EQ(float80_from_bytes(image), static_cast<double>(v)) << hex(image, 10);
    }
}
#endif

// --- Floats on streams ----------------------------------------------------

TEST(PortableFloatStreams, BigEndianInOrderLittleEndianReversed) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    write_float80_be(f, 44100.0);
    write_float80_le(f, 44100.0);
    write_float32_be(f, -2.5);
    write_float32_le(f, -2.5);
    write_float64_be(f, 0.1);
    write_float64_le(f, 0.1);
    EXPECT_EQ(hex(contents(f)),
              "40 0E AC 44 00 00 00 00 00 00 "
              "00 00 00 00 00 00 44 AC 0E 40 "
              "C0 20 00 00 00 00 20 C0 "
              "3F B9 99 99 99 99 99 9A 9A 99 99 99 99 99 B9 3F ");
    // contents() left the stream at its end, so it has to go back before the readers can run in
    // the order of the writes.
    std::rewind(f);
    EXPECT_EQ(read_float80_be(f), 44100.0);
    EXPECT_EQ(read_float80_le(f), 44100.0);
    EXPECT_EQ(read_float32_be(f), -2.5);
    EXPECT_EQ(read_float32_le(f), -2.5);
    EXPECT_EQ(read_float64_be(f), 0.1);
    EXPECT_EQ(read_float64_le(f), 0.1);
    EXPECT_EQ(std::getc(f), EOF);
    std::fclose(f);
}

// An image cut short by the end of the stream is the bytes there followed
// by zeros: the same value every time, with feof() telling of the cut.
TEST(PortableFloatStreams, ImageCutShortCountsMissingBytesAsZero) {
    std::FILE* f = stream_of({0x40, 0x0E, 0xAC, 0x44});
    ASSERT_NE(f, nullptr);
    // The six missing bytes are zeros in the full image of 44100 as well, so the value comes out
    // exact.
    EXPECT_EQ(read_float80_be(f), 44100.0);
    EXPECT_NE(std::feof(f), 0);
    std::fclose(f);

    f = stream_of({0x3F, 0xF0});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_float64_be(f), 1.0);
    std::fclose(f);

    f = stream_of({});
    ASSERT_NE(f, nullptr);
    // With nothing to read, the image is all zeros and the result 0.0, in contrast to the integer
    // readers, where missing bytes count as FF and give -1.
    EXPECT_EQ(read_float32_le(f), 0.0);
    std::fclose(f);
}

}  // namespace
}  // namespace krel::audioio
