// The information frame: reserved as zero bytes at the head of a
// variable-bitrate stream (or, when asked, of a constant-bitrate one),
// accounted after every frame, completed for the finished stream with the
// customary extension that gapless players read (encoder delay and end
// padding, lengths, CRCs); plus a reader of such a frame and seeking with
// its table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/bitstream.h"
#include "engine/records.h"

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
constexpr int VBR_ENCODER_TEXT_BYTES = 9;  // the extension follows at T + 129
// Bytes from the tag to the end of the extension (its CRC at T + 154).
constexpr int INFO_FRAME_FIELDS_BYTES = 156;
// The largest reserved frame: a constant-bitrate stream's frame at its own
// bitrate, MPEG-1 320 kbit/s at 32 kHz (1440 bytes).
constexpr int VBR_FRAME_BUFFER_BYTES = 1440;

// Offsets from the tag (T) of the extension's fields.
constexpr int INFO_EXT_METHOD = 129;   // revision (high nibble), rate-control method
constexpr int INFO_EXT_LOWPASS = 130;  // hundreds of Hz
constexpr int INFO_EXT_RADIO_GAIN = 135;
constexpr int INFO_EXT_LEAST_KBPS = 140;
constexpr int INFO_EXT_DELAY_PADDING = 141;  // two 12-bit numbers, delay first
constexpr int INFO_EXT_MODE = 144;           // stereo mode bits 2..4, source rate bits 6..7
constexpr int INFO_EXT_MUSIC_LENGTH = 148;
constexpr int INFO_EXT_MUSIC_CRC = 152;
constexpr int INFO_EXT_FRAME_CRC = 154;
constexpr int INFO_METHOD_CONSTANT = 1;
constexpr int INFO_METHOD_VARIABLE = 3;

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
    // The stream's description for the frame, set when it is reserved.
    bool constant_bitrate = false;  // tag "Info" in place of "Xing"
    int32_t header_bitrate_index = 0;
    unsigned char method_byte = 0;
    unsigned char lowpass_byte = 0;
    unsigned char least_kbps_byte = 0;
    unsigned char mode_byte = 0;
    // Set at the end of the stream (vbr_frame_set_gapless) and by a client
    // that measured the loudness (vbr_frame_set_radio_gain).
    int32_t encoder_delay = 0;
    int32_t end_padding = 0;
    uint16_t radio_gain = 0;
    uint16_t music_crc = 0;  // of the bytes after the reserved frame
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

// Writes the zero bytes of the information frame of the resolved stream
// config into bs: a 64 kbit/s frame for VBR, a frame at the stream's own
// bitrate for CBR (or the smallest bitrate whose frame holds the fields).
// Keeps what the frame says of the stream. Returns 0, or -1 (with its
// message) for a sampling_frequency_index above 2.
[[nodiscard]] int vbr_frame_reserve(VbrTagState* vbrtag, BitStream* bs,
                                    const EncoderConfig* config);

// n bytes of the stream delivered to the client, the first of them at byte
// `at` of the stream, in order: the CRC of the audio bytes takes those after
// the reserved frame. Nothing for a stream that reserved no frame.
void vbr_frame_note_delivered(VbrTagState* vbrtag, int64_t at, const unsigned char* bytes, int n);

// The stream's encoder delay and end padding (samples at the output rate),
// once it is flushed.
void vbr_frame_set_gapless(VbrTagState* vbrtag, int64_t delay, int64_t padding);

// The track gain in dB for the frame's first gain field (radio, set
// automatically), in steps of 0.1 dB, limited to +-51.1 dB.
void vbr_frame_set_radio_gain(VbrTagState* vbrtag, double gain_db);

// The 16-bit gain field: name code 1 (radio) in bits 13..15, originator 3
// (set automatically) in bits 10..12, sign in bit 9, |gain| x 10 in bits 0..8.
uint16_t info_frame_gain_field(double gain_db);

// CRC-16 with the polynomial 0x8005 taken least-significant bit first, as
// the extension's two CRCs are (start from 0); crc is the running value.
uint16_t info_frame_crc16(uint16_t crc, const unsigned char* bytes, size_t n);

// Records the stream size in bytes after one more frame (64-bit: a stream of
// hours passes 2^32 bits, 512 MB); returns the entries recorded. When the table cannot grow the
// entry is lost and the later rewrite refuses to write a tag that would misdescribe the stream.
int vbr_frame_account(VbrTagState* vbrtag, int64_t bytes);

// The completed information frame of a finished stream, written to frame
// (vbrtag->vbr_frame_size bytes): its header takes the rate code and the
// mode byte from first_header, the first 4 bytes of the first audio frame;
// stream_bytes is the length of the whole stream (the information frame
// included, an appended tag not). The CRC of the audio bytes is the one
// vbr_frame_note_delivered kept. The one producer of the frame, for the
// file rewrite and for the encoder object's clients. 0, or -1 when nothing
// was recorded or the accounting lost an entry (the frame would misdescribe
// the stream). The encoder text is "KREL" and version_text, cut to 9 bytes.
[[nodiscard]] int vbr_frame_build(const VbrTagState* vbrtag, unsigned char* frame,
                                  const unsigned char first_header[4], int64_t stream_bytes,
                                  int quality, int mpeg2, const char* version_text);

// Completes the reserved frame in the finished file with vbr_frame_build:
// the whole file is the stream (no tag yet). 0, or -1 on failure. The file is closed on
// every path.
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
