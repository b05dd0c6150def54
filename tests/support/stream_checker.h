// An independent parser of Layer III streams, written from the bitstream
// syntax: headers, CRC-16, side information, the main-data back-pointer,
// scalefactors and Huffman data decoded back with the code tables read from
// the reference listings (tests/support/reference.h: a test using the
// checker requires them). It names the first bad frame and field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krel::test {

struct CheckedGranule {
    int part2_3_length, big_values, global_gain, scalefac_compress;
    int window_switching_flag, block_type, mixed_block_flag;
    int table_select[3], subblock_gain[3];
    int region0_count, region1_count;
    int preflag, scalefac_scale, count1table_select;
    int slen[4];            // scalefactor lengths used (MPEG-1: slen1, slen2)
    int scalefac_l[22];     // long-band scalefactors (after scfsi sharing)
    int scalefac_s[13][3];  // short-band scalefactors
    int part2_bits;         // bits the scalefactors took
    int count1_quads;       // quadruples decoded in the count1 region
    int values[576];        // signed quantized values, in transmission order
};

struct CheckedFrame {
    size_t offset;  // of the header in the stream
    int version_id, layer, protection_bit, bitrate_index, sampling_frequency, padding_bit;
    int private_bit, mode, mode_extension, copyright, original, emphasis;
    int bitrate_kbps, sample_rate, frame_bytes, side_info_bytes;
    bool info_frame;  // carries the VBR information tag: not audio
    int crc;          // transmitted CRC-16, -1 without protection
    int main_data_begin, private_bits;
    int scfsi[2][4];
    int granules, channels;
    CheckedGranule gr[2][2];
};

struct CheckOptions {
    size_t leading_zero_bytes = 0;  // zero bytes before the first header (a reserved frame)
    int expect_version_id = -1;
    int expect_sampling_frequency = -1;
    int expect_mode = -1;
    int expect_protection_bit = -1;                      // 0: every frame carries a CRC
    int expect_bitrate_index = -1;                       // constant bitrate
    int min_bitrate_index = -1, max_bitrate_index = -1;  // variable bitrate bounds
    bool allow_trailing_id3 = false;
    // Ancillary data (the bits after a frame's granules and before the next
    // frame's main data, and after the last frame's) must be zero unless this
    // is set: the encoder fills it only with zero stuffing.
    bool allow_ancillary_data = false;
};

struct StreamCheck {
    bool ok = true;
    int bad_frame = -1;   // index into frames (or the frame being parsed)
    std::string field;    // the first bad field
    std::string message;  // what is wrong with it
    std::vector<CheckedFrame> frames;
    int audio_frames() const;
    std::string describe() const;
};

StreamCheck check_stream(const unsigned char* data, size_t size, const CheckOptions& options = {});
inline StreamCheck check_stream(const std::vector<unsigned char>& bytes,
                                const CheckOptions& options = {}) {
    return check_stream(bytes.data(), bytes.size(), options);
}

// The checks of check_stream over a stream handed over in pieces of any
// size, for streams too long to hold: only the main data that later
// back-pointers can reach is kept, and the frames only when asked to.
class StreamWalk {
  public:
    explicit StreamWalk(const CheckOptions& options = {}, bool keep_frames = true);
    // Called with every frame once it has passed (offset: in the whole stream).
    void on_frame(std::function<void(const CheckedFrame&)> f) { on_frame_ = std::move(f); }
    void feed(const unsigned char* data, size_t size);
    // The verdict once the stream has ended.
    StreamCheck finish();
    long audio_frames() const { return audio_frames_; }

  private:
    size_t walk(const unsigned char* data, size_t size, bool last);
    void frame(const unsigned char* p, CheckedFrame* f);
    void keep(const CheckedFrame& f);

    CheckOptions options_;
    bool keep_frames_;
    std::function<void(const CheckedFrame&)> on_frame_;
    StreamCheck result_;
    std::vector<unsigned char> pending_;  // the start of a frame not yet whole
    int64_t offset_ = 0;                  // stream offset of the next byte walked
    bool leading_done_ = false;
    int index_ = 0;
    long audio_frames_ = 0;
    int first_version_ = 0, first_sampling_frequency_ = 0, first_mode_ = 0;
    std::vector<unsigned char> main_data_;  // main data of earlier frames still reachable
    size_t granules_end_ = 0;  // bit in main_data_ where the last audio frame's granules end
    int last_audio_ = -1;
};

// CRC-16 of the protected bits (polynomial 0x8005, start 0xFFFF).
unsigned crc16_update(unsigned crc, unsigned value, int bits);

}  // namespace krel::test
