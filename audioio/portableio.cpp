// Byte-order I/O and IEEE float images. Every conversion is arithmetic
// (frexp, ldexp, floor) on doubles and unsigned shifts on 32-bit words; no
// host memory is reinterpreted, and no signed value is shifted.
#include "audioio/portableio.h"

#include <cmath>

namespace krel::audioio {
namespace {

// One byte of the stream; the end-of-file character cut to a byte is 0xFF.
uint32_t next_byte(std::FILE* stream) { return static_cast<uint32_t>(std::getc(stream)) & 0xFFu; }

// Masks here, so the integer writers can pass a shifted word whole and rely on only its low 8 bits
// reaching the stream.
void put_byte(std::FILE* stream, uint32_t byte) {
    std::putc(static_cast<int>(byte & 0xFFu), stream);
}

// The two's-complement value of the low `bits` bits of u (bits < 32).
int sign_extend(uint32_t u, int bits) {
    // The sign bit is weighed as -2^(bits-1) and the bits below it as a plain positive number.
    // With bits = 8 and u = 0xFE, top is 128 and magnitude 126, giving 126 - 128 = -2. Bits of u
    // above the sign bit are ignored.
    const uint32_t top = 1u << (bits - 1);
    const int magnitude = static_cast<int>(u & (top - 1));
    return (u & top) != 0 ? magnitude - static_cast<int>(top) : magnitude;
}

int32_t to_int32(uint32_t u) {
    if (u <= 0x7FFFFFFFu) return static_cast<int32_t>(u);
    // For u above 0x7FFFFFFF the complement fits in int32_t, so no step overflows. 0xFFFFFFFE has
    // complement 1 and gives -1 - 1 = -2; 0x80000000 gives -2147483647 - 1, the lowest int32_t.
    return -static_cast<int32_t>(~u) - 1;
}

uint32_t word_be(const unsigned char* bytes) {
    // Each byte is widened to uint32_t before its shift. Left alone it would promote to signed
    // int, and a first byte of 0x80 or more would be shifted into the sign bit.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void put_word_be(uint32_t word, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(word >> 24);
    bytes[1] = static_cast<unsigned char>((word >> 16) & 0xFFu);
    bytes[2] = static_cast<unsigned char>((word >> 8) & 0xFFu);
    bytes[3] = static_cast<unsigned char>(word & 0xFFu);
}

// floor of a value known to lie in [0, 2^32).
uint32_t floor_u32(double v) { return static_cast<uint32_t>(std::floor(v)); }

// Reads an image of N bytes in stream order (reversed when `reversed`);
// bytes beyond the end of the stream stay zero.
template <std::size_t N>
void read_image(std::FILE* stream, unsigned char (&image)[N], bool reversed) {
    // The zero fill is what makes bytes missing from a short stream count as zero.
    unsigned char in_order[N] = {};
    (void)read_bytes(stream, in_order, N);
    // The reversal spans all N places, not just the bytes that were read, so each byte keeps its
    // proper weight. If a reversed 4-byte image ends after bytes a, b, the result is 0, 0, b, a:
    // the missing bytes are the sign and exponent end. read_bytes_reversed would instead put b, a
    // at the front.
    for (std::size_t i = 0; i < N; i++) image[i] = reversed ? in_order[N - 1 - i] : in_order[i];
}

}  // namespace

// ---- Integers ----------------------------------------------------------------

int read_int8(std::FILE* stream) { return sign_extend(next_byte(stream), 8); }

int read_int16_le(std::FILE* stream) {
    // The two reads are separate statements because the operands of | have no fixed evaluation
    // order; in one expression the bytes could be taken from the stream in the wrong order.
    const uint32_t low = next_byte(stream);
    const uint32_t high = next_byte(stream);
    return sign_extend((high << 8) | low, 16);
}

int read_int16_be(std::FILE* stream) {
    const uint32_t high = next_byte(stream);
    const uint32_t low = next_byte(stream);
    return sign_extend((high << 8) | low, 16);
}

int read_int24_be(std::FILE* stream) {
    const uint32_t high = next_byte(stream);
    const uint32_t middle = next_byte(stream);
    const uint32_t low = next_byte(stream);
    return sign_extend((high << 16) | (middle << 8) | low, 24);
}

int32_t read_int32_le(std::FILE* stream) {
    // The 16-bit reader returns a signed value, so the mask removes its extended sign bits before
    // the halves are joined. For bytes 00 80 01 00 the low half reads as -32768, is masked to
    // 0x8000, and the result is 0x18000 = 98304; unmasked, its ones would overwrite the high half.
    const uint32_t low = static_cast<uint32_t>(read_int16_le(stream)) & 0xFFFFu;
    const uint32_t high = static_cast<uint32_t>(read_int16_le(stream)) & 0xFFFFu;
    return to_int32((high << 16) | low);
}

int32_t read_int32_be(std::FILE* stream) {
    const uint32_t high = static_cast<uint32_t>(read_int16_be(stream)) & 0xFFFFu;
    const uint32_t low = static_cast<uint32_t>(read_int16_be(stream)) & 0xFFFFu;
    return to_int32((high << 16) | low);
}

void write_int8(std::FILE* stream, int value) { put_byte(stream, static_cast<uint32_t>(value)); }

void write_int16_le(std::FILE* stream, int value) {
    // Conversion to unsigned is modulo 2^32, which yields the two's-complement bits of a negative
    // value: -2 becomes 0xFFFFFFFE and is written as FE FF.
    const uint32_t u = static_cast<uint32_t>(value);
    put_byte(stream, u);
    put_byte(stream, u >> 8);
}

void write_int16_be(std::FILE* stream, int value) {
    const uint32_t u = static_cast<uint32_t>(value);
    put_byte(stream, u >> 8);
    put_byte(stream, u);
}

void write_int32_le(std::FILE* stream, int32_t value) {
    const uint32_t u = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) put_byte(stream, u >> shift);
}

