#include "engine/frame_assembly.h"

#include <algorithm>
#include <cstdio>

#include "engine/assert.h"
#include "engine/bitstream.h"
#include "engine/memory.h"
#include "engine/testing.h"

namespace krel {

// The assembly's own steps, in the order they are defined below.
namespace {
int queue_side_info(FrameAssemblyState* assembly, const FrameParts* frame_info);
int write_frame_main_data(FrameAssemblyState* assembly, BitStream* bs, const FrameParts* frame_info,
                          FrameOutcome* results);
int write_main_data_part(FrameAssemblyState* assembly, BitStream* bs, const BitPart* part,
                         FrameOutcome* results);
int emit_next_side_info(FrameAssemblyState* assembly, BitStream* bs);
int write_side_part(BitStream* bs, const BitPart* part);
side_info_link* take_queued_link(FrameAssemblyState* assembly);
int sum_queued_frames(FrameAssemblyState* assembly);
void release_link(side_info_link* link);
void release_all_links(FrameAssemblyState* assembly);
PartBuffer* part_buffer_append(PartBuffer* buffer, BitElement element);
}  // namespace

namespace {

int32_t list_length(const side_info_link* link) {
    int32_t n = 0;
    for (; link != nullptr; link = link->next) ++n;
    return n;
}

void check_frame_counters(const FrameAssemblyState* assembly) {
    KREL_CHECK_TEXT(assembly->bit_count <= assembly->this_frame_size, "BitCount <= ThisFrameSize");
    KREL_CHECK_TEXT(assembly->bits_remaining >= 0, "BitsRemaining >= 0");
    KREL_CHECK_TEXT(assembly->bit_count + assembly->bits_remaining == assembly->this_frame_size,
                    "(BitCount + BitsRemaining) == ThisFrameSize");
}

// Loads a link's buffer with a copy of `part`, creating the buffer first if
// the link has none for this slot yet.
int load_link_buffer(PartBuffer** buffer, const BitPart* part) {
    KREL_CHECK(part);
    if (*buffer == nullptr) *buffer = part_buffer_new(static_cast<int>(part->count));
    *buffer = part_buffer_load(*buffer, part);
    return part_bit_length(part);
}

}  // namespace

// ---------------------------------------------------------------------------
// Part buffers.

PartBuffer* part_buffer_new(int capacity) {
    // All three blocks or none: a failure frees what was had and fails the call.
    auto* created = static_cast<PartBuffer*>(alloc_zeroed(sizeof(PartBuffer), nullptr));
    auto* part = static_cast<BitPart*>(alloc_zeroed(sizeof(BitPart), nullptr));
    BitElement* element = nullptr;
    if (created != nullptr && part != nullptr && capacity > 0) {
        element = static_cast<BitElement*>(
            alloc_zeroed(static_cast<size_t>(capacity) * sizeof(BitElement), nullptr));
    }
    if (created == nullptr || part == nullptr || (capacity > 0 && element == nullptr)) {
        alloc_free(element);
        alloc_free(part);
        alloc_free(created);
        out_of_memory();
    }
    created->part = part;
    created->part->element = element;
    created->capacity = capacity;
    return created;
}

PartBuffer* part_buffer_resize(PartBuffer* buffer, int capacity) {
    PartBuffer* grown = part_buffer_new(capacity);
    // Keeps the elements in use, never more: a count taken from the old
    // capacity would expose unwritten elements when a part is not full.
    // (Growing a full part, the only use, is the same either way.)
    const uint32_t keep =
        std::min(static_cast<uint32_t>(std::max(capacity, 0)), buffer->part->count);
    std::copy(buffer->part->element, buffer->part->element + keep, grown->part->element);
    grown->part->count = keep;
    part_buffer_free(buffer);
    return grown;
}

namespace {

PartBuffer* part_buffer_append(PartBuffer* buffer, BitElement element) {
    const int32_t count = static_cast<int32_t>(buffer->part->count);
    // Grow with room for eight more, so a part that needs one more element
    // than ever before does not reallocate on every frame.
    if (count + 1 > buffer->capacity) buffer = part_buffer_resize(buffer, count + 1 + 8);
    buffer->part->element[count] = element;
    buffer->part->count += 1;
    return buffer;
}

}  // namespace

PartBuffer* part_buffer_load(PartBuffer* buffer, const BitPart* part) {
    buffer->part->count = 0;
    for (uint32_t i = 0; i < part->count; ++i)
        buffer = part_buffer_append(buffer, part->element[i]);
    return buffer;
}

PartBuffer* part_buffer_put(PartBuffer* buffer, uint32_t value, int length) {
    if (length == 0) return buffer;
    KREL_CHECK(length > 0 && length <= 32);
    return part_buffer_append(buffer, BitElement{value, static_cast<uint16_t>(length)});
}

int part_bit_length(const BitPart* part) {
    int bits = 0;
    for (uint32_t i = 0; i < part->count; ++i) bits += part->element[i].length;
    return bits;
}

void part_buffer_free(PartBuffer* buffer) {
    if (buffer == nullptr) return;
    alloc_free(buffer->part->element);
    alloc_free(buffer->part);
    alloc_free(buffer);
}

// ---------------------------------------------------------------------------
// Links.

namespace {

void release_link(side_info_link* link) {
    // Every slot a link ever used holds a buffer; unused slots are null.
    part_buffer_free(link->header_buffer);
    part_buffer_free(link->frame_side_buffer);
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) part_buffer_free(link->channel_side_buffers[ch]);
    for (int gr = 0; gr < MAX_GRANULES; ++gr)
        for (int ch = 0; ch < MAX_CHANNELS; ++ch)
            part_buffer_free(link->granule_side_buffers[gr][ch]);
    alloc_free(link);
}

}  // namespace

