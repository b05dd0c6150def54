/*
 * Parses an MPEG-1 or MPEG-2 Layer III stream frame by frame and stops at the first rule it
 * breaks, recording the frame, the field and a message. StreamWalk::feed accepts pieces of any
 * size and finish must follow the last one, since the checks on the stream's tail run there. Both
 * go through walk, which cuts out whole frames and passes them to frame; that checks the side
 * information, then decodes scalefactors and Huffman codes from main_data_, the main data joined
 * across frames. The helpers report a fault by throwing Failure, which walk turns into the result.
 */
#include "tests/support/stream_checker.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/reference.h"

namespace krel::test {

namespace {

// ---- Reference tables --------------------------------------------------------

struct Symbol {
    int x, y;  // big values: the pair; count1: y holds the quadruple index vwxy
};

// The length is part of the key because codes with leading zeros share a value: 01 and 001 are
// both 1. A table without codes keeps max_length 0, so read_code fails on it without reading a
// bit.
struct CodeTable {
    bool present = false;
    std::map<std::pair<int, uint32_t>, Symbol> by_code;  // (length, code) -> symbol
    int max_length = 0;
};

struct Reference {
    CodeTable big[32];
    int linbits[32] = {};
    CodeTable count1[2];
    std::map<int, std::vector<int>> long_bands, short_bands;
};

// The decoding index of the reference codes: (length, code) -> symbol.
Reference load_reference() {
    const ReferenceListings* listings = reference_listings();
    if (listings == nullptr) throw std::runtime_error(reference_missing_message());
    Reference r;
    // Files one code under its key and tracks the longest length, which bounds the search in
    // read_code.
    auto add = [](CodeTable* table, const ReferenceCode& c, Symbol symbol) {
        table->present = true;
        table->by_code[{c.length, c.code}] = symbol;
        if (c.length > table->max_length) table->max_length = c.length;
    };
    for (int t = 0; t < 32; ++t) {
        r.linbits[t] = listings->linbits[t];
        for (const auto& [xy, c] : listings->big[t]) add(&r.big[t], c, Symbol{xy.first, xy.second});
    }
    for (int k = 0; k < 2; ++k)
        for (const auto& [index, c] : listings->count1[k]) add(&r.count1[k], c, Symbol{0, index});
    r.long_bands = listings->long_bands;
    r.short_bands = listings->short_bands;
    return r;
}

// Built on the first call and shared from then on. If loading throws, the static stays
// uninitialised and the next call tries again.
const Reference& reference() {
    static const Reference r = load_reference();
    return r;
}

// ---- Bit reader --------------------------------------------------------------

struct Overrun {};

// Reads bits most significant first from bytes it does not own, so the buffer must neither move
// nor shrink while the reader is in use.
class BitReader {
  public:
    BitReader(const unsigned char* data, size_t bytes) : data_(data), bits_(bytes * 8) {}
    // From the byte 0xA5 (10100101), get(3) returns 5 and a following get(5) returns 5 too. A
    // count of 0 returns 0 and moves nothing, which scalefactors of length 0 rely on. n may be at
    // most 32.
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= bits_) throw Overrun{};
            v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
            ++pos_;
        }
        return v;
    }
    size_t position() const { return pos_; }
    // Accepts any position; one beyond the end shows up as Overrun at the next bit read.
    void seek(size_t bit) { pos_ = bit; }

  private:
    const unsigned char* data_;
    size_t bits_;
    size_t pos_ = 0;
};

// Reads one codeword of the table bit by bit, never past limit.
bool read_code(BitReader& br, size_t limit, const CodeTable& table, Symbol* out) {
    // Huffman codes are prefix-free, so the first match is the symbol. False means either that the
    // limit came first or that no code of the table fits; the caller words the fault.
    uint32_t code = 0;
    for (int len = 1; len <= table.max_length; ++len) {
        // Tested before each bit, because the buffer may go on past the granule and the reader
        // alone would not stop there.
        if (br.position() >= limit) return false;
        code = (code << 1) | br.get(1);
        auto it = table.by_code.find({len, code});
        if (it != table.by_code.end()) {
            *out = it->second;
            return true;
        }
    }
    return false;
}