void write_int32_be(std::FILE* stream, int32_t value) {
    const uint32_t u = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) put_byte(stream, u >> shift);
}

// ---- Byte runs -----------------------------------------------------------------

// Only characters actually read are stored: the end-of-file marker is not
// data, and the count tells the caller how much of the buffer is real.
std::size_t read_bytes(std::FILE* stream, unsigned char* buffer, std::size_t n) {
    std::size_t count = 0;
    while (count < n) {
        // c stays an int until it has been compared with EOF; cut to a byte first, a data byte
        // 0xFF could not be told from the end of the stream.
        const int c = std::getc(stream);
        if (c == EOF) break;
        buffer[count++] = static_cast<unsigned char>(c);
    }
    return count;
}

std::size_t read_bytes_reversed(std::FILE* stream, unsigned char* buffer, std::size_t n) {
    const std::size_t count = read_bytes(stream, buffer, n);
    // Swaps within the count bytes read, not within n. When 3 of 4 bytes arrive, a b c becomes c b
    // a, the middle byte stays put, and buffer[3] is not touched.
    for (std::size_t i = 0; i < count / 2; i++) {
        const unsigned char t = buffer[i];
        buffer[i] = buffer[count - 1 - i];
        buffer[count - 1 - i] = t;
    }
    return count;
}

void write_bytes(std::FILE* stream, const unsigned char* buffer, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) put_byte(stream, buffer[i]);
}

void write_bytes_reversed(std::FILE* stream, const unsigned char* buffer, std::size_t n) {
    // i is one past the byte to write, because an unsigned index counting down to 0 could not end
    // the loop with a test for i >= 0. With n = 0 nothing is written.
    for (std::size_t i = n; i > 0; i--) put_byte(stream, buffer[i - 1]);
}

// ---- IEEE single ---------------------------------------------------------------

double float32_from_bytes(const unsigned char image[FLOAT32_IMAGE_BYTES]) {
    const uint32_t bits = word_be(image);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    double value;
    // A normal number is the 24-bit integer mantissa + 2^23 scaled by 2^(exponent - 150), where
    // 150 is the bias 127 plus 23 fraction bits. For 0x3F800000 the exponent is 127, so 2^23 *
    // 2^-23 = 1.0. Denormals lack the implied bit and share the fixed scale 2^-149.
    if ((bits & 0x7FFFFFFFu) == 0)
        value = 0.0;
    else if (exponent == 255)
        value = HUGE_VAL;  // NaN reads as infinity too
    else if (exponent == 0)
        value = std::ldexp(static_cast<double>(mantissa), -149);
    else
        value =
            std::ldexp(static_cast<double>(mantissa + 0x800000u), static_cast<int>(exponent) - 150);
    return (bits & 0x80000000u) != 0 ? -value : value;
}

