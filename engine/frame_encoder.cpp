#include "engine/frame_encoder.h"

#include <algorithm>
#include <cstdio>

#include "engine/assert.h"
#include "engine/band_tables.h"
#include "engine/bitstream.h"
#include "engine/huffman.h"

namespace krel {

namespace {

void empty(PartBuffer* buffer) { buffer->part->count = 0; }

void put(PartBuffer** part, uint32_t value, int length) {
    *part = part_buffer_put(*part, value, length);
}

// n zero-bits (ancillary), 32 at a time.
void put_zeros(PartBuffer** part, int n) {
    for (int i = 0; i < n / 32; ++i) put(part, 0u, 32);
    if (n % 32 > 0) put(part, 0u, n % 32);
}

// Packs a run of fields into whole 32-bit fields of a part (the last one
// shorter): the bits are the same, but the assembly walks a few long fields
// instead of one per codeword, sign or scalefactor.
struct FieldPacker {
    PartBuffer** part;
    uint64_t bits;  // the pending bits in the low `pending` positions
    int pending;    // 0..31 between calls
};

// Appends one full field; grows the part only when it is full.
inline void packer_emit(PartBuffer** part, uint32_t value, int length) {
    PartBuffer* buffer = *part;
    BitPart* p = buffer->part;
    if (static_cast<int32_t>(p->count) < buffer->capacity) {
        p->element[p->count] = BitElement{value, static_cast<uint16_t>(length)};
        p->count += 1;
    } else {
        put(part, value, length);
    }
}

// n = 0..32; value < 2^n.
inline void pack_clean(FieldPacker* packer, uint32_t value, int n) {
    packer->bits = (packer->bits << n) | value;
    packer->pending += n;
    if (packer->pending >= 32) {
        packer->pending -= 32;
        packer_emit(packer->part, static_cast<uint32_t>(packer->bits >> packer->pending), 32);
    }
}

// n = 0..32; only the low n bits of value count.
inline void pack(FieldPacker* packer, uint32_t value, int n) {
    pack_clean(packer, static_cast<uint32_t>(value & ((uint64_t{1} << n) - 1u)), n);
}

// The bits still pending, as one shorter field.
inline void pack_finish(FieldPacker* packer) {
    if (packer->pending > 0) {
        const uint64_t mask = (uint64_t{1} << packer->pending) - 1u;
        packer_emit(packer->part, static_cast<uint32_t>(packer->bits & mask), packer->pending);
    }
    packer->bits = 0;
    packer->pending = 0;
}

// The sign bit of a value that is coded with one (not 0): 1 for negative.
// Without a branch: the signs of a spectrum are as good as random.
inline uint32_t sign_bit(int v) { return static_cast<uint32_t>(v) >> 31; }
inline int magnitude(int v) { return v < 0 ? -v : v; }

// The codeword of a pair with its sign bits and, for the escape tables
// (16..31), the escape and sign bits (escape x, sign x, escape y, sign y)
// as a second field. Returns code_bits + ext_bits.
template <bool Escape>
inline int pair_fields(const HuffTable* h, int x, int y, uint32_t* code, uint32_t* ext,
                       int* code_bits, int* ext_bits) {
    // A sign bit follows each non-zero value: a shift by 0 and the sign bit
    // of 0 (0) add nothing.
    const uint32_t sx = sign_bit(x);
    const uint32_t sy = sign_bit(y);
    x = magnitude(x);
    y = magnitude(y);
    const int nx = x != 0;
    const int ny = y != 0;
    if (!Escape) {
        // linbits holds the table's dimension here.
        KREL_CHECK(x < static_cast<int>(h->linbits) && y < static_cast<int>(h->linbits));
        const int index = 16 * x + y;
        uint32_t c = h->codes[index];
        c = (c << nx) | sx;
        c = (c << ny) | sy;
        *code = c;
        *code_bits = h->lengths[index] + nx + ny;
        *ext = 0;
        *ext_bits = 0;
        return *code_bits;
    }
    const int linbits = static_cast<int>(h->linbits);
    uint32_t linbitsx = 0;
    uint32_t linbitsy = 0;
    if (x > 14) {
        linbitsx = static_cast<uint32_t>(x - 15);
        KREL_CHECK(linbitsx <= h->linmax);
        x = 15;
    }
    if (y > 14) {
        linbitsy = static_cast<uint32_t>(y - 15);
        KREL_CHECK(linbitsy <= h->linmax);
        y = 15;
    }
    const int index = 16 * x + y;
    *code = h->codes[index];
    *code_bits = h->lengths[index];
    // Each part is empty when its value does not call for it (linbitsx is 0
    // unless x is 15).
    const int lx = x == 15 ? linbits : 0;
    const int ly = y == 15 ? linbits : 0;
    uint32_t e = linbitsx;
    e = (e << nx) | sx;
    e = (e << ly) | linbitsy;
    e = (e << ny) | sy;
    *ext = e;
    *ext_bits = lx + nx + ly + ny;
    return *code_bits + *ext_bits;
}

// The pairs (base[S k], base[S k + S]) for k = first, first + 2, .. < end
// with table t (1..31) into the packer; returns their bits. S = 1: a long
// block's lines; S = 3: one window of a short block's interleaved lines. The
// codeword is at most 19 bits with its signs 21, the escape field at most 28.
template <int S>
int pack_pairs(FieldPacker* packer, int t, const int32_t* base, int first, int end) {
    const HuffTable* h = &HUFF_TABLES[t];
    KREL_CHECK(h->codes != nullptr);
    uint32_t code = 0;
    uint32_t ext = 0;
    int cbits = 0;
    int xbits = 0;
    int bits = 0;
    if (t < 16) {
        for (int k = first; k < end; k += 2) {
            bits +=
                pair_fields<false>(h, base[S * k], base[S * k + S], &code, &ext, &cbits, &xbits);
            pack_clean(packer, code, cbits);
        }
        return bits;
    }
    for (int k = first; k < end; k += 2) {
        bits += pair_fields<true>(h, base[S * k], base[S * k + S], &code, &ext, &cbits, &xbits);
        pack_clean(packer, code, cbits);
        pack_clean(packer, ext, xbits);
    }
    return bits;
}

// One count1 quadruple: the codeword then the signs of its non-zero values,
// as one field of at most 10 bits. Returns its length.
inline int count1_field(int table, int v, int w, int x, int y, uint32_t* field) {
    const uint32_t sv = sign_bit(v);
    const uint32_t sw = sign_bit(w);
    const uint32_t sx = sign_bit(x);
    const uint32_t sy = sign_bit(y);
    v = magnitude(v);
    w = magnitude(w);
    x = magnitude(x);
    y = magnitude(y);
    // The magnitudes are not negative now, so one test covers all four.
    KREL_CHECK((v | w | x | y) <= 1);
    const int index = 8 * v + 4 * w + 2 * x + y;
    const HuffTable* h = &HUFF_TABLES[table];
    // A sign follows each magnitude of 1, in order; a magnitude of 0 adds
    // nothing (shift by 0, sign bit 0).
    uint32_t bits = h->codes[index];
    bits = (bits << v) | sv;
    bits = (bits << w) | sw;
    bits = (bits << x) | sx;
    bits = (bits << y) | sy;
    *field = bits;
    return h->lengths[index] + v + w + x + y;
}

// Feeds the n bits of value to the CRC register *crc, MSB first, then
// appends the field.
void crc_put_bits(uint32_t* frame_crc, FieldPacker* part, uint32_t value, int n) {
    uint32_t crc = *frame_crc;
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t bit = (value >> i) & 1u;
        const uint32_t top = (crc >> 15) & 1u;
        crc = (crc << 1) ^ (CRC16_POLYNOMIAL & (0u - (top ^ bit)));
    }
    *frame_crc = crc & 0xFFFFu;
    pack(part, value, n);
}

// One granule's side information. MPEG-1 codes scalefac_compress in 4 bits
// and sends preflag; MPEG-2 codes it in 9 bits and implies preflag by it.
void write_granule_side(uint32_t* crc, FieldPacker* part, const GranuleInfo* gi, bool mpeg1) {
    crc_put_bits(crc, part, static_cast<uint32_t>(gi->part2_3_length), 12);
    crc_put_bits(crc, part, static_cast<uint32_t>(gi->big_values), 9);
    crc_put_bits(crc, part, static_cast<uint32_t>(gi->global_gain), 8);
    crc_put_bits(crc, part, static_cast<uint32_t>(gi->scalefac_compress), mpeg1 ? 4 : 9);
    crc_put_bits(crc, part, static_cast<uint32_t>(gi->window_switching_flag), 1);
    if (gi->window_switching_flag == 1) {
        crc_put_bits(crc, part, static_cast<uint32_t>(gi->block_type), 2);
        crc_put_bits(crc, part, static_cast<uint32_t>(gi->mixed_block_flag), 1);
        crc_put_bits(crc, part, static_cast<uint32_t>(gi->table_select[0]), 5);
        crc_put_bits(crc, part, static_cast<uint32_t>(gi->table_select[1]), 5);
        for (int w = 0; w < 3; ++w)
            crc_put_bits(crc, part, static_cast<uint32_t>(gi->subblock_gain[w]), 3);
    } else {
        KREL_CHECK(gi->block_type == NORM_TYPE);
        for (int r = 0; r < 3; ++r)
            crc_put_bits(crc, part, static_cast<uint32_t>(gi->table_select[r]), 5);
        crc_put_bits(crc, part, static_cast<uint32_t>(gi->region0_count), 4);
        crc_put_bits(crc, part, static_cast<uint32_t>(gi->region1_count), 3);
    }
    if (mpeg1) crc_put_bits(crc, part, static_cast<uint32_t>(gi->preflag), 1);
    crc_put_bits(crc, part, static_cast<uint32_t>(gi->scalefac_scale), 1);
    crc_put_bits(crc, part, static_cast<uint32_t>(gi->count1table_select), 1);
}

void put_scalefactor(FieldPacker* part, int32_t value, int slen) {
    pack(part, static_cast<uint32_t>(value), slen);
}

void write_scalefactors_mpeg1(FieldPacker* part, int gr, int ch, const SideInfo* side,
                              const ScaleFactors* sf) {
    const GranuleInfo* gi = &side->gr[gr][ch];
    const int slen1 = SLEN1_TABLE[gi->scalefac_compress];
    const int slen2 = SLEN2_TABLE[gi->scalefac_compress];
    if (gi->block_type == SHORT_TYPE) {
        for (int sfb = 0; sfb < 6; ++sfb)
            for (int w = 0; w < 3; ++w) put_scalefactor(part, sf->short_bands[sfb][w], slen1);
        for (int sfb = 6; sfb < 12; ++sfb)
            for (int w = 0; w < 3; ++w) put_scalefactor(part, sf->short_bands[sfb][w], slen2);
        return;
    }
    // Four groups of long bands; in granule 1 a group shared through scfsi
    // is not sent again.
    static const int group_first[5] = {0, 6, 11, 16, 21};
    for (int group = 0; group < 4; ++group) {
        if (gr == 1 && side->scfsi[ch][group] != 0) continue;
        const int slen = group < 2 ? slen1 : slen2;
        for (int sfb = group_first[group]; sfb < group_first[group + 1]; ++sfb)
            put_scalefactor(part, sf->long_bands[sfb], slen);
    }
}

void write_scalefactors_mpeg2(FieldPacker* part, const GranuleInfo* gi, const ScaleFactors* sf) {
    KREL_CHECK(gi->sfb_partition_table);
    int sfb = 0;  // band numbers run on across the partitions
    for (int k = 0; k < 4; ++k) {
        const int n = gi->sfb_partition_table[k];
        const int slen = gi->slen[k];
        if (gi->block_type == SHORT_TYPE) {
            for (int i = 0; i < n / 3; ++i, ++sfb)
                for (int w = 0; w < 3; ++w) put_scalefactor(part, sf->short_bands[sfb][w], slen);
        } else {
            for (int i = 0; i < n; ++i, ++sfb) put_scalefactor(part, sf->long_bands[sfb], slen);
        }
    }
}

}  // namespace