// In kbit/s, by version_id (0 is MPEG-2, 1 is MPEG-1) and bitrate_index. parse_header rejects
// indexes 0 and 15 before a frame length is computed from this table.
const int BITRATES[2][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1}};
const int RATES[2][4] = {{22050, 24000, 16000, -1}, {44100, 48000, 32000, -1}};
// Bit lengths of MPEG-1 scalefactors by scalefac_compress, for the lower and the upper bands: 12
// gives 3 and 2 bits.
const int SLEN1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int SLEN2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
// MPEG-2 scalefactor partitions: [table][long, short, mixed][partition].
const int LSF_BANDS[3][3][4] = {{{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
                                {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
                                {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}};

struct Failure {
    std::string field, message;
    int frame = -1;  // -1: the frame being parsed
};

// Leaves the frame at -1, which walk replaces with the index of the frame being parsed.
[[noreturn]] void fail(const std::string& field, const std::string& message) {
    throw Failure{field, message};
}

// For a fault that belongs to an earlier frame than the one being parsed.
[[noreturn]] void fail_frame(int frame, const std::string& field, const std::string& message) {
    throw Failure{field, message, frame};
}

std::string num(long v) { return std::to_string(v); }

struct Header {
    int version_id, layer, protection_bit, bitrate_index, sampling_frequency, padding_bit;
    int private_bit, mode, mode_extension, copyright, original, emphasis;
};

// Needs four readable bytes. FF FB 90 00, for example, gives version_id 1, layer code 1, no CRC,
// bitrate_index 9 (128 kbit/s) and sampling_frequency 0 (44100 Hz).
Header parse_header(const unsigned char* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) fail("syncword", "no frame header here");
    Header h;
    // The bit above the version bit completes the 12-bit syncword of MPEG-1 and MPEG-2; MPEG 2.5
    // clears it.
    if (((p[1] >> 4) & 1) != 1) fail("ID", "reserved version (MPEG 2.5) is not produced");
    h.version_id = (p[1] >> 3) & 1;
    h.layer = (p[1] >> 1) & 3;
    h.protection_bit = p[1] & 1;
    h.bitrate_index = p[2] >> 4;
    h.sampling_frequency = (p[2] >> 2) & 3;
    h.padding_bit = (p[2] >> 1) & 1;
    h.private_bit = p[2] & 1;
    h.mode = p[3] >> 6;
    h.mode_extension = (p[3] >> 4) & 3;
    h.copyright = (p[3] >> 3) & 1;
    h.original = (p[3] >> 2) & 1;
    h.emphasis = p[3] & 3;
    if (h.layer != 1) fail("layer", "layer code " + num(h.layer) + " is not Layer III");
    if (h.bitrate_index == 15) fail("bitrate_index", "forbidden value 15");
    if (h.bitrate_index == 0) fail("bitrate_index", "free format is not produced");
    if (h.sampling_frequency == 3) fail("sampling_frequency", "reserved value 3");
    if (h.emphasis == 2) fail("emphasis", "reserved value 2");
    // Mode 1 is joint stereo. Of the two extension bits the low one means intensity stereo and the
    // high one mid/side stereo, so 0 and 2 pass.
    if (h.mode != 1 && h.mode_extension != 0) fail("mode_extension", "set outside joint stereo");
    if (h.mode_extension & 1) fail("mode_extension", "intensity stereo is not produced");
    return h;
}

bool holds_info_tag(const unsigned char* p, size_t frame_bytes, int side_info_bytes) {
    // The tag sits where main data would start: 4 + 32 = 36 bytes into an MPEG-1 stereo frame. The
    // size test comes first so that the comparison stays inside the frame.
    const size_t t = 4 + static_cast<size_t>(side_info_bytes);
    return frame_bytes >= t + 4 &&
           (std::memcmp(p + t, "Xing", 4) == 0 || std::memcmp(p + t, "Info", 4) == 0);
}

// Takes 59 bits for MPEG-1 and 63 for MPEG-2. Both window branches consume 22 bits, so the fields
// after them stay aligned either way.
void read_granule_side(BitReader& br, bool mpeg1, CheckedGranule* g) {
    // Fields that a branch below does not transmit, such as block_type or the third table_select,
    // must read as 0, and later checks depend on that.
    std::memset(g, 0, sizeof *g);
    g->part2_3_length = static_cast<int>(br.get(12));
    g->big_values = static_cast<int>(br.get(9));
    g->global_gain = static_cast<int>(br.get(8));
    g->scalefac_compress = static_cast<int>(br.get(mpeg1 ? 4 : 9));
    g->window_switching_flag = static_cast<int>(br.get(1));
    if (g->window_switching_flag) {
        g->block_type = static_cast<int>(br.get(2));
        g->mixed_block_flag = static_cast<int>(br.get(1));
        for (int i = 0; i < 2; ++i) g->table_select[i] = static_cast<int>(br.get(5));
        for (int i = 0; i < 3; ++i) g->subblock_gain[i] = static_cast<int>(br.get(3));
        // These counts are implied, not transmitted. read_huffman sets its own region borders for
        // window switching and does not read them.
        g->region0_count = g->block_type == 2 ? 8 : 7;
        g->region1_count = 36 - g->region0_count;  // no third region
    } else {
        for (int i = 0; i < 3; ++i) g->table_select[i] = static_cast<int>(br.get(5));
        g->region0_count = static_cast<int>(br.get(4));
        g->region1_count = static_cast<int>(br.get(3));
    }
    if (mpeg1) g->preflag = static_cast<int>(br.get(1));
    g->scalefac_scale = static_cast<int>(br.get(1));
    g->count1table_select = static_cast<int>(br.get(1));
}

// Scalefactor selection information applies to long blocks only: with a
// short block in either granule of a channel every scfsi bit must be 0.
void check_scfsi(const CheckedFrame& f) {
    for (int ch = 0; ch < f.channels; ++ch) {
        // A channel that shares nothing passes whatever its block types are. The loop below visits
        // two granules, which fits because frame calls this for MPEG-1 alone.
        const bool any = f.scfsi[ch][0] | f.scfsi[ch][1] | f.scfsi[ch][2] | f.scfsi[ch][3];
        if (!any) continue;
        for (int gr = 0; gr < 2; ++gr) {
            const CheckedGranule& g = f.gr[gr][ch];
            if (g.window_switching_flag && g.block_type == 2)
                fail("scfsi",
                     "set for channel " + num(ch) + " with short blocks in granule " + num(gr));
        }
    }
}

// Runs before decoding, because read_huffman relies on it: 288 pairs fill the 576 lines exactly,
// and a larger count would write past values.
void check_granule_side(const CheckedGranule& g) {
    if (g.big_values > 288) fail("big_values", num(g.big_values) + " exceeds 288");
    if (g.window_switching_flag && g.block_type == 0)
        fail("block_type", "0 with window_switching_flag set");
    if (g.mixed_block_flag) fail("mixed_block_flag", "mixed blocks are not produced");
    for (int i = 0; i < 3; ++i) {
        const int t = g.table_select[i];
        if (t == 4 || t == 14) fail("table_select", "table " + num(t) + " does not exist");
    }
}

// Reads the scalefactors of one granule and channel; returns the bits read.
void read_scalefactors(BitReader& br, bool mpeg1, int gr, int ch, const CheckedFrame& f,
                       CheckedGranule* g, const CheckedGranule* first_granule) {
    // The bit count goes into part2_bits. The granules of a channel must be read in order, since
    // the second may copy from the first.
    const size_t start = br.position();
    if (mpeg1) {
        const int slen1 = SLEN1[g->scalefac_compress], slen2 = SLEN2[g->scalefac_compress];
        g->slen[0] = slen1;
        g->slen[1] = slen2;
        // Twelve bands of three windows, split evenly between the two lengths. With lengths 3 and
        // 2 that makes 18 * 3 + 18 * 2 = 90 bits.
        if (g->window_switching_flag && g->block_type == 2) {
            for (int sfb = 0; sfb < 12; ++sfb)
                for (int w = 0; w < 3; ++w)
                    g->scalefac_s[sfb][w] = static_cast<int>(br.get(sfb < 6 ? slen1 : slen2));
        } else {
            static const int GROUP_START[5] = {0, 6, 11, 16, 21};
            for (int group = 0; group < 4; ++group) {
                // Only the second granule can share. A shared group takes no bits from the stream
                // and copies the first granule's values.
                const bool shared = gr == 1 && f.scfsi[ch][group];
                for (int sfb = GROUP_START[group]; sfb < GROUP_START[group + 1]; ++sfb) {
                    if (shared) {
                        g->scalefac_l[sfb] = first_granule->scalefac_l[sfb];
                    } else {
                        g->scalefac_l[sfb] = static_cast<int>(br.get(sfb < 11 ? slen1 : slen2));
                    }
                }
            }
        }
    } else {
        // MPEG-2 packs four lengths into one 9-bit number, and its range picks the partition
        // table. 275 gives 17 and 3, hence lengths 3, 2, 0 and 3; for long blocks that is 6 * 3 +
        // 5 * 2 + 5 * 3 = 43 bits.
        int sfc = g->scalefac_compress, table;
        int* slen = g->slen;
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc & 15) >> 2;
            slen[3] = sfc & 3;
            g->preflag = 0;
            table = 0;
        } else if (sfc < 500) {
            // 450 leaves 50, which splits into 12 and 2, hence lengths 2, 2, 2 and 0.
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5;
            slen[1] = (sfc >> 2) % 5;
            slen[2] = sfc & 3;
            slen[3] = 0;
            g->preflag = 0;
            table = 1;
        } else {
            sfc -= 500;
            if (sfc >= 12) fail("scalefac_compress", num(g->scalefac_compress) + " beyond 511");
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            slen[2] = slen[3] = 0;
            // MPEG-2 has no preflag bit in the side information; this range of scalefac_compress
            // implies it.
            g->preflag = 1;
            table = 2;
        }
        const bool is_short = g->window_switching_flag && g->block_type == 2;
        // Mixed blocks were rejected earlier, so the third row is not picked. The long rows add up
        // to 21 bands and the short rows to 36 values, which keeps the index inside the arrays.
        const int* counts = LSF_BANDS[table][is_short ? 1 : 0];
        int index = 0;  // long band, or short (band, window) in band-major order
        for (int part = 0; part < 4; ++part) {
            for (int i = 0; i < counts[part]; ++i, ++index) {
                const int v = static_cast<int>(br.get(slen[part]));
                if (is_short) {
                    // Index 7 is band 2, window 1.
                    g->scalefac_s[index / 3][index % 3] = v;
                } else {
                    g->scalefac_l[index] = v;
                }
            }
        }
    }
    g->part2_bits = static_cast<int>(br.position() - start);
}

