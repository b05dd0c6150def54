// Frame assembly: places each frame's main data behind the back-pointer.
//
// The frame encoder describes a frame as parts, lists of (value, length) bit
// fields. The assembly queues the frame's header and side information, then
// writes its main data into whatever space is left in frames already started;
// a queued header and side information go out exactly when the main data
// reaches that frame's boundary. After each frame it reports the
// main_data_begin the next frame must carry; at the end of the stream it
// completes every open frame with zero bits. Every bit goes to the BitStream
// the caller hands in.
#pragma once

#include <cstdint>

#include "engine/records.h"  // MAX_GRANULES, MAX_CHANNELS

namespace krel {

struct BitStream;

// One bit field: the low `length` bits of `value` (1 to 32), sent MSB first.
struct BitElement {
    uint32_t value;
    uint16_t length;
};

struct BitPart {
    uint32_t count;  // elements in use
    BitElement* element;
};

// Owns its part and the part's array; part->count <= capacity.
struct PartBuffer {
    int32_t capacity;
    BitPart* part;
};

// One frame as handed to the assembly. The parts are borrowed from the frame
// encoder, indexed [granule][channel].
struct FrameParts {
    int32_t frame_length;  // bits of the whole frame, header to end of main-data space
    int32_t n_granules;
    int32_t n_channels;
    BitPart* header_part;
    BitPart* frame_side_part;
    BitPart* channel_side_parts[MAX_CHANNELS];
    BitPart* granule_side_parts[MAX_GRANULES][MAX_CHANNELS];
    BitPart* scalefactor_parts[MAX_GRANULES][MAX_CHANNELS];
    BitPart* huffman_parts[MAX_GRANULES][MAX_CHANNELS];
    BitPart* extra_spectrum_parts[MAX_GRANULES][MAX_CHANNELS];
    BitPart* ancillary_part;
};

struct FrameOutcome {
    int32_t side_bits;             // informational
    int32_t main_bits;             // informational
    int32_t next_main_data_begin;  // bytes; the next frame's main_data_begin
};

// A queued copy of one frame's header and side information. The frame
// encoder reuses its parts for the next frame, so the fields are copied.
struct side_info_link {
    side_info_link* next;
    int32_t frame_length;
    int32_t side_bits;  // header and side-information bits
    int32_t n_granules;
    int32_t n_channels;
    PartBuffer* header_buffer;
    PartBuffer* frame_side_buffer;
    PartBuffer* channel_side_buffers[MAX_CHANNELS];
    PartBuffer* granule_side_buffers[MAX_GRANULES][MAX_CHANNELS];
};

// The assembly's state of one stream; a fresh record (all zero, no links)
// starts a stream.
struct FrameAssemblyState {
    side_info_link* side_queue;  // headers not written yet, oldest first
    side_info_link* free_links;  // kept for reuse
    int32_t queued_links;        // as of the last sum_queued_frames
    int32_t queued_frame_bits;
    int32_t queued_side_bits;
    int32_t this_frame_size;  // frame_length of the frame being filled
    int32_t bit_count;        // bits written into it
    int32_t bits_remaining;   // free bits left in it
};

// Frees every queued and kept link and returns *assembly to a fresh record.
void frame_assembly_release(FrameAssemblyState* assembly);

// One frame: queues its header and side information, writes its main data
// into bs and sets results->next_main_data_begin. The frame encoder calls it.
void assemble_frame(FrameAssemblyState* assembly, BitStream* bs, const FrameParts* frame_info,
                    FrameOutcome* results);

// End of the stream: completes the open frame and every queued frame with
// zero bits, frees all links and returns to the initial state.
void flush_frames(FrameAssemblyState* assembly, BitStream* bs, FrameOutcome* results);

// Part buffers. Operations that may grow a buffer return its replacement;
// the caller keeps the returned pointer (the old one is freed).
[[nodiscard]] PartBuffer* part_buffer_new(int capacity);
// Appends (value, length) unless length is 0.
[[nodiscard]] PartBuffer* part_buffer_put(PartBuffer* buffer, uint32_t value, int length);
int part_bit_length(const BitPart* part);
void part_buffer_free(PartBuffer* buffer);

}  // namespace krel