void float32_to_bytes(double x, unsigned char image[FLOAT32_IMAGE_BYTES]) {
    uint32_t sign = 0;
    if (x < 0) {
        sign = 0x80000000u;
        x = -x;
    }
    uint32_t bits;
    if (x == 0) {
        bits = 0;  // -0.0 too
    } else {
        int e = 0;
        // For infinity and NaN frexp hands back its argument and leaves e unspecified, so e alone
        // can't detect them. The test !(m < 1) holds for both, as every ordered comparison with
        // NaN is false.
        const double m = std::frexp(x, &e);  // x = m 2^e, 0.5 <= m < 1
        // From e = 129 on the exponent field would be 255: infinity.
        if (e > 128 || !(m < 1)) {
            bits = sign | 0x7F800000u;
        } else if (e < -125) {
            // e = -125 is the smallest normal number, 2^-126. Below it, e = -126 gives shift 23,
            // so the mantissa stays under 2^23 and cannot spill into the exponent field.
            const int shift = e + 149;  // the denormal's mantissa is x 2^149
            // Values under 2^-149 lose all mantissa bits and leave only the sign.
            bits = shift < 0 ? sign : sign | floor_u32(std::ldexp(m, shift));
        } else {
            // frexp's m is half the usual 1.xxx form, hence 126 rather than the bias 127. For
            // -1.5, m = 0.75 and e = 1: the field is 127, 0.75 * 2^24 = 0xC00000 less the implied
            // bit is 0x400000, and the word is 0xBFC00000. Truncating keeps the mantissa from
            // carrying into the exponent.
            bits = sign | (static_cast<uint32_t>(e + 126) << 23) |
                   (floor_u32(std::ldexp(m, 24)) - 0x800000u);
        }
    }
    put_word_be(bits, image);
}

// ---- IEEE double ---------------------------------------------------------------

double float64_from_bytes(const unsigned char image[FLOAT64_IMAGE_BYTES]) {
    const uint32_t high = word_be(image);
    const uint32_t low = word_be(image + 4);
    const uint32_t exponent = (high >> 20) & 0x7FFu;
    // The 52-bit fraction is split into 20 bits here and 32 in low, each scaled by itself and then
    // added. 1048576 is the implied bit, 2^20; 1043 is the bias 1023 plus 20, and 1075 is 1023
    // plus 52. For a high word of 0x3FF80000 and low 0, (524288 + 1048576) * 2^-20 = 1.5.
    const double hi20 = static_cast<double>(high & 0xFFFFFu);
    double value;
    if ((high & 0x7FFFFFFFu) == 0 && low == 0)
        value = 0.0;
    else if (exponent == 2047)
        value = HUGE_VAL;
    else if (exponent == 0)
        value = std::ldexp(hi20, -1042) + std::ldexp(static_cast<double>(low), -1074);
    else
        value = std::ldexp(hi20 + 1048576.0, static_cast<int>(exponent) - 1043) +
                std::ldexp(static_cast<double>(low), static_cast<int>(exponent) - 1075);
    return (high & 0x80000000u) != 0 ? -value : value;
}

void float64_to_bytes(double x, unsigned char image[FLOAT64_IMAGE_BYTES]) {
    uint32_t sign = 0;
    if (x < 0) {
        sign = 0x80000000u;
        x = -x;
    }
    uint32_t high;
    uint32_t low;
    if (x == 0) {
        high = 0;
        low = 0;
    } else {
        int e = 0;
        const double m = std::frexp(x, &e);
        if (e > 1024 || !(m < 1)) {  // only infinity and NaN get here
            high = sign | 0x7FF00000u;
            low = 0;
        } else if (e < -1021) {
            const int shift = e + 1042;  // the high mantissa word is x 2^1042
            if (shift >= 0) {
                // The integer part of t is the high mantissa word; its fraction, scaled by 2^32,
                // is the low one.
                const double t = std::ldexp(m, shift);
                high = sign | floor_u32(t);
                low = floor_u32(std::ldexp(t - std::floor(t), 32));
            } else {
                high = sign;
                // The high mantissa word is zero here, and the low word is x 2^1074. The smallest
                // denormal, 2^-1074, has m = 0.5 and e = -1073, so shift + 32 = 1 and low = 1.
                low = shift + 32 < 0 ? 0 : floor_u32(std::ldexp(m, shift + 32));
            }
        } else {
            // t lies in [2^20, 2^21): 21 integer bits, the leading one implied and subtracted, and
            // 32 more in the fraction. For 1.5, t = 0x180000, the field is 1023 and the high word
            // is 0x3FF80000.
            const double t = std::ldexp(m, 21);
            high = sign | (static_cast<uint32_t>(e + 1022) << 20) | (floor_u32(t) - 0x100000u);
            low = floor_u32(std::ldexp(t - std::floor(t), 32));
        }
    }
    put_word_be(high, image);
    put_word_be(low, image + 4);
}

// ---- 80-bit extended -----------------------------------------------------------

double float80_from_bytes(const unsigned char image[FLOAT80_IMAGE_BYTES]) {
    // The top bit of image[0] is the sign, masked off here and applied at the end.
    const int exponent = static_cast<int>(((image[0] & 0x7Fu) << 8) | image[1]);
    const uint32_t hi = word_be(image + 2);
    const uint32_t lo = word_be(image + 6);
    double value;
    if (exponent == 0 && hi == 0 && lo == 0)
        value = 0.0;
    else if (exponent == 0x7FFF)
        value = HUGE_VAL;
    else  // the mantissa's leading bit is explicit: hi holds bits 63..32
        value = std::ldexp(static_cast<double>(hi), exponent - 16414) +
                std::ldexp(static_cast<double>(lo), exponent - 16446);
    return (image[0] & 0x80u) != 0 ? -value : value;
}