// Reads n bits that must lie within the granule's part2_3_length.
uint32_t get_within(BitReader& br, size_t end, int n, int line) {
    // Tested before reading, so a value cut off by the granule's end is reported instead of being
    // completed with the next granule's bits.
    if (br.position() + static_cast<size_t>(n) > end)
        fail("part2_3_length",
             "the granule's bits end inside the escape or sign bits at line " + num(line));
    return br.get(n);
}

// Fills all 576 values: pairs up to big_values, then quadruples until the bits run out, then
// zeros. The reader must stand just behind the scalefactors, and end is the granule's last bit
// plus one.
void read_huffman(BitReader& br, size_t end, int sample_rate, CheckedGranule* g) {
    const Reference& ref = reference();
    const std::vector<int>& lb = ref.long_bands.at(sample_rate);
    int region1_start, region2_start;
    if (g->window_switching_flag) {
        region1_start = g->block_type == 2 ? 36 : lb[8];
        region2_start = 576;
    } else {
        // The counts are stored less one, so 5 and 3 put the borders at bands 6 and 10. The
        // largest sum is 15 + 7 + 2 = 24, so the index is held at 22, the end of the last band.
        const int i1 = g->region0_count + 1, i2 = g->region0_count + g->region1_count + 2;
        region1_start = lb[i1 > 22 ? 22 : i1];
        region2_start = lb[i2 > 22 ? 22 : i2];
    }
    const int big_end = g->big_values * 2;
    int i = 0;
    for (; i < big_end; i += 2) {
        const int region = i < region1_start ? 0 : i < region2_start ? 1 : 2;
        const int t = g->table_select[region];
        // Table 0 codes a pair of zeros in no bits at all.
        if (t == 0) {
            g->values[i] = g->values[i + 1] = 0;
            continue;
        }
        const CodeTable& table = ref.big[t];
        Symbol s;
        if (!read_code(br, end, table, &s))
            fail("big_values", "no codeword of table " + num(t) + " at line " + num(i));
        int xy[2] = {s.x, s.y};
        for (int k = 0; k < 2; ++k) {
            // 15 is the escape value: with 4 linbits reading 0110 it becomes 21, and a sign bit of
            // 1 makes it -21. The extra bits and sign of x come before those of y, and a zero has
            // no sign bit.
            if (ref.linbits[t] > 0 && xy[k] == 15)
                xy[k] += static_cast<int>(get_within(br, end, ref.linbits[t], i + k));
            if (xy[k] != 0 && get_within(br, end, 1, i + k)) xy[k] = -xy[k];
        }
        g->values[i] = xy[0];
        g->values[i + 1] = xy[1];
    }
    const CodeTable& quads = ref.count1[g->count1table_select];
    g->count1_quads = 0;
    // The number of quadruples is not transmitted; they go on until part2_3_length is used up. The
    // test against 576 keeps the writes inside values.
    while (br.position() < end) {
        if (i + 4 > 576) fail("count1", "count1 region runs past line 576");
        Symbol s;
        if (!read_code(br, end, quads, &s))
            fail("part2_3_length", "the granule's bits end inside a count1 codeword");
        for (int k = 0; k < 4; ++k) {
            // The index holds the four lines from the high bit down: 10 (1010) makes the first and
            // third nonzero, each followed by its own sign bit in line order.
            int v = (s.y >> (3 - k)) & 1;
            if (v != 0 && get_within(br, end, 1, i + k)) v = -v;
            g->values[i + k] = v;
        }
        i += 4;
        ++g->count1_quads;
    }
    for (; i < 576; ++i) g->values[i] = 0;
}

