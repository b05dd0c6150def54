/*
 * Reserves, fills in and reads back the tag frame at the head of an MP3 stream, which tells
 * players its length, seek points and gapless trim. vbr_frame_reserve fixes the frame's size and
 * offset and writes zeros in its place. While audio is encoded, VbrTagState gathers running byte
 * positions and a CRC of the delivered audio; delay, padding and gain are set after the reserve,
 * which clears them. vbr_frame_rewrite then has vbr_frame_build compose the real frame and writes
 * it over the zeros. The reading half, detection, parsing and seeking, works from bytes alone and
 * needs none of that state.
 */
#include "engine/vbrtag.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/frame_tables.h"
#include "engine/memory.h"

namespace krel {

// Bytes of an unpadded 64 kbit/s frame by sampling_frequency_index. One row serves both versions,
// as MPEG-2 halves both the slot factor and the rate: 144 * 64000 / 44100 and 72 * 64000 / 22050
// both give 208.
const int VBR_FRAME_BYTES[3] = {208, 192, 288};
// The first index is 0 for MPEG-1 and 1 for MPEG-2, the reverse of version_id; the second is 1 for
// a single channel.
const int VBR_SIDE_INFO_BYTES[2][2] = {{32, 17}, {17, 9}};

namespace {

// Reader sample rates by the header's sampling_frequency code (MPEG-1; halved for MPEG-2).
constexpr int32_t READER_SAMPLE_RATES[4] = {44100, 48000, 32000, 99999};
// Both tags head the same fields; the first marks a variable-bitrate stream, the second a constant
// one.
constexpr unsigned char TAG[4] = {'X', 'i', 'n', 'g'};
constexpr unsigned char CONSTANT_TAG[4] = {'I', 'n', 'f', 'o'};
constexpr int INFO_REVISION = 1;
constexpr int MPEG1_INDEX_64K = 5;  // bitrate_index of 64 kbit/s
constexpr int MPEG2_INDEX_64K = 8;
constexpr int EXT_FIELD_MAX_12 = 4095;  // the largest delay or padding the field holds

// The CRC-16 table of the reflected polynomial 0x8005 (0xA001 reflected).
struct Crc16Table {
    uint16_t entry[256];
    constexpr Crc16Table() : entry() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            // Eight shifts, one per bit of the index, lowest bit first. Index 1 becomes 0xA001
            // after the first shift and ends as 0xC0C1.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
            entry[i] = c;
        }
    }
};
// Built at compile time, so no call has to set it up first.
constexpr Crc16Table CRC16_TABLE{};

// Stereo mode code of the extension: 0 mono, 1 stereo, 2 dual, 3 joint.
int extension_stereo_mode(int channel_mode) {
    switch (channel_mode) {
        case 0:
            return 1;
        case 1:
            return 3;
        case 2:
            return 2;
        default:
            return 0;
    }
}

// Source rate class: 0 up to 32 kHz, 1 44.1 kHz (and the rates between 32
// and 48 kHz), 2 48 kHz, 3 above.
int extension_source_rate(int input_rate_hz) {
    if (input_rate_hz <= 32000) return 0;
    if (input_rate_hz == 48000) return 2;
    if (input_rate_hz > 48000) return 3;
    return 1;
}

// Saturates instead of wrapping: 320 kbit/s is stored as 255, not as 64.
unsigned char byte_at_most_255(int v) {
    return static_cast<unsigned char>(v > 255 ? 255 : v < 0 ? 0 : v);
}

// Clamps in 64 bits before narrowing, so a huge count cannot wrap into a plausible small one: 5000
// gives 4095, where masking to 12 bits would give 904.
int clamp_12(int64_t v) {
    return static_cast<int>(v < 0 ? 0 : v > EXT_FIELD_MAX_12 ? EXT_FIELD_MAX_12 : v);
}

// Bytes of an unpadded frame of bitrate_index: 144 (MPEG-1) or 72 (MPEG-2)
// x bitrate / rate.
int unpadded_frame_bytes(const EncoderConfig* c, int bitrate_index) {
    // The division drops the fraction, as a frame without a padding slot does: 128 kbit/s at 44.1
    // kHz gives 144 * 128000 / 44100 = 417 bytes.
    const int64_t slot_bytes = c->version_id == 1 ? 144 : 72;
    return static_cast<int>(slot_bytes * BITRATE_TABLE[c->version_id][bitrate_index] * 1000 /
                            c->output_rate_hz);
}

