// Portable reading and writing of binary sound-file headers: integers in
// either byte order, raw byte runs, and IEEE single, double and 80-bit
// extended numbers converted to and from the host's double by arithmetic
// alone, so neither the host's byte order nor its float format matters.
//
// The integer readers do not report the end of the stream: a byte past the
// end reads as 0xFF (the end-of-file character cut to a byte), so callers
// check feof()/ferror() after a header. The writers report nothing either;
// check ferror(). This unit has no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace krel::audioio {

constexpr int FLOAT32_IMAGE_BYTES = 4;
constexpr int FLOAT64_IMAGE_BYTES = 8;
constexpr int FLOAT80_IMAGE_BYTES = 10;

// ---- Integers --------------------------------------------------------------

int read_int8(std::FILE* stream);          // sign from bit 7
int read_int16_le(std::FILE* stream);      // low byte first, sign from bit 15
int read_int16_be(std::FILE* stream);      // high byte first, sign from bit 15
int read_int24_be(std::FILE* stream);      // high byte first, sign from bit 23
int32_t read_int32_le(std::FILE* stream);  // two 16-bit reads, low half first
int32_t read_int32_be(std::FILE* stream);  // high byte first

// Only the low 8, 16 or 32 bits of value are written.
void write_int8(std::FILE* stream, int value);
void write_int16_le(std::FILE* stream, int value);
void write_int16_be(std::FILE* stream, int value);
void write_int32_le(std::FILE* stream, int32_t value);
void write_int32_be(std::FILE* stream, int32_t value);

// ---- Byte runs -------------------------------------------------------------

// Reads up to n bytes into buffer and returns how many were read. Stops at
// the end of the stream or a read error; the bytes after the last one read
// are left untouched.
[[nodiscard]] std::size_t read_bytes(std::FILE* stream, unsigned char* buffer, std::size_t n);
// As read_bytes, then reverses the bytes that were read.
[[nodiscard]] std::size_t read_bytes_reversed(std::FILE* stream, unsigned char* buffer,
                                              std::size_t n);
void write_bytes(std::FILE* stream, const unsigned char* buffer, std::size_t n);
// Writes the last byte first.
void write_bytes_reversed(std::FILE* stream, const unsigned char* buffer, std::size_t n);

// ---- IEEE floats: big-endian byte images -----------------------------------
//
// Readers: an image whose exponent is all ones (infinity or NaN) reads as
// infinity; the sign is applied last, so it may read as -infinity, and a
// negative-zero image reads as -0.0. Writers: zero (of either sign) is the
// all-zero image; a NaN or a value too large for the format is infinity with
// the value's sign; a value too small for a normal number is a denormal, and
// the mantissa is truncated, never rounded.

[[nodiscard]] double float32_from_bytes(const unsigned char image[FLOAT32_IMAGE_BYTES]);
void float32_to_bytes(double x, unsigned char image[FLOAT32_IMAGE_BYTES]);
[[nodiscard]] double float64_from_bytes(const unsigned char image[FLOAT64_IMAGE_BYTES]);
void float64_to_bytes(double x, unsigned char image[FLOAT64_IMAGE_BYTES]);
// The 80-bit form (15-bit exponent, explicit leading mantissa bit) that
// sound-file headers use for sample rates: 44100.0 is 40 0E AC 44 00 .. 00.
[[nodiscard]] double float80_from_bytes(const unsigned char image[FLOAT80_IMAGE_BYTES]);
void float80_to_bytes(double x, unsigned char image[FLOAT80_IMAGE_BYTES]);

// ---- IEEE floats on streams ------------------------------------------------
//
// _be reads or writes the image in order, _le reversed. When the stream ends
// inside an image the missing bytes count as zero; check feof().

double read_float32_be(std::FILE* stream);
double read_float32_le(std::FILE* stream);
double read_float64_be(std::FILE* stream);
double read_float64_le(std::FILE* stream);
double read_float80_be(std::FILE* stream);
double read_float80_le(std::FILE* stream);

void write_float32_be(std::FILE* stream, double x);
void write_float32_le(std::FILE* stream, double x);
void write_float64_be(std::FILE* stream, double x);
void write_float64_le(std::FILE* stream, double x);
void write_float80_be(std::FILE* stream, double x);
void write_float80_le(std::FILE* stream, double x);

}  // namespace krel::audioio