// The first set bit of `bytes` in [from, to) (bit positions), or -1.
long first_set_bit(const std::vector<unsigned char>& bytes, size_t from, size_t to) {
    // An empty range gives -1.
    for (size_t bit = from; bit < to; ++bit)
        if ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1u) return static_cast<long>(bit);
    return -1;
}

// The ancillary area of frame `frame`, main-data bits [from, to), must be
// zero stuffing.
void check_ancillary(const std::vector<unsigned char>& main_data, size_t from, size_t to,
                     int frame) {
    // The blame goes to the given frame because its stuffing can be judged only once the next
    // frame, or the stream's end, shows where it stops.
    const long bit = first_set_bit(main_data, from, to);
    if (bit >= 0)
        fail_frame(frame, "ancillary data",
                   "bit " + num(bit - static_cast<long>(from)) + " of " +
                       num(static_cast<long>(to - from)) + " after the frame's granules is set");
}

}  // namespace

// Feeds the low bits of value, highest first, into a CRC with polynomial 0x8005. The caller
// supplies the start value and chains calls; from 0, a single 1 bit gives 0x8005.
unsigned crc16_update(unsigned crc, unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        const unsigned bit = (value >> i) & 1u;
        const unsigned top = (crc >> 15) & 1u;
        crc = (crc << 1) & 0xFFFFu;
        if (top ^ bit) crc ^= 0x8005u;
    }
    return crc;
}