// Count and capacity go to 0 along with the pointer, so the next vbr_frame_account sees a full
// table and allocates afresh. The reserved frame's size and offset are kept.
void forget_table(VbrTagState* vbrtag) {
    alloc_free(vbrtag->vbr_frame_sizes);
    vbrtag->vbr_frame_sizes = nullptr;
    vbrtag->vbr_frames_recorded = 0;
    vbrtag->capacity = 0;
    vbrtag->table_incomplete = false;
}

// The frame's byte count is a 32-bit field: a stream of 4 GiB or more (some
// 30 hours at 320 kbit/s) reads as the largest count the field holds.
uint32_t byte_count_field(int64_t bytes) {
    return bytes < 0xFFFFFFFF ? static_cast<uint32_t>(bytes) : 0xFFFFFFFFu;
}

// Offset of the tag for a header: 4 + side-information bytes of its version and mode.
int tag_offset_for_header(const unsigned char* frame) {
    // Bit 3 of the second byte is set for MPEG-1; the top two bits of the fourth are 3 for a
    // single channel. An MPEG-1 stereo header thus gives 4 + 32 = 36. No room is counted for a CRC
    // word after the header.
    const int mpeg1 = (frame[1] >> 3) & 1;
    const int single = ((frame[3] >> 6) & 3) == 3;
    return 4 + VBR_SIDE_INFO_BYTES[mpeg1 ? 0 : 1][single ? 1 : 0];
}

}  // namespace

void put_be32(unsigned char* dest, uint32_t value) {
    dest[0] = static_cast<unsigned char>(value >> 24);
    dest[1] = static_cast<unsigned char>(value >> 16);
    dest[2] = static_cast<unsigned char>(value >> 8);
    dest[3] = static_cast<unsigned char>(value);
}

uint32_t get_be32(const unsigned char* src) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    return (static_cast<uint32_t>(src[0]) << 24) | (static_cast<uint32_t>(src[1]) << 16) |
           (static_cast<uint32_t>(src[2]) << 8) | static_cast<uint32_t>(src[3]);
}

// Call before any audio frame is written, since the tag frame must be the stream's first. Returns
// -1 with nothing written to bs when the sampling index is out of range or the frame cannot hold
// the fields.
int vbr_frame_reserve(VbrTagState* vbrtag, BitStream* bs, const EncoderConfig* c) {
    // The previous stream's table is not needed any more; free it rather than leak it.
    forget_table(vbrtag);
    vbrtag->music_crc = 0;
    vbrtag->encoder_delay = vbrtag->end_padding = 0;
    vbrtag->radio_gain = 0;
    const int mpeg2 = 1 - c->version_id;
    vbrtag->vbr_tag_offset = 4 + VBR_SIDE_INFO_BYTES[mpeg2 ? 1 : 0][c->channel_mode == 3 ? 1 : 0];
    if (c->sampling_frequency_index < 0 || c->sampling_frequency_index > 2) {
        std::fprintf(stderr, "illegal sampling frequency index\n");
        return -1;
    }
    const int need = vbrtag->vbr_tag_offset + INFO_FRAME_FIELDS_BYTES;
    vbrtag->constant_bitrate = c->vbr_enabled == 0;
    if (vbrtag->constant_bitrate) {
        // Players that take a constant-bitrate file's rate from its first
        // frame read the stream's own bitrate there, where the frame can hold
        // the fields.
        int index = c->bitrate_index;
        while (index < 14 && unpadded_frame_bytes(c, index) < need) ++index;
        // The index may be above the stream's own: 32 kbit/s at 44.1 kHz makes a frame of only 104
        // bytes, too short for the tag, so the loop climbs to the first bitrate that fits, or
        // stops at 14.
        vbrtag->header_bitrate_index = index;
        vbrtag->vbr_frame_size = unpadded_frame_bytes(c, index);
    } else {
        vbrtag->header_bitrate_index = mpeg2 ? MPEG2_INDEX_64K : MPEG1_INDEX_64K;
        vbrtag->vbr_frame_size = VBR_FRAME_BYTES[c->sampling_frequency_index];
    }
    // The upper bound matters too: vbr_frame_rewrite builds the frame in a local array of
    // VBR_FRAME_BUFFER_BYTES.
    if (vbrtag->vbr_frame_size < need || vbrtag->vbr_frame_size > VBR_FRAME_BUFFER_BYTES) {
        std::fprintf(stderr, "Xing VBR header problem...use -t\n");
        return -1;
    }
    vbrtag->method_byte = static_cast<unsigned char>(
        INFO_REVISION << 4 |
        (vbrtag->constant_bitrate ? INFO_METHOD_CONSTANT : INFO_METHOD_VARIABLE));
    // The lowpass as the configuration printout states it: the end of its band.
    const double lowpass_hz =
        c->lowpass_start > 0.0f ? static_cast<double>(c->lowpass_end) * c->output_rate_hz / 2 : 0.0;
    // In units of 100 Hz: an end at 0.8 of the band with 44.1 kHz output is 17640 Hz, stored as
    // 176. 0 stands for no lowpass.
    vbrtag->lowpass_byte = byte_at_most_255(static_cast<int>(std::lround(lowpass_hz / 100)));
    vbrtag->least_kbps_byte =
        byte_at_most_255(BITRATE_TABLE[c->version_id][vbrtag->constant_bitrate ? c->bitrate_index
                                                                               : c->vbr_min_index]);
    // The stereo mode sits from bit 2 up and the source class in bits 6 and 7: joint stereo from
    // 44.1 kHz is 3 << 2 | 1 << 6 = 0x4C.
    vbrtag->mode_byte = static_cast<unsigned char>(extension_stereo_mode(c->channel_mode) << 2 |
                                                   extension_source_rate(c->input_rate_hz) << 6);
    // Exactly vbr_frame_size bytes, because the rewrite looks for the first audio header at that
    // offset.
    for (int i = 0; i < vbrtag->vbr_frame_size; ++i) bitstream_write_bits(bs, 0, 8);
    return 0;
}

