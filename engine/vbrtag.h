// The VBR information frame: reserved as zero bytes at the head of a
// variable-bitrate stream, accounted after every frame, rewritten in the
// finished file; plus a reader of such a frame and seeking with its table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/bitstream.h"

namespace krel {

// Bytes of an unpadded 64 kbit/s frame, by sampling_frequency_index.
extern const int VBR_FRAME_BYTES[3];
// Side-information bytes of a silent frame: [mpeg2][single channel].
extern const int VBR_SIDE_INFO_BYTES[2][2];

constexpr int VBR_HAS_FRAMES = 1;
constexpr int VBR_HAS_BYTES = 2;
constexpr int VBR_HAS_TOC = 4;
constexpr int VBR_HAS_QUALITY = 8;
constexpr int VBR_TOC_ENTRIES = 100;
constexpr int VBR_ENCODER_TEXT_BYTES = 20;
// The largest reserved frame (VBR_FRAME_BYTES at the third rate code).
constexpr int VBR_FRAME_BUFFER_BYTES = 288;

// The information frame of one stream: the reserved frame's geometry and
// the accounting table (the stream size after every frame). A fresh record
// starts a stream.
struct VbrTagState {
    int64_t* vbr_frame_sizes = nullptr;  // bytes, 64-bit for streams past 2^32 bits
    int32_t vbr_frames_recorded = 0;
    int32_t capacity = 0;
    bool table_incomplete = false;  // an entry could not be recorded
    int32_t vbr_tag_offset = 0;
    int32_t vbr_frame_size = 0;  // bytes of the reserved frame
};

struct VbrFrameInfo {
    int32_t mpeg1;
    int32_t sample_rate;
    int32_t flags;
    int32_t frame_count;
    int32_t byte_count;
    int32_t quality;
    unsigned char seek_table[VBR_TOC_ENTRIES];
};

// Writes the zero bytes of the information frame into bs. mpeg2 = 1 - version_id.
// Returns 0, or -1 (with its message) for a sampling_frequency_index above 2.
[[nodiscard]] int vbr_frame_reserve(VbrTagState* vbrtag, BitStream* bs, int mpeg2, int channel_mode,
                                    int sampling_frequency_index);

// Records the stream size in bytes after one more frame (64-bit: a stream of
// hours passes 2^32 bits, 512 MB); returns the entries recorded. When the table cannot grow the
// entry is lost and the later rewrite refuses to write a tag that would misdescribe the stream.
int vbr_frame_account(VbrTagState* vbrtag, int64_t bytes);

// The completed information frame of a finished stream, written to frame
// (vbrtag->vbr_frame_size bytes): its header takes the rate code and the
// mode byte from first_header, the first 4 bytes of the first audio frame;
// stream_bytes is the length of the whole stream (the information frame
// included, an appended tag not). The one producer of the frame, for the file
// rewrite and for the encoder object's clients. 0, or -1 when nothing was
// recorded or the accounting lost an entry (the frame would misdescribe the
// stream). The encoder text is "KREL" and version_text.
[[nodiscard]] int vbr_frame_build(const VbrTagState* vbrtag, unsigned char* frame,
                                  const unsigned char first_header[4], int64_t stream_bytes,
                                  int quality, int mpeg2, const char* version_text);

// Completes the reserved frame in the finished file with vbr_frame_build.
// 0, or -1 on failure. The file is closed on every path.
[[nodiscard]] int vbr_frame_rewrite(VbrTagState* vbrtag, const char* file_name, int quality,
                                    int mpeg2, const char* version_text);

// Readers of bytes that come from files: they never read past frame_bytes.
// A frame too short for its tag holds no tag.
int vbr_frame_detect(const unsigned char* frame, size_t frame_bytes);
int vbr_frame_parse(VbrFrameInfo* info, const unsigned char* frame, size_t frame_bytes);

// Byte offset of percent (0..100) of the playing time.
int32_t vbr_seek_offset(const unsigned char* seek_table, int32_t file_bytes, float percent);

void put_be32(unsigned char* dest, uint32_t value);
uint32_t get_be32(const unsigned char* src);

// Frees the accounting table and returns *vbrtag to a fresh record.
void vbrtag_release(VbrTagState* vbrtag);

}  // namespace krel