void float80_to_bytes(double x, unsigned char image[FLOAT80_IMAGE_BYTES]) {
    uint32_t sign = 0;
    if (x < 0) {
        sign = 0x8000u;
        x = -x;
    }
    uint32_t exponent_field = 0;
    uint32_t hi = 0;
    uint32_t lo = 0;
    if (x != 0) {
        int e = 0;
        double m = std::frexp(x, &e);
        if (e > 16384 || !(m < 1)) {
            exponent_field = sign | 0x7FFFu;
        } else {
            // The field is e + 16382, since m is half of a mantissa in [1, 2) and the bias is
            // 16383. For 44100, e = 16 gives 16398 = 0x400E, and m * 2^32 is 0xAC440000. The
            // leading bit is stored, so nothing is subtracted.
            e += 16382;
            if (e < 0) {  // denormal (not reachable from a double)
                m = std::ldexp(m, e);
                e = 0;
            }
            exponent_field = static_cast<uint32_t>(e) | sign;
            const double scaled = std::ldexp(m, 32);
            hi = floor_u32(scaled);
            // scaled - hi is the fraction left after the top 32 bits, and it becomes the low word.
            lo = floor_u32(std::ldexp(scaled - hi, 32));
        }
    }
    image[0] = static_cast<unsigned char>(exponent_field >> 8);
    image[1] = static_cast<unsigned char>(exponent_field & 0xFFu);
    put_word_be(hi, image + 2);
    put_word_be(lo, image + 6);
}

// ---- Floats on streams ---------------------------------------------------------

double read_float32_be(std::FILE* stream) {
    unsigned char image[FLOAT32_IMAGE_BYTES];
    read_image(stream, image, false);
    return float32_from_bytes(image);
}

double read_float32_le(std::FILE* stream) {
    unsigned char image[FLOAT32_IMAGE_BYTES];
    // The converters take big-endian images only, so little-endian input is turned round before
    // conversion and, in the _le writers, after it.
    read_image(stream, image, true);
    return float32_from_bytes(image);
}

double read_float64_be(std::FILE* stream) {
    unsigned char image[FLOAT64_IMAGE_BYTES];
    read_image(stream, image, false);
    return float64_from_bytes(image);
}

double read_float64_le(std::FILE* stream) {
    unsigned char image[FLOAT64_IMAGE_BYTES];
    read_image(stream, image, true);
    return float64_from_bytes(image);
}

double read_float80_be(std::FILE* stream) {
    unsigned char image[FLOAT80_IMAGE_BYTES];
    read_image(stream, image, false);
    return float80_from_bytes(image);
}

double read_float80_le(std::FILE* stream) {
    unsigned char image[FLOAT80_IMAGE_BYTES];
    read_image(stream, image, true);
    return float80_from_bytes(image);
}

void write_float32_be(std::FILE* stream, double x) {
    unsigned char image[FLOAT32_IMAGE_BYTES];
    float32_to_bytes(x, image);
    write_bytes(stream, image, FLOAT32_IMAGE_BYTES);
}

void write_float32_le(std::FILE* stream, double x) {
    unsigned char image[FLOAT32_IMAGE_BYTES];
    float32_to_bytes(x, image);
    write_bytes_reversed(stream, image, FLOAT32_IMAGE_BYTES);
}

void write_float64_be(std::FILE* stream, double x) {
    unsigned char image[FLOAT64_IMAGE_BYTES];
    float64_to_bytes(x, image);
    write_bytes(stream, image, FLOAT64_IMAGE_BYTES);
}

void write_float64_le(std::FILE* stream, double x) {
    unsigned char image[FLOAT64_IMAGE_BYTES];
    float64_to_bytes(x, image);
    write_bytes_reversed(stream, image, FLOAT64_IMAGE_BYTES);
}

void write_float80_be(std::FILE* stream, double x) {
    unsigned char image[FLOAT80_IMAGE_BYTES];
    float80_to_bytes(x, image);
    write_bytes(stream, image, FLOAT80_IMAGE_BYTES);
}

void write_float80_le(std::FILE* stream, double x) {
    unsigned char image[FLOAT80_IMAGE_BYTES];
    float80_to_bytes(x, image);
    // The image is reversed as a whole, so the two bytes of sign and exponent come last in the
    // stream.
    write_bytes_reversed(stream, image, FLOAT80_IMAGE_BYTES);
}

}  // namespace krel::audioio