// `at` is the stream position of bytes[0]. Blocks must arrive in stream order and without gaps,
// since each CRC continues from the last.
void vbr_frame_note_delivered(VbrTagState* vbrtag, int64_t at, const unsigned char* bytes, int n) {
    if (vbrtag->vbr_frame_size <= 0 || n <= 0) return;
    // Bytes of the reserved frame stay out of the music CRC, as they are replaced later. With a
    // 208-byte frame, a block of 20 bytes at 200 skips 8 and counts 12.
    const int64_t skip = at < vbrtag->vbr_frame_size ? vbrtag->vbr_frame_size - at : 0;
    // A block wholly inside the reserved frame ends here; otherwise n - skip could go negative and
    // become a huge size_t.
    if (skip < n) {
        vbrtag->music_crc =
            info_frame_crc16(vbrtag->music_crc, bytes + skip, static_cast<size_t>(n - skip));
    }
}

void vbr_frame_set_gapless(VbrTagState* vbrtag, int64_t delay, int64_t padding) {
    vbrtag->encoder_delay = clamp_12(delay);
    vbrtag->end_padding = clamp_12(padding);
}

// Sign and magnitude, not two's complement: -6.5 dB is 65 tenths with the sign bit set, which
// gives 0x2E41. A gain of 0 dB gives 0x2C00, so it differs from the 0 of a gain never set.
uint16_t info_frame_gain_field(double gain_db) {
    constexpr int NAME_RADIO = 1;
    constexpr int ORIGINATOR_AUTOMATIC = 3;
    long tenths = std::lround(gain_db * 10);
    const int sign = tenths < 0 ? 1 : 0;
    if (tenths < 0) tenths = -tenths;
    if (tenths > 511) tenths = 511;  // 9 bits
    return static_cast<uint16_t>(NAME_RADIO << 13 | ORIGINATOR_AUTOMATIC << 10 | sign << 9 |
                                 static_cast<int>(tenths));
}

void vbr_frame_set_radio_gain(VbrTagState* vbrtag, double gain_db) {
    vbrtag->radio_gain = info_frame_gain_field(gain_db);
}