void frame_encoder_begin(FrameEncoderState* encoder) {
    encoder->header_buffer = part_buffer_new(HEADER_PART_CAPACITY);
    encoder->frame_side_buffer = part_buffer_new(FRAME_SIDE_PART_CAPACITY);
    for (int ch = 0; ch < MAX_CHANNELS; ++ch)
        encoder->channel_side_buffers[ch] = part_buffer_new(CHANNEL_SIDE_PART_CAPACITY);
    for (int gr = 0; gr < MAX_GRANULES; ++gr) {
        for (int ch = 0; ch < MAX_CHANNELS; ++ch) {
            encoder->granule_side_buffers[gr][ch] = part_buffer_new(GRANULE_SIDE_PART_CAPACITY);
            encoder->scalefactor_buffers[gr][ch] = part_buffer_new(SCALEFACTOR_PART_CAPACITY);
            encoder->huffman_buffers[gr][ch] = part_buffer_new(HUFFMAN_PART_CAPACITY);
            encoder->extra_spectrum_buffers[gr][ch] = part_buffer_new(EXTRA_SPECTRUM_PART_CAPACITY);
        }
    }
    encoder->ancillary_buffer = part_buffer_new(ANCILLARY_PART_CAPACITY);
    encoder->parts_created = true;
}

