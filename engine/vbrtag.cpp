#include "engine/vbrtag.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/memory.h"

namespace krel {

const int VBR_FRAME_BYTES[3] = {208, 192, 288};
const int VBR_SIDE_INFO_BYTES[2][2] = {{32, 17}, {17, 9}};

namespace {

// Reader sample rates by the header's sampling_frequency code (MPEG-1; halved for MPEG-2).
constexpr int32_t READER_SAMPLE_RATES[4] = {44100, 48000, 32000, 99999};
constexpr unsigned char TAG[4] = {'X', 'i', 'n', 'g'};
constexpr int TAG_FIELDS_BYTES = 140;  // tag, flags, frames, bytes, table, quality, text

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
    return (static_cast<uint32_t>(src[0]) << 24) | (static_cast<uint32_t>(src[1]) << 16) |
           (static_cast<uint32_t>(src[2]) << 8) | static_cast<uint32_t>(src[3]);
}

int vbr_frame_reserve(VbrTagState* vbrtag, BitStream* bs, int mpeg2, int channel_mode,
                      int sampling_frequency_index) {
    // The previous stream's table is not needed any more; free it rather than leak it.
    forget_table(vbrtag);
    vbrtag->vbr_tag_offset = 4 + VBR_SIDE_INFO_BYTES[mpeg2 ? 1 : 0][channel_mode == 3 ? 1 : 0];
    if (sampling_frequency_index < 0 || sampling_frequency_index > 2) {
        std::fprintf(stderr, "illegal sampling frequency index\n");
        return -1;
    }
    vbrtag->vbr_frame_size = VBR_FRAME_BYTES[sampling_frequency_index];
    if (vbrtag->vbr_frame_size < vbrtag->vbr_tag_offset + TAG_FIELDS_BYTES) {
        std::fprintf(stderr, "Xing VBR header problem...use -t\n");
        return -1;
    }
    for (int i = 0; i < vbrtag->vbr_frame_size; ++i) bitstream_write_bits(bs, 0, 8);
    return 0;
}

int vbr_frame_account(VbrTagState* vbrtag, int64_t bytes) {
    // A full table grows: to 100 entries, then by doubling.
    if (vbrtag->vbr_frames_recorded == vbrtag->capacity) {
        const size_t entries =
            vbrtag->capacity == 0 ? 100 : 2 * static_cast<size_t>(vbrtag->capacity);
        void* grown = nullptr;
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

int vbr_frame_build(const VbrTagState* vbrtag, unsigned char* frame,
                    const unsigned char first_header[4], int64_t stream_bytes, int quality,
                    int mpeg2, const char* version_text) {
    if (vbrtag->vbr_frames_recorded == 0 || vbrtag->vbr_frame_sizes == nullptr ||
        vbrtag->table_incomplete || vbrtag->vbr_frame_size <= 0 || stream_bytes <= 0) {
        return -1;
    }
    std::memset(frame, 0, static_cast<size_t>(vbrtag->vbr_frame_size));
    frame[0] = 0xFF;
    frame[1] = mpeg2 ? 0xF3 : 0xFB;
    frame[2] = static_cast<unsigned char>((mpeg2 ? 0x80 : 0x50) | (first_header[2] & 0x0C));
    // The first audio frame's mode, extension, copyright, original, emphasis.
    frame[3] = first_header[3];

    unsigned char* p = frame + vbrtag->vbr_tag_offset;
    std::memcpy(p, TAG, 4);
    put_be32(p + 4, VBR_HAS_FRAMES | VBR_HAS_BYTES | VBR_HAS_TOC | VBR_HAS_QUALITY);
    put_be32(p + 8, static_cast<uint32_t>(vbrtag->vbr_frames_recorded));
    put_be32(p + 12, byte_count_field(stream_bytes));
    unsigned char* toc = p + 16;
    toc[0] = 0;
    for (int i = 1; i < VBR_TOC_ENTRIES; ++i) {
        const int k = static_cast<int>(std::floor(i * 0.01 * vbrtag->vbr_frames_recorded));
        float v = static_cast<float>(static_cast<double>(vbrtag->vbr_frame_sizes[k]) * 256.0 /
                                     static_cast<double>(stream_bytes));
        if (v > 255.0f) v = 255.0f;
        toc[i] = static_cast<unsigned char>(static_cast<int>(v));
    }
    put_be32(p + 116, static_cast<uint32_t>(quality));
    char text[VBR_ENCODER_TEXT_BYTES + 16];
    std::snprintf(text, sizeof text, "KREL%s", version_text);
    // At most 20 characters, zero-padded (the frame was cleared).
    std::memcpy(p + 120, text, strnlen(text, VBR_ENCODER_TEXT_BYTES));
    return 0;
}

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
    if (std::fclose(file) != 0) result = -1;
    if (result == 0) forget_table(vbrtag);
    return result;
}

int vbr_frame_detect(const unsigned char* frame, size_t frame_bytes) {
    if (frame == nullptr || frame_bytes < 4) return 0;
    const size_t t = static_cast<size_t>(tag_offset_for_header(frame));
    if (frame_bytes < t + 4) return 0;
    return std::memcmp(frame + t, TAG, 4) == 0 ? 1 : 0;
}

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
    info->sample_rate = READER_SAMPLE_RATES[code];
    if (!mpeg1) info->sample_rate >>= 1;
    info->flags = flags;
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

int32_t vbr_seek_offset(const unsigned char* seek_table, int32_t file_bytes, float percent) {
    if (!(percent >= 0.0f)) percent = 0.0f;  // also catches NaN
    if (percent > 100.0f) percent = 100.0f;
    int a = static_cast<int>(percent);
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
    forget_table(vbrtag);
    *vbrtag = VbrTagState{};
}

}  // namespace krel