// Starts from 0 for a new sum; passing the last result back in continues it, so splitting the data
// into blocks does not change the outcome.
uint16_t info_frame_crc16(uint16_t crc, const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ CRC16_TABLE.entry[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

// `bytes` is the running stream position, not the size of one frame: vbr_frame_build divides it by
// the stream's length to make seek points. Returns the number of entries, unchanged when the entry
// could not be stored.
int vbr_frame_account(VbrTagState* vbrtag, int64_t bytes) {
    // A full table grows: to 100 entries, then by doubling.
    if (vbrtag->vbr_frames_recorded == vbrtag->capacity) {
        const size_t entries =
            vbrtag->capacity == 0 ? 100 : 2 * static_cast<size_t>(vbrtag->capacity);
        void* grown = nullptr;
        // Doubling stops at 2^30 entries, as the next step would not fit the 32-bit capacity;
        // grown then stays null and takes the failure path.
        if (vbrtag->capacity <= (1 << 29))
            grown = alloc_resize(vbrtag->vbr_frame_sizes, entries * sizeof(int64_t));
        if (grown == nullptr) {
            // The old table stays valid; this entry is lost, so no tag may be written.
            vbrtag->table_incomplete = true;
            return vbrtag->vbr_frames_recorded;
        }
        vbrtag->vbr_frame_sizes = static_cast<int64_t*>(grown);
        vbrtag->capacity = static_cast<int32_t>(entries);
    }
    vbrtag->vbr_frame_sizes[vbrtag->vbr_frames_recorded++] = bytes;
    return vbrtag->vbr_frames_recorded;
}

// Writes vbr_frame_size bytes to frame, which must have that much room, and leaves the state
// untouched. Returns -1 before writing anything when the table is empty or incomplete, or no
// stream length is known.
int vbr_frame_build(const VbrTagState* vbrtag, unsigned char* frame,
                    const unsigned char first_header[4], int64_t stream_bytes, int quality,
                    int mpeg2, const char* version_text) {
    if (vbrtag->vbr_frames_recorded == 0 || vbrtag->vbr_frame_sizes == nullptr ||
        vbrtag->table_incomplete || vbrtag->vbr_frame_size <= 0 || stream_bytes <= 0) {
        return -1;
    }
    std::memset(frame, 0, static_cast<size_t>(vbrtag->vbr_frame_size));
    frame[0] = 0xFF;
    // The two values differ in bit 3, the version bit tag_offset_for_header reads. Both declare a
    // frame without CRC, so the side information directly follows the header and the tag offset
    // holds.
    frame[1] = mpeg2 ? 0xF3 : 0xFB;
    // Only the sample-rate bits come from the audio header; its padding bit is dropped because the
    // reserved size is unpadded. With index 5, a byte of 0x94 becomes 0x54.
    frame[2] =
        static_cast<unsigned char>(vbrtag->header_bitrate_index << 4 | (first_header[2] & 0x0C));
    // The first audio frame's mode, extension, copyright, original, emphasis.
    frame[3] = first_header[3];

    unsigned char* p = frame + vbrtag->vbr_tag_offset;
    std::memcpy(p, vbrtag->constant_bitrate ? CONSTANT_TAG : TAG, 4);
    put_be32(p + 4, VBR_HAS_FRAMES | VBR_HAS_BYTES | VBR_HAS_TOC | VBR_HAS_QUALITY);
    put_be32(p + 8, static_cast<uint32_t>(vbrtag->vbr_frames_recorded));
    put_be32(p + 12, byte_count_field(stream_bytes));
    unsigned char* toc = p + 16;
    toc[0] = 0;
    for (int i = 1; i < VBR_TOC_ENTRIES; ++i) {
        // The table entry reached after i percent of the frames. Since i stays below 100, k stays
        // below the entry count. For i = 50 of 1000 frames k is 500; if that entry is half the
        // stream's bytes, the seek point is 128.
        const int k = static_cast<int>(std::floor(i * 0.01 * vbrtag->vbr_frames_recorded));
        float v = static_cast<float>(static_cast<double>(vbrtag->vbr_frame_sizes[k]) * 256.0 /
                                     static_cast<double>(stream_bytes));
        // An entry equal to the whole stream would give 256, which a byte cannot hold.
        if (v > 255.0f) v = 255.0f;
        toc[i] = static_cast<unsigned char>(static_cast<int>(v));
    }
    put_be32(p + 116, static_cast<uint32_t>(quality));
    char text[VBR_ENCODER_TEXT_BYTES + 16];
    std::snprintf(text, sizeof text, "KREL%s", version_text);
    // At most 9 characters, zero-padded (the frame was cleared).
    std::memcpy(p + 120, text, strnlen(text, VBR_ENCODER_TEXT_BYTES));

    // The extension players read for gapless playback; the peak (T + 131),
    // the second gain field and the flags bytes stay zero.
    p[INFO_EXT_METHOD] = vbrtag->method_byte;
    p[INFO_EXT_LOWPASS] = vbrtag->lowpass_byte;
    p[INFO_EXT_RADIO_GAIN] = static_cast<unsigned char>(vbrtag->radio_gain >> 8);
    p[INFO_EXT_RADIO_GAIN + 1] = static_cast<unsigned char>(vbrtag->radio_gain);
    p[INFO_EXT_LEAST_KBPS] = vbrtag->least_kbps_byte;
    // Two 12-bit values share three bytes, delay first: 1105 (0x451) and 1000 (0x3E8) become 45 13
    // E8. The clamp in vbr_frame_set_gapless keeps the padding out of the delay's low four bits.
    p[INFO_EXT_DELAY_PADDING] = static_cast<unsigned char>(vbrtag->encoder_delay >> 4);
    p[INFO_EXT_DELAY_PADDING + 1] =
        static_cast<unsigned char>((vbrtag->encoder_delay & 0xF) << 4 | vbrtag->end_padding >> 8);
    p[INFO_EXT_DELAY_PADDING + 2] = static_cast<unsigned char>(vbrtag->end_padding);
    p[INFO_EXT_MODE] = vbrtag->mode_byte;
    put_be32(p + INFO_EXT_MUSIC_LENGTH, byte_count_field(stream_bytes));
    p[INFO_EXT_MUSIC_CRC] = static_cast<unsigned char>(vbrtag->music_crc >> 8);
    p[INFO_EXT_MUSIC_CRC + 1] = static_cast<unsigned char>(vbrtag->music_crc);
    // This CRC comes last because it covers everything before it in the frame, the music CRC
    // included.
    const size_t covered = static_cast<size_t>(vbrtag->vbr_tag_offset + INFO_EXT_FRAME_CRC);
    const uint16_t frame_crc = info_frame_crc16(0, frame, covered);
    p[INFO_EXT_FRAME_CRC] = static_cast<unsigned char>(frame_crc >> 8);
    p[INFO_EXT_FRAME_CRC + 1] = static_cast<unsigned char>(frame_crc);
    return 0;
}

// The file must already hold the whole stream, starting with the reserved frame, because its
// length is taken as the stream's. On failure the table is kept, so the call can be repeated; on
// success it is freed, and a second call returns -1.
int vbr_frame_rewrite(VbrTagState* vbrtag, const char* file_name, int quality, int mpeg2,
                      const char* version_text) {
    if (vbrtag->vbr_frames_recorded == 0 || vbrtag->vbr_frame_sizes == nullptr ||
        vbrtag->table_incomplete || file_name == nullptr || vbrtag->vbr_frame_size <= 0) {
        return -1;
    }
    FILE* file = std::fopen(file_name, "rb+");
    if (file == nullptr) return -1;
    unsigned char frame[VBR_FRAME_BUFFER_BYTES] = {};

    int result = -1;
    long file_bytes = 0;
    unsigned char first_header[4];
    // The chain stops at the first failure, so nothing is written unless the length, the first
    // audio header and the built frame are all good. The seek back to 0 also is what C requires
    // between reading and writing one file.
    if (std::fseek(file, 0, SEEK_END) == 0 && (file_bytes = std::ftell(file)) > 0 &&
        std::fseek(file, vbrtag->vbr_frame_size, SEEK_SET) == 0 &&
        std::fread(first_header, 1, 4, file) == 4 &&
        vbr_frame_build(vbrtag, frame, first_header, file_bytes, quality, mpeg2, version_text) ==
            0 &&
        std::fseek(file, 0, SEEK_SET) == 0 &&
        std::fwrite(frame, 1, static_cast<size_t>(vbrtag->vbr_frame_size), file) ==
            static_cast<size_t>(vbrtag->vbr_frame_size)) {
        result = 0;
    }
    // Buffered bytes may reach the disk only on closing, so a failed close means the tag may not
    // have been written.
    if (std::fclose(file) != 0) result = -1;
    if (result == 0) forget_table(vbrtag);
    return result;
}

int vbr_frame_detect(const unsigned char* frame, size_t frame_bytes) {
    // The four header bytes are needed to work out where the tag would be.
    if (frame == nullptr || frame_bytes < 4) return 0;
    const size_t t = static_cast<size_t>(tag_offset_for_header(frame));
    if (frame_bytes < t + 4) return 0;
    return std::memcmp(frame + t, TAG, 4) == 0 || std::memcmp(frame + t, CONSTANT_TAG, 4) == 0 ? 1
                                                                                               : 0;
}

// Returns 1 with info filled, or 0 with flags 0 and the other members as they were. On success, a
// count or seek table whose flag is clear is left unset too; a missing quality reads as -1.
int vbr_frame_parse(VbrFrameInfo* info, const unsigned char* frame, size_t frame_bytes) {
    info->flags = 0;
    if (!vbr_frame_detect(frame, frame_bytes)) return 0;
    const size_t t = static_cast<size_t>(tag_offset_for_header(frame));
    if (frame_bytes < t + 8) return 0;
    const int mpeg1 = (frame[1] >> 3) & 1;
    const int code = (frame[2] >> 2) & 3;
    const int32_t flags = static_cast<int32_t>(get_be32(frame + t + 4));
    // Every present field must lie inside the bytes given; otherwise there is no usable tag.
    size_t need = t + 8;
    if (flags & VBR_HAS_FRAMES) need += 4;
    if (flags & VBR_HAS_BYTES) need += 4;
    if (flags & VBR_HAS_TOC) need += VBR_TOC_ENTRIES;
    if (flags & VBR_HAS_QUALITY) need += 4;
    if (frame_bytes < need) return 0;

    info->mpeg1 = mpeg1;
    // Code 3 is reserved in the header and gives the marker 99999. For MPEG-2 the rate is halved:
    // 44100 becomes 22050.
    info->sample_rate = READER_SAMPLE_RATES[code];
    if (!mpeg1) info->sample_rate >>= 1;
    info->flags = flags;
    // Absent fields take no space, so each position depends on the flags before it. With all four
    // present they lie 8, 12, 16 and 116 bytes after the tag, where vbr_frame_build puts them.
    size_t pos = t + 8;
    if (flags & VBR_HAS_FRAMES) {
        info->frame_count = static_cast<int32_t>(get_be32(frame + pos));
        pos += 4;
    }
    if (flags & VBR_HAS_BYTES) {
        info->byte_count = static_cast<int32_t>(get_be32(frame + pos));
        pos += 4;
    }
    if (flags & VBR_HAS_TOC) {
        std::memcpy(info->seek_table, frame + pos, VBR_TOC_ENTRIES);
        pos += VBR_TOC_ENTRIES;
    }
    info->quality = -1;
    if (flags & VBR_HAS_QUALITY) info->quality = static_cast<int32_t>(get_be32(frame + pos));
    return 1;
}

// Interpolates between neighbouring seek points, each a 256th of the file. At 25.5 percent with
// entries 60 and 64, the point is 62, and in a file of 1000000 bytes that is offset 242187.
int32_t vbr_seek_offset(const unsigned char* seek_table, int32_t file_bytes, float percent) {
    if (!(percent >= 0.0f)) percent = 0.0f;  // also catches NaN
    if (percent > 100.0f) percent = 100.0f;
    int a = static_cast<int>(percent);
    // 100 percent uses the last interval with full weight; its upper end is 256, so the result is
    // the end of the file.
    if (a > 99) a = 99;
    const float fa = seek_table[a];
    const float fb = a < 99 ? static_cast<float>(seek_table[a + 1]) : 256.0f;
    const float fx = fa + (fb - fa) * (percent - static_cast<float>(a));
    const float offset = (1.0f / 256.0f) * fx * static_cast<float>(file_bytes);
    // Above 2^24 bytes the single-precision size can round up past the end of
    // the file (to 2^31 for the largest sizes, which no int32 holds).
    if (file_bytes > 0 && static_cast<double>(offset) >= static_cast<double>(file_bytes))
        return file_bytes;
    return static_cast<int32_t>(offset);
}

void vbrtag_release(VbrTagState* vbrtag) {
    // The table is freed first, since the reset below overwrites the only pointer to it held here.
    forget_table(vbrtag);
    *vbrtag = VbrTagState{};
}

}  // namespace krel