// Counts the kept frames, so a walk told not to keep them yields 0 here.
int StreamCheck::audio_frames() const {
    int n = 0;
    for (const CheckedFrame& f : frames) n += f.info_frame ? 0 : 1;
    return n;
}

std::string StreamCheck::describe() const {
    if (ok) return "stream ok: " + num(static_cast<long>(frames.size())) + " frames";
    return "frame " + num(bad_frame) + ", field " + field + ": " + message;
}

// Loads the tables up front, so missing or malformed listings throw from the constructor and not
// in the middle of a stream.
StreamWalk::StreamWalk(const CheckOptions& options, bool keep_frames)
    : options_(options), keep_frames_(keep_frames) {
    (void)reference();
}

// After a fault further input is ignored, so the first fault is the one reported.
void StreamWalk::feed(const unsigned char* data, size_t size) {
    if (!result_.ok || size == 0) return;
    // Bytes that did not make a whole frame wait in pending_; a piece that
    // finds none waiting is walked where it lies.
    if (pending_.empty()) {
        const size_t used = walk(data, size, false);
        pending_.assign(data + used, data + size);
    } else {
        pending_.insert(pending_.end(), data, data + size);
        // The erase waits until walk has returned, since walk reads straight from pending_.
        const size_t used = walk(pending_.data(), pending_.size(), false);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

// Walks the remainder even when it is empty, because the empty-stream test and the last frame's
// stuffing check run only with last set.
StreamCheck StreamWalk::finish() {
    if (result_.ok) {
        const size_t used = walk(pending_.data(), pending_.size(), true);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return result_;
}

// Walks the whole frames at the front of data (stream offset offset_);
// returns the bytes used. At the end of the stream (last) what remains must
// be nothing or the permitted tag.
size_t StreamWalk::walk(const unsigned char* data, size_t size, bool last) {
    size_t pos = 0;
    try {
        if (!leading_done_) {
            // Nothing is consumed until the whole reserved area has arrived, so the check on it
            // starts again from its first byte.
            if (size < options_.leading_zero_bytes) {
                if (last) fail("reserved frame", "stream shorter than it");
                return 0;
            }
            for (size_t i = 0; i < options_.leading_zero_bytes; ++i)
                if (data[i] != 0)
                    fail("reserved frame", "byte " + num(static_cast<long>(i)) + " is not zero");
            pos = options_.leading_zero_bytes;
            leading_done_ = true;
        }
        // The second condition enters the loop with nothing left, so that a stream without a
        // single frame is reported.
        while (pos < size || (last && index_ == 0)) {
            if (index_ == 0 && last && pos == size) fail("syncword", "the stream holds no frame");
            const size_t left = size - pos;
            // A tag may follow the last frame; until the stream ends it may be one.
            if (options_.allow_trailing_id3 && left <= 128 &&
                std::memcmp(data + pos, "TAG", left < 3 ? left : 3) == 0) {
                if (!last) break;
                // At the end only a complete tag of 128 bytes is accepted; a shorter one falls
                // through and fails as a header.
                if (left == 128) {
                    pos = size;
                    break;
                }
            }
            if (left < 4) {
                if (last) fail("header", "stream ends inside a header");
                break;
            }
            CheckedFrame f;
            std::memset(&f, 0, sizeof f);
            f.offset = static_cast<size_t>(offset_) + pos;
            const Header h = parse_header(data + pos);
            const bool mpeg1 = h.version_id == 1;
            // MPEG-1 at 128 kbit/s and 44100 Hz gives 144 * 128000 / 44100 = 417 after truncation,
            // plus 1 with padding. MPEG-2 frames hold half as many samples, hence 72.
            const int frame_bytes = (mpeg1 ? 144 : 72) * BITRATES[h.version_id][h.bitrate_index] *
                                        1000 / RATES[h.version_id][h.sampling_frequency] +
                                    h.padding_bit;
            if (left < static_cast<size_t>(frame_bytes)) {
                if (last)
                    fail("frame length", "stream ends " + num(static_cast<long>(left)) +
                                             " bytes into a frame of " + num(frame_bytes));
                break;
            }
            frame(data + pos, &f);
            // Advances only after the frame has passed, so after a fault the count of used bytes
            // ends before the bad frame.
            pos += static_cast<size_t>(f.frame_bytes);
            ++index_;
        }
        // After the last frame's granules nothing but stuffing remains.
        if (last && !options_.allow_ancillary_data && last_audio_ >= 0)
            check_ancillary(main_data_, granules_end_, main_data_.size() * 8, last_audio_);
    } catch (const Failure& failure) {
        result_.ok = false;
        result_.bad_frame = failure.frame >= 0 ? failure.frame : index_;
        result_.field = failure.field;
        result_.message = failure.message;
    } catch (const Overrun&) {
        // This comes from the side information reader: frame renames an overrun in the
        // scalefactors, and read_huffman keeps within the granule's end.
        result_.ok = false;
        result_.bad_frame = index_;
        result_.field = "side information";
        result_.message = "runs past the frame";
    }
    // The caller must drop exactly the bytes returned, or the frame offsets drift from the stream.
    offset_ += static_cast<int64_t>(pos);
    return pos;
}

// One whole frame at p, its header parsed.
void StreamWalk::frame(const unsigned char* p, CheckedFrame* out) {
    // The caller guarantees that all the frame's bytes are present at p. index_ still names this
    // frame here, because walk raises it afterwards.
    const Header h = parse_header(p);
    CheckedFrame& f = *out;
    f.version_id = h.version_id;
    f.layer = h.layer;
    f.protection_bit = h.protection_bit;
    f.bitrate_index = h.bitrate_index;
    f.sampling_frequency = h.sampling_frequency;
    f.padding_bit = h.padding_bit;
    f.private_bit = h.private_bit;
    f.mode = h.mode;
    f.mode_extension = h.mode_extension;
    f.copyright = h.copyright;
    f.original = h.original;
    f.emphasis = h.emphasis;
    const bool mpeg1 = h.version_id == 1;
    f.bitrate_kbps = BITRATES[h.version_id][h.bitrate_index];
    f.sample_rate = RATES[h.version_id][h.sampling_frequency];
    f.frame_bytes = (mpeg1 ? 144 : 72) * f.bitrate_kbps * 1000 / f.sample_rate + h.padding_bit;
    f.channels = h.mode == 3 ? 1 : 2;
    f.granules = mpeg1 ? 2 : 1;
    f.side_info_bytes = mpeg1 ? (f.channels == 1 ? 17 : 32) : (f.channels == 1 ? 9 : 17);
    f.info_frame = holds_info_tag(p, static_cast<size_t>(f.frame_bytes), f.side_info_bytes);

    // Header fields against what was configured (the information frame has its own
    // bitrate).
    if (options_.expect_version_id >= 0 && h.version_id != options_.expect_version_id)
        fail("ID", "version " + num(h.version_id));
    // A negative expectation leaves its field unchecked.
    if (options_.expect_sampling_frequency >= 0 &&
        h.sampling_frequency != options_.expect_sampling_frequency)
        fail("sampling_frequency", "code " + num(h.sampling_frequency));
    if (options_.expect_mode >= 0 && h.mode != options_.expect_mode)
        fail("mode", "mode " + num(h.mode));
    if (!f.info_frame) {
        if (options_.expect_protection_bit >= 0 &&
            h.protection_bit != options_.expect_protection_bit)
            fail("protection_bit", num(h.protection_bit));
        if (options_.expect_bitrate_index >= 0 && h.bitrate_index != options_.expect_bitrate_index)
            fail("bitrate_index", num(h.bitrate_index));
        if (options_.min_bitrate_index >= 0 && h.bitrate_index < options_.min_bitrate_index)
            fail("bitrate_index", num(h.bitrate_index) + " below the VBR minimum");
        if (options_.max_bitrate_index >= 0 && h.bitrate_index > options_.max_bitrate_index)
            fail("bitrate_index", num(h.bitrate_index) + " above the VBR maximum");
    }
    // The first frame, even an information frame, sets the version, sampling frequency and mode
    // that later ones must repeat.
    if (index_ > 0) {
        if (h.version_id != first_version_ || h.sampling_frequency != first_sampling_frequency_)
            fail("header", "version or sampling frequency changed within the stream");
        if (h.mode != first_mode_) fail("mode", "channel mode changed within the stream");
    } else {
        first_version_ = h.version_id;
        first_sampling_frequency_ = h.sampling_frequency;
        first_mode_ = h.mode;
    }

    // Side information, protected by the CRC when present.
    size_t side_start = 4;
    // -1 marks a frame without a CRC, a value that no 16-bit checksum takes.
    f.crc = -1;
    if (h.protection_bit == 0) {
        f.crc = (p[4] << 8) | p[5];
        side_start = 6;
    }
    // Covers the side information alone, so reading too much throws instead of running into main
    // data.
    BitReader side(p + side_start, static_cast<size_t>(f.side_info_bytes));
    f.main_data_begin = static_cast<int>(side.get(mpeg1 ? 9 : 8));
    // The width pads the side information to whole bytes: MPEG-1 mono takes 9 + 5 + 4 + 2 * 59 =
    // 136 bits, or 17 bytes.
    f.private_bits =
        static_cast<int>(side.get(mpeg1 ? (f.channels == 1 ? 5 : 3) : (f.channels == 1 ? 1 : 2)));
    if (mpeg1)
        for (int ch = 0; ch < f.channels; ++ch)
            for (int b = 0; b < 4; ++b) f.scfsi[ch][b] = static_cast<int>(side.get(1));
    for (int gr = 0; gr < f.granules; ++gr)
        for (int ch = 0; ch < f.channels; ++ch) read_granule_side(side, mpeg1, &f.gr[gr][ch]);
    if (h.protection_bit == 0) {
        // Covers the last two header bytes and the side information; the first two header bytes
        // and the CRC itself stay out.
        unsigned crc = 0xFFFF;
        crc = crc16_update(crc, p[2], 8);
        crc = crc16_update(crc, p[3], 8);
        for (int i = 0; i < f.side_info_bytes; ++i) crc = crc16_update(crc, p[side_start + i], 8);
        if (static_cast<int>(crc) != f.crc)
            fail("crc_check",
                 "transmitted " + num(f.crc) + ", computed " + num(static_cast<long>(crc)));
    }
    const size_t main_start = side_start + static_cast<size_t>(f.side_info_bytes);
    if (main_start > static_cast<size_t>(f.frame_bytes))
        fail("frame length", "no room for the side information");

    // Returning here leaves main_data_, granules_end_ and last_audio_ alone, so the next frame's
    // back-pointer is measured against the last audio frame.
    if (f.info_frame) {
        // The information frame decodes as silence and carries no main data.
        keep(f);
        return;
    }
    if (f.private_bits != 0) fail("private_bits", "not zero");
    for (int gr = 0; gr < f.granules; ++gr)
        for (int ch = 0; ch < f.channels; ++ch) check_granule_side(f.gr[gr][ch]);
    if (mpeg1) check_scfsi(f);

    // The back-pointer may reach only into main data of earlier frames
    // that the previous frame's granules did not use; a partly used
    // byte is used.
    const size_t previous_end = (granules_end_ + 7) / 8;
    // If the last granules ended at bit 8001, 1001 bytes are used; of 1200 bytes held, 199 remain
    // for the back-pointer.
    const size_t available = main_data_.size() - previous_end;
    if (static_cast<size_t>(f.main_data_begin) > available)
        fail("main_data_begin", num(f.main_data_begin) + " bytes back, but only " +
                                    num(static_cast<long>(available)) +
                                    " unused bytes precede the frame");
    const size_t data_start = main_data_.size() - static_cast<size_t>(f.main_data_begin);
    // Only now is the start of this frame's data known, so the gap between the previous granules
    // and that start can be tested as stuffing.
    if (!options_.allow_ancillary_data && last_audio_ >= 0)
        check_ancillary(main_data_, granules_end_, data_start * 8, last_audio_);
    // Must follow the size computations above, which need the length without this frame, and
    // precede the reader, as growing the vector may move its bytes.
    main_data_.insert(main_data_.end(), p + main_start, p + f.frame_bytes);

    BitReader br(main_data_.data(), main_data_.size());
    br.seek(data_start * 8);
    for (int gr = 0; gr < f.granules; ++gr) {
        for (int ch = 0; ch < f.channels; ++ch) {
            CheckedGranule* g = &f.gr[gr][ch];
            const size_t granule_start = br.position();
            // The granules lie back to back: each ends where part2_3_length says, and the next
            // starts right there.
            const size_t granule_end = granule_start + static_cast<size_t>(g->part2_3_length);
            if (granule_end > main_data_.size() * 8)
                fail("part2_3_length", "granule " + num(gr) + " channel " + num(ch) +
                                           " runs past the end of the frame");
            try {
                read_scalefactors(br, mpeg1, gr, ch, f, g, &f.gr[0][ch]);
            } catch (const Overrun&) {
                fail("scalefactors", "run past the main data");
            }
            // part2_3_length counts scalefactors and Huffman bits together, so scalefactors alone
            // must not exceed it.
            if (br.position() > granule_end)
                fail("part2_3_length",
                     "shorter than the scalefactors of granule " + num(gr) + " channel " + num(ch));
            try {
                read_huffman(br, granule_end, f.sample_rate, g);
            } catch (Failure& failure) {
                // The fault is caught by reference and rethrown as the same object, so walk sees
                // the longer message.
                failure.message += " (granule " + num(gr) + " channel " + num(ch) + ")";
                throw;
            }
        }
    }
    // The next frame measures its back-pointer from here, and last_audio_ names the frame to blame
    // for bad stuffing after it.
    granules_end_ = br.position();
    last_audio_ = index_;
    ++audio_frames_;
    // Main data before the last granules' end is out of every later
    // back-pointer's reach: a long stream keeps only what follows.
    const size_t reachable_from = granules_end_ / 8;
    // Trimming waits for more than 1 MiB, so the move of the remaining bytes is rare. The end
    // position shifts with it: bit 8388620 lies in byte 1048577, and after the cut it is bit 4 of
    // byte 0.
    if (reachable_from > (size_t{1} << 20)) {
        main_data_.erase(main_data_.begin(),
                         main_data_.begin() + static_cast<std::ptrdiff_t>(reachable_from));
        granules_end_ -= reachable_from * 8;
    }
    keep(f);
}

// The callback runs before the frame is stored and also when none are kept, so a long stream can
// be inspected without holding its frames.
void StreamWalk::keep(const CheckedFrame& f) {
    if (on_frame_) on_frame_(f);
    if (keep_frames_) result_.frames.push_back(f);
}

// Checks a complete stream in one call: a single feed, then finish for the tail.
StreamCheck check_stream(const unsigned char* data, size_t size, const CheckOptions& options) {
    StreamWalk walk(options);
    walk.feed(data, size);
    return walk.finish();
}

}  // namespace krel::test