void frame_encoder_release(FrameEncoderState* encoder) {
    part_buffer_free(encoder->header_buffer);
    part_buffer_free(encoder->frame_side_buffer);
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) part_buffer_free(encoder->channel_side_buffers[ch]);
    for (int gr = 0; gr < MAX_GRANULES; ++gr) {
        for (int ch = 0; ch < MAX_CHANNELS; ++ch) {
            part_buffer_free(encoder->granule_side_buffers[gr][ch]);
            part_buffer_free(encoder->scalefactor_buffers[gr][ch]);
            part_buffer_free(encoder->huffman_buffers[gr][ch]);
            part_buffer_free(encoder->extra_spectrum_buffers[gr][ch]);
        }
    }
    part_buffer_free(encoder->ancillary_buffer);
    *encoder = FrameEncoderState{};
}

int take_sign(int* value) {
    const int v = *value;
    *value = magnitude(v);
    return v <= 0 ? 1 : 0;
}

int write_side_information(FrameEncoderState* encoder, const EncoderConfig* config,
                           const FrameRecord* frame, const SideInfo* side) {
    const int channels = config->coded_channels;
    const int granules = config->granules_per_frame;
    KREL_CHECK(channels >= 1 && channels <= MAX_CHANNELS);
    KREL_CHECK(granules >= 1 && granules <= MAX_GRANULES);

    encoder->frame_crc = CRC16_PRESET;
    uint32_t* crc = &encoder->frame_crc;
    empty(encoder->header_buffer);
    empty(encoder->frame_side_buffer);
    for (int ch = 0; ch < channels; ++ch) empty(encoder->channel_side_buffers[ch]);
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) empty(encoder->granule_side_buffers[gr][ch]);

    FieldPacker header{&encoder->header_buffer, 0, 0};
    pack(&header, FRAME_SYNC, 12);
    pack(&header, static_cast<uint32_t>(config->version_id), 1);
    pack(&header, 1, 2);  // Layer III
    pack(&header, config->crc_protected != 0 ? 0u : 1u, 1);
    crc_put_bits(crc, &header, static_cast<uint32_t>(frame->bitrate_index), 4);
    crc_put_bits(crc, &header, static_cast<uint32_t>(config->sampling_frequency_index), 2);
    crc_put_bits(crc, &header, static_cast<uint32_t>(frame->padding_bit), 1);
    crc_put_bits(crc, &header, 0, 1);  // private bit
    crc_put_bits(crc, &header, static_cast<uint32_t>(config->channel_mode), 2);
    crc_put_bits(crc, &header, static_cast<uint32_t>(frame->mode_extension), 2);
    crc_put_bits(crc, &header, 0, 1);  // not copyrighted
    crc_put_bits(crc, &header, 1, 1);  // an original
    crc_put_bits(crc, &header, 0, 2);  // no emphasis

    const bool mpeg1 = config->version_id == 1;
    FieldPacker frame_side{&encoder->frame_side_buffer, 0, 0};
    crc_put_bits(crc, &frame_side, static_cast<uint32_t>(side->main_data_begin), mpeg1 ? 9 : 8);
    crc_put_bits(crc, &frame_side, static_cast<uint32_t>(side->private_bits),
                 mpeg1 ? (channels == 2 ? 3 : 5) : (channels == 2 ? 2 : 1));
    pack_finish(&frame_side);
    if (mpeg1) {
        for (int ch = 0; ch < channels; ++ch) {
            FieldPacker channel{&encoder->channel_side_buffers[ch], 0, 0};
            for (int band = 0; band < 4; ++band)
                crc_put_bits(crc, &channel, static_cast<uint32_t>(side->scfsi[ch][band]), 1);
            pack_finish(&channel);
        }
    }
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            FieldPacker granule{&encoder->granule_side_buffers[gr][ch], 0, 0};
            write_granule_side(crc, &granule, &side->gr[gr][ch], mpeg1);
            pack_finish(&granule);
        }
    }

    if (config->crc_protected != 0) pack(&header, encoder->frame_crc, 16);
    pack_finish(&header);

    int bits = part_bit_length(encoder->header_buffer->part) +
               part_bit_length(encoder->frame_side_buffer->part);
    for (int ch = 0; ch < channels; ++ch)
        bits += part_bit_length(encoder->channel_side_buffers[ch]->part);
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch)
            bits += part_bit_length(encoder->granule_side_buffers[gr][ch]->part);
    return bits;
}

