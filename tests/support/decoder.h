// Decoding our streams with an independent decoder (libmpg123).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krel::test {

struct DecodedFrameInfo {
    int version;  // 0 MPEG-1, 1 MPEG-2
    int layer, rate, mode, mode_ext, framesize, bitrate, emphasis;
    bool crc, copyright, original, vbr_stream;
};

struct Decoded {
    bool ok = false;    // decoded to the end with no error
    std::string error;  // the decoder's message otherwise
    int rate = 0, channels = 0;
    long frames = 0;                        // audio frames decoded
    std::vector<int16_t> pcm;               // interleaved
    std::vector<DecodedFrameInfo> info;     // one per decoded frame
    long enc_delay = -1, enc_padding = -1;  // as read from the information frame (-1: none)
    size_t samples_per_channel() const {
        return channels ? pcm.size() / static_cast<size_t>(channels) : 0;
    }
    std::vector<int16_t> channel(int c) const;
};

// Decodes the whole stream after its first skip_leading bytes, with
// resynchronisation off: junk between frames is a decoder error.
Decoded decode_mpg123(const std::vector<unsigned char>& mp3, size_t skip_leading = 0);

// The same in libmpg123's gapless mode, as players decode: the encoder delay
// and end padding the information frame states are trimmed.
Decoded decode_mpg123_gapless(const std::vector<unsigned char>& mp3);

}  // namespace krel::test

namespace krel::test {

// The same with libmad, a second, independent decoder. Any decoding error
// after the first frame (lost sync, bad CRC, a bad main-data pointer, bad
// Huffman data) makes ok false; bytes before the first frame are skipped.
Decoded decode_libmad(const std::vector<unsigned char>& mp3);

}  // namespace krel::test
