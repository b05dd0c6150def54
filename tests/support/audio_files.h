// Audio files made in code for the input readers' tests: WAV, AIFF/AIFC,
// FLAC (encoded with libFLAC) and raw PCM, from one set of samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krel::test {

// A test signal: a different tone in each channel, so that a swap, a byte
// slip or a wrong byte order shows in the decoded audio.
struct Pcm {
    int channels, rate;
    std::vector<int16_t> left, right;
    size_t size() const { return left.size(); }
};

Pcm make_pcm(int channels, int rate, double seconds);

// Interleaved samples as the writers take them: integers of `bits` bits, or
// float values (full scale 1.0).
struct Samples {
    int channels = 2, rate = 44100;
    int bits = 16;
    bool is_float = false;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    size_t frames() const {
        return (is_float ? floats.size() : ints.size()) / static_cast<size_t>(channels);
    }
};

// The 16-bit signal widened to bits (the low bytes zero), or as floats v/32768:
// both convert back exactly.
Samples widen(const Pcm& p, int bits, bool is_float = false);

// Interleaved 16-bit little-endian bytes.
std::string interleaved16(const Pcm& p);

constexpr uint32_t DATA_SIZE_EXACT = 1;  // any other value is written as the data size

struct WavLayout {
    bool extensible = false;
    bool odd_chunk = false;  // an unknown chunk of odd size before the format chunk
    uint32_t data_size = DATA_SIZE_EXACT;
    unsigned format_tag = 0;  // 0: from the samples (1 PCM, 3 float)
    size_t drop_tail = 0;     // bytes of sample data cut from the end of the file
    std::string after_data;   // a chunk after the data chunk
};
std::string make_wav(const Samples& s, const WavLayout& form = {});
std::string make_wav(const Pcm& p, const WavLayout& form = {});

struct AiffLayout {
    std::string compression;   // "" for AIFF, else AIFC with this type
    bool sound_first = false;  // the SSND chunk before COMM
};
std::string make_aiff(const Samples& s, const AiffLayout& form = {});

std::string make_raw(const Samples& s, bool big_endian, bool is_signed = true);

// A FLAC stream of integer samples (16 or 24 bits) with Vorbis comments
// "NAME=value".
std::string make_flac(const Samples& s, const std::vector<std::string>& comments = {});

}  // namespace krel::test