int encode_big_value_pair(int t, int x, int y, uint32_t* code, uint32_t* ext, int* cbits,
                          int* xbits) {
    *code = 0;
    *ext = 0;
    *cbits = 0;
    *xbits = 0;
    if (t == 0) return 0;
    KREL_CHECK(t > 0 && t < 32);
    const HuffTable* h = &HUFF_TABLES[t];
    KREL_CHECK(h->codes != nullptr);
    const int bits = t < 16 ? pair_fields<false>(h, x, y, code, ext, cbits, xbits)
                            : pair_fields<true>(h, x, y, code, ext, cbits, xbits);
    KREL_CHECK(*cbits <= 32);
    KREL_CHECK(*xbits <= 32);
    return bits;
}

int write_count1_quadruple(PartBuffer** part, int table, int v, int w, int x, int y) {
    KREL_CHECK(table == COUNT1_TABLE_A || table == COUNT1_TABLE_B);
    uint32_t field = 0;
    const int length = count1_field(table, v, w, x, y, &field);
    put(part, field, length);
    return length;
}

int write_huffman_data(PartBuffer** part, const ScalefactorBandRow* bands, const int32_t q[576],
                       const GranuleInfo* gi) {
    FieldPacker packer{part, 0, 0};
    int bitsWritten = 0;
    const int big_lines = 2 * gi->big_values;

    if (big_lines > 0) {
        if (gi->block_type == SHORT_TYPE && gi->mixed_block_flag == 0) {
            // Window-interleaved spectrum: line k of window w is at 3k + w.
            for (int sfb = 0; sfb < 13; ++sfb) {
                const int start = bands->short_start[sfb];
                const int end = bands->short_start[sfb + 1];
                const int tableindex = start < 12 ? gi->table_select[0] : gi->table_select[1];
                KREL_CHECK(tableindex < 32);
                if (tableindex == 0) continue;  // table 0 codes nothing
                KREL_CHECK(tableindex > 0 && tableindex < 32);
                for (int w = 0; w < 3; ++w)
                    bitsWritten += pack_pairs<3>(&packer, tableindex, q + w, start, end);
            }
        } else {
            int region1_start = 36;
            int region2_start = 576;
            if (gi->mixed_block_flag != 1) {
                int scalefac_index = gi->region0_count + 1;
                KREL_CHECK(scalefac_index < 23);
                region1_start = bands->long_start[scalefac_index];
                scalefac_index += gi->region1_count + 1;
                KREL_CHECK(scalefac_index < 23);
                region2_start = bands->long_start[scalefac_index];
            }
            KREL_CHECK(big_lines <= 576);
            // The three regions in turn, each with its table; a region may
            // be empty. Pairs start at even lines, so a region boundary that
            // is odd takes the pair that starts below it.
            const int region_end[3] = {region1_start, region2_start, big_lines};
            int j = 0;
            for (int r = 0; r < 3; ++r) {
                const int tableindex = gi->table_select[r];
                KREL_CHECK(tableindex < 32);
                const int end = std::min(region_end[r], big_lines);
                const int first = j;
                while (j < end) j += 2;  // the next region starts at the next pair
                if (tableindex == 0) continue;
                KREL_CHECK(tableindex > 0 && tableindex < 32);
                bitsWritten += pack_pairs<1>(&packer, tableindex, q, first, end);
            }
        }
    }

    KREL_CHECK((gi->count1table_select < 2));
    const int count1End = big_lines + 4 * gi->count1_quads;
    KREL_CHECK(count1End <= 576);
    const int count1_table = COUNT1_TABLE_A + gi->count1table_select;
    for (int i = big_lines; i < count1End; i += 4) {
        uint32_t field = 0;
        const int length = count1_field(count1_table, q[i], q[i + 1], q[i + 2], q[i + 3], &field);
        pack_clean(&packer, field, length);
        bitsWritten += length;
    }

    const int stuffing = gi->part2_3_length - gi->part2_length - bitsWritten;
    if (stuffing > 0) {
        std::fprintf(stderr, "opps - adding stuffing bits = %i.\n", stuffing);
        std::fprintf(stderr, "this should not happen...\n");
        for (int i = 0; i < stuffing / 32; ++i) pack(&packer, 0xFFFFFFFFu, 32);
        pack(&packer, 0xFFFFFFFFu, stuffing % 32);
        bitsWritten += stuffing;
    }
    pack_finish(&packer);
    // More bits than counted means the counter and this writer disagree; no
    // padding can repair that.
    KREL_CHECK(bitsWritten == (int)(gi->part2_3_length - gi->part2_length));
    return bitsWritten;
}

