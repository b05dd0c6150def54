// Layer III frame encoder: turns a frame's side information, scalefactors and
// quantized spectra into header, CRC, side-information and main-data bit
// fields, kept in parts, and hands the frame to the frame assembly.
#pragma once

#include <cstdint>

#include "engine/frame_assembly.h"

namespace krel {

struct BitStream;
struct EncoderConfig;
struct FrameRecord;
struct GranuleInfo;
struct ScaleFactors;
struct ScalefactorBandRow;
struct SideInfo;

constexpr uint32_t FRAME_SYNC = 0xFFF;
constexpr uint32_t CRC16_PRESET = 0xFFFF;
constexpr uint32_t CRC16_POLYNOMIAL = 0x8005;  // x^16 + x^15 + x^2 + 1

// Initial capacities of the part buffers, in elements; they grow when needed.
constexpr int HEADER_PART_CAPACITY = 14;
constexpr int FRAME_SIDE_PART_CAPACITY = 12;
constexpr int CHANNEL_SIDE_PART_CAPACITY = 8;
constexpr int GRANULE_SIDE_PART_CAPACITY = 32;
constexpr int SCALEFACTOR_PART_CAPACITY = 64;
constexpr int HUFFMAN_PART_CAPACITY = 576;
constexpr int EXTRA_SPECTRUM_PART_CAPACITY = 4;
constexpr int ANCILLARY_PART_CAPACITY = 8;

// The frame encoder's state of one stream: its part buffers (created by
// frame_encoder_begin when the stream is prepared, kept for the stream), the frame handed to the
// assembly and the CRC register. A fresh record starts a stream.
struct FrameEncoderState {
    bool parts_created;
    FrameParts frame_data;
    FrameOutcome frame_results;
    PartBuffer* header_buffer;
    PartBuffer* frame_side_buffer;
    PartBuffer* channel_side_buffers[MAX_CHANNELS];
    PartBuffer* granule_side_buffers[MAX_GRANULES][MAX_CHANNELS];
    PartBuffer* scalefactor_buffers[MAX_GRANULES][MAX_CHANNELS];
    PartBuffer* huffman_buffers[MAX_GRANULES][MAX_CHANNELS];
    PartBuffer* extra_spectrum_buffers[MAX_GRANULES][MAX_CHANNELS];
    PartBuffer* ancillary_buffer;
    uint32_t frame_crc;  // CRC-16 register (low 16 bits) as last computed
};

// Creates the part buffers of a new stream. When memory cannot be had the
// call fails (Status::out_of_memory); what was created is freed by
// frame_encoder_release.
void frame_encoder_begin(FrameEncoderState* encoder);

// Frees the part buffers and returns *encoder to a fresh record.
void frame_encoder_release(FrameEncoderState* encoder);

// Encodes one frame. Reads from config: version_id, crc_protected,
// sampling_frequency_index, channel_mode, granules_per_frame,
// coded_channels; from frame:
// bitrate_index, padding_bit, mode_extension. `frame_bits` is the whole frame's
// length (header, side information, main-data space, padding). The long and
// short band boundaries are the stream's. The frame assembly writes into bs.
// On return side->main_data_begin holds the value for the next frame.
void encode_frame_bits(FrameEncoderState* encoder, FrameAssemblyState* assembly,
                       const EncoderConfig* config, const FrameRecord* frame, int frame_bits,
                       const int32_t quantized[2][2][576], SideInfo* side,
                       const ScaleFactors scalefactors[2][2], BitStream* bs);

// End of the stream: runs the assembly's flush into bs.
void finish_frame_bits(FrameEncoderState* encoder, FrameAssemblyState* assembly, BitStream* bs);

// Fills the header, frame, channel and granule side-information parts (each
// packed into fields of 32 bits, the last one shorter) and the CRC. Returns the header and
// side-information bits (MPEG-1 288 stereo, 168 mono; MPEG-2 168 stereo, 104 mono; +16 with the
// CRC).
int write_side_information(FrameEncoderState* encoder, const EncoderConfig* config,
                           const FrameRecord* frame, const SideInfo* side);

// Fills the scalefactor and Huffman parts of the coded granules and channels
// (each packed into fields of 32 bits, the last one shorter).
void write_granule_main_data(FrameEncoderState* encoder, const EncoderConfig* config,
                             const int32_t quantized[2][2][576], const SideInfo* side,
                             const ScaleFactors scalefactors[2][2]);

// Huffman data of one granule and channel (q: 576 signed quantized values)
// into *part, packed into fields of 32 bits (the last one shorter); pads with
// one-bits (and says so) if fewer bits came out than counted. Returns the
// bits written.
int write_huffman_data(PartBuffer** part, const ScalefactorBandRow* bands, const int32_t q[576],
                       const GranuleInfo* gi);

// Codes the pair (x, y) with big-value table t: the codeword (with the sign
// bits for tables 1..15) in *code/*cbits and, for tables 16..31, the escape
// and sign bits in *ext/*xbits. Returns *cbits + *xbits.
int encode_big_value_pair(int t, int x, int y, uint32_t* code, uint32_t* ext, int* cbits,
                          int* xbits);

// Appends one count1 quadruple (table 32 or 33) with its sign bits, as one
// field; returns the bits appended.
int write_count1_quadruple(PartBuffer** part, int table, int v, int w, int x, int y);

// Leaves |*value| in *value; returns 1 for a negative value (and for 0), 0 for
// a positive one.
int take_sign(int* value);

// Empties the ancillary part and fills it with n zero bits.
void write_ancillary_bits(FrameEncoderState* encoder, int n);

}  // namespace krel