namespace {

void release_all_links(FrameAssemblyState* assembly) {
    for (side_info_link** list : {&assembly->side_queue, &assembly->free_links}) {
        side_info_link* link = *list;
        while (link != nullptr) {
            side_info_link* next = link->next;
            release_link(link);
            link = next;
        }
        *list = nullptr;
    }
}

}  // namespace

namespace {

side_info_link* take_queued_link(FrameAssemblyState* assembly) {
    side_info_link* l = assembly->side_queue;
    KREL_CHECK(l);
    assembly->side_queue = l->next;
    // Its contents stay readable until the link is reused.
    l->next = assembly->free_links;
    assembly->free_links = l;
    return l;
}

}  // namespace

namespace {

int sum_queued_frames(FrameAssemblyState* assembly) {
    int32_t count = 0;
    assembly->queued_frame_bits = 0;
    assembly->queued_side_bits = 0;
    for (const side_info_link* link = assembly->side_queue; link != nullptr; link = link->next) {
        ++count;
        assembly->queued_frame_bits += link->frame_length;
        assembly->queued_side_bits += link->side_bits;
    }
    return count;
}

}  // namespace

namespace {

int queue_side_info(FrameAssemblyState* assembly, const FrameParts* frame_info) {
    side_info_link* link = assembly->free_links;
    if (link != nullptr) {
        assembly->free_links = link->next;
        link->next = nullptr;
    } else {
        link = static_cast<side_info_link*>(alloc_zeroed(sizeof(side_info_link), nullptr));
        if (link == nullptr) {
            std::fprintf(stderr, "cannot allocate side_info_link");
            out_of_memory();
        }
    }
    // Queued before it is loaded: the link belongs to the queue even when a
    // buffer of it cannot be had (the stream is then abandoned).
    side_info_link** tail = &assembly->side_queue;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = link;

    link->frame_length = frame_info->frame_length;
    link->n_granules = frame_info->n_granules;
    link->n_channels = frame_info->n_channels;

    int bits = load_link_buffer(&link->header_buffer, frame_info->header_part);
    bits += load_link_buffer(&link->frame_side_buffer, frame_info->frame_side_part);
    for (int ch = 0; ch < frame_info->n_channels; ++ch)
        bits +=
            load_link_buffer(&link->channel_side_buffers[ch], frame_info->channel_side_parts[ch]);
    for (int gr = 0; gr < frame_info->n_granules; ++gr)
        for (int ch = 0; ch < frame_info->n_channels; ++ch)
            bits += load_link_buffer(&link->granule_side_buffers[gr][ch],
                                     frame_info->granule_side_parts[gr][ch]);
    link->side_bits = bits;
    return bits;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing.

namespace {

int write_side_part(BitStream* bs, const BitPart* part) {
    KREL_CHECK(part);
    int bits = 0;
    for (uint32_t i = 0; i < part->count; ++i) {
        bitstream_write_bits(bs, part->element[i].value, part->element[i].length);
        bits += part->element[i].length;
    }
    return bits;
}

}  // namespace

namespace {

int emit_next_side_info(FrameAssemblyState* assembly, BitStream* bs) {
    const side_info_link* l = take_queued_link(assembly);
    assembly->this_frame_size = l->frame_length;
    // The order of the side-information syntax, the order the CRC was fed.
    int bits = write_side_part(bs, l->header_buffer->part);
    bits += write_side_part(bs, l->frame_side_buffer->part);
    for (int ch = 0; ch < l->n_channels; ++ch)
        bits += write_side_part(bs, l->channel_side_buffers[ch]->part);
    for (int gr = 0; gr < l->n_granules; ++gr)
        for (int ch = 0; ch < l->n_channels; ++ch)
            bits += write_side_part(bs, l->granule_side_buffers[gr][ch]->part);
    return bits;
}

}  // namespace

void put_main_data_bits(FrameAssemblyState* assembly, BitStream* bs, uint32_t value, int nbits) {
    KREL_CHECK(nbits <= 32);
    // A field may run over a frame boundary, possibly more than one when the
    // frames carry fewer main-data bits than the field holds: the top bits end
    // the open frame, the next frame's header and side information follow,
    // then the field continues.
    while (nbits > 0) {
        if (assembly->bit_count == assembly->this_frame_size) {
            assembly->bit_count = emit_next_side_info(assembly, bs);
            assembly->bits_remaining = assembly->this_frame_size - assembly->bit_count;
        }
        const int k = std::min(nbits, static_cast<int>(assembly->bits_remaining));
        nbits -= k;
        bitstream_write_bits(bs, nbits < 32 ? value >> nbits : 0, k);
        assembly->bit_count += k;
        assembly->bits_remaining -= k;
        check_frame_counters(assembly);
    }
}

namespace {

int write_main_data_part(FrameAssemblyState* assembly, BitStream* bs, const BitPart* part,
                         FrameOutcome* results) {
    KREL_CHECK(results);
    KREL_CHECK(part);
    int bits = 0;
    int32_t bit_count = assembly->bit_count;
    int32_t remaining = assembly->bits_remaining;
    for (uint32_t i = 0; i < part->count; ++i) {
        const BitElement e = part->element[i];
        bits += e.length;
        // A field inside the open frame goes straight out; one that meets a
        // frame boundary takes the careful way.
        if (e.length <= remaining) {
            bitstream_write_bits(bs, e.value, e.length);
            bit_count += e.length;
            remaining -= e.length;
            continue;
        }
        assembly->bit_count = bit_count;
        assembly->bits_remaining = remaining;
        put_main_data_bits(assembly, bs, e.value, e.length);
        bit_count = assembly->bit_count;
        remaining = assembly->bits_remaining;
    }
    assembly->bit_count = bit_count;
    assembly->bits_remaining = remaining;
    check_frame_counters(assembly);
    return bits;
}

}  // namespace

namespace {

int write_frame_main_data(FrameAssemblyState* assembly, BitStream* bs, const FrameParts* frame_info,
                          FrameOutcome* results) {
    results->main_bits = 0;
    int bits = 0;
    for (int gr = 0; gr < frame_info->n_granules; ++gr) {
        for (int ch = 0; ch < frame_info->n_channels; ++ch) {
            bits +=
                write_main_data_part(assembly, bs, frame_info->scalefactor_parts[gr][ch], results);
            bits += write_main_data_part(assembly, bs, frame_info->huffman_parts[gr][ch], results);
            bits += write_main_data_part(assembly, bs, frame_info->extra_spectrum_parts[gr][ch],
                                         results);
        }
    }
    bits += write_main_data_part(assembly, bs, frame_info->ancillary_part, results);
    return bits;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames.

void frame_assembly_release(FrameAssemblyState* assembly) {
    release_all_links(assembly);
    *assembly = FrameAssemblyState{};
}

void reset_frame_assembly(FrameAssemblyState* assembly) {
    assembly->bit_count = 0;
    assembly->this_frame_size = 0;
    assembly->bits_remaining = 0;
}

void assemble_frame(FrameAssemblyState* assembly, BitStream* bs, const FrameParts* frame_info,
                    FrameOutcome* results) {
    KREL_CHECK(frame_info->n_granules <= MAX_GRANULES);
    KREL_CHECK(frame_info->n_channels <= MAX_CHANNELS);

    results->side_bits = queue_side_info(assembly, frame_info);
    results->main_bits = write_frame_main_data(assembly, bs, frame_info, results);

    // The reservoir drains the odd bits, so the main data ends on a byte.
    KREL_CHECK_TEXT(assembly->bits_remaining % 8 == 0, "(BitsRemaining % 8) == 0");

    assembly->queued_links = sum_queued_frames(assembly);
    // Free main-data space, in bytes, between the last bit written and the
    // end of the last frame started or queued.
    results->next_main_data_begin = assembly->bits_remaining / 8 + assembly->queued_frame_bits / 8 -
                                    assembly->queued_side_bits / 8;
}

void flush_frames(FrameAssemblyState* assembly, BitStream* bs, FrameOutcome* results) {
    const int n =
        assembly->bits_remaining + assembly->queued_frame_bits - assembly->queued_side_bits;
    if (n > 0) {
        for (int i = 0; i < n / 32; ++i) put_main_data_bits(assembly, bs, 0, 32);
        put_main_data_bits(assembly, bs, 0, n % 32);
    }
    results->next_main_data_begin = 0;
    release_all_links(assembly);
    reset_frame_assembly(assembly);
    assembly->queued_links = 0;
    assembly->queued_frame_bits = 0;
    assembly->queued_side_bits = 0;
}

FrameAssemblyCounters frame_assembly_counters(const FrameAssemblyState* assembly) {
    FrameAssemblyCounters c{};
    c.this_frame_size = assembly->this_frame_size;
    c.bit_count = assembly->bit_count;
    c.bits_remaining = assembly->bits_remaining;
    c.queued_links = assembly->queued_links;
    c.queued_frame_bits = assembly->queued_frame_bits;
    c.queued_side_bits = assembly->queued_side_bits;
    c.side_queue_length = list_length(assembly->side_queue);
    c.free_links_length = list_length(assembly->free_links);
    return c;
}

}  // namespace krel