void write_granule_main_data(FrameEncoderState* encoder, const EncoderConfig* config,
                             const int32_t quantized[2][2][576], const SideInfo* side,
                             const ScaleFactors scalefactors[2][2]) {
    const int channels = config->coded_channels;
    const int granules = config->granules_per_frame;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            empty(encoder->scalefactor_buffers[gr][ch]);
            empty(encoder->huffman_buffers[gr][ch]);
        }
    }
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const GranuleInfo* gi = &side->gr[gr][ch];
            FieldPacker sf_part{&encoder->scalefactor_buffers[gr][ch], 0, 0};
            if (config->version_id == 1)
                write_scalefactors_mpeg1(&sf_part, gr, ch, side, &scalefactors[gr][ch]);
            else
                write_scalefactors_mpeg2(&sf_part, gi, &scalefactors[gr][ch]);
            pack_finish(&sf_part);
            write_huffman_data(&encoder->huffman_buffers[gr][ch], scalefactor_band_row(config),
                               quantized[gr][ch], gi);
        }
    }
}

void write_ancillary_bits(FrameEncoderState* encoder, int n) {
    KREL_CHECK(n >= 0);
    empty(encoder->ancillary_buffer);
    put_zeros(&encoder->ancillary_buffer, n);
}

void encode_frame_bits(FrameEncoderState* encoder, FrameAssemblyState* assembly,
                       const EncoderConfig* config, const FrameRecord* frame, int frame_bits,
                       const int32_t quantized[2][2][576], SideInfo* side,
                       const ScaleFactors scalefactors[2][2], BitStream* bs) {
    KREL_CHECK(encoder->parts_created);
    write_side_information(encoder, config, frame, side);
    write_granule_main_data(encoder, config, quantized, side, scalefactors);
    write_ancillary_bits(encoder, side->drain_bits);

    // The buffers may have been replaced while growing: take the parts now.
    FrameParts* frame_data = &encoder->frame_data;
    *frame_data = FrameParts{};
    frame_data->frame_length = frame_bits;
    frame_data->n_granules = config->granules_per_frame;
    frame_data->n_channels = config->coded_channels;
    frame_data->header_part = encoder->header_buffer->part;
    frame_data->frame_side_part = encoder->frame_side_buffer->part;
    for (int ch = 0; ch < frame_data->n_channels; ++ch)
        frame_data->channel_side_parts[ch] = encoder->channel_side_buffers[ch]->part;
    for (int gr = 0; gr < frame_data->n_granules; ++gr) {
        for (int ch = 0; ch < frame_data->n_channels; ++ch) {
            frame_data->granule_side_parts[gr][ch] = encoder->granule_side_buffers[gr][ch]->part;
            frame_data->scalefactor_parts[gr][ch] = encoder->scalefactor_buffers[gr][ch]->part;
            frame_data->huffman_parts[gr][ch] = encoder->huffman_buffers[gr][ch]->part;
            frame_data->extra_spectrum_parts[gr][ch] =
                encoder->extra_spectrum_buffers[gr][ch]->part;
        }
    }
    frame_data->ancillary_part = encoder->ancillary_buffer->part;

    assemble_frame(assembly, bs, frame_data, &encoder->frame_results);
    side->main_data_begin = encoder->frame_results.next_main_data_begin;
}

void finish_frame_bits(FrameEncoderState* encoder, FrameAssemblyState* assembly, BitStream* bs) {
    KREL_CHECK(encoder->parts_created);
    flush_frames(assembly, bs, &encoder->frame_results);
}

}  // namespace krel
