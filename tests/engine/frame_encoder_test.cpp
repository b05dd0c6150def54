/*
 * Drives the encoder's frame writer with synthetic granules, then reads the bytes back with a
 * parser and CRC written here from the standard's syntax, and with libmpg123. Field tests call
 * single encoding functions. Stream tests go through encode_stream, which keeps what it handed
 * over in frames_ and the bytes in out_, and check_stream or decode then compares the two. The
 * encoder, assembly and reservoir states and the bands pointer are globals shared with the
 * encoder, so start_stream has to run before a stream is encoded and before granules are generated
 * or decoded.
 */
#include "engine/frame_encoder.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <mpg123.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/band_tables.h"
#include "engine/bitstream.h"
#include "engine/frame_assembly.h"
#include "engine/huffman.h"
#include "engine/krel.h"
#include "engine/reservoir.h"
#include "engine/testing.h"
#include "tests/support/context.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/reference.h"

namespace krel {

using test::assembly_state;
using test::frame_encoder_state;

using test::bands;
using test::reservoir_state;
namespace {

// ---------------------------------------------------------------------------
// Oracles read from the standard's tables and syntax, independent of the
// encoder's own tables.

struct Code {
    // Right-aligned codeword value. Leading zeros are part of a codeword, so the value identifies
    // a code only together with its length in bits.
    uint32_t code;
    int length;
};

// The reference codes in one shape for both kinds of table: pairs[t] by
// (x, y) for the big-value tables, pairs[32 + k] by (8v + 4w + 2x + y, 0)
// for count1 table k.
struct ReferenceTables {
    std::map<std::pair<int, int>, Code> pairs[34];
    // Escape bits for each big-value table. Entries 32 and 33 belong to the count1 tables and stay
    // 0.
    int linbits[34] = {};
};

// Builds the tables on first use and keeps them for the rest of the run. Throws when the listings
// are not available, so tests that compare codewords directly or decode non-zero spectra start
// with KREL_REQUIRE_REFERENCE.
const ReferenceTables& reference() {
    static const ReferenceTables tables = [] {
        const test::ReferenceListings* listings = test::reference_listings();
        if (listings == nullptr) throw std::runtime_error(test::reference_missing_message());
        ReferenceTables r;
        for (int t = 0; t < 32; ++t) {
            r.linbits[t] = listings->linbits[t];
            for (const auto& [xy, c] : listings->big[t]) r.pairs[t][xy] = Code{c.code, c.length};
        }
        // The two count1 tables follow the 32 big-value tables. Their index goes in the first half
        // of the key and the second half is 0, so read_code can search both kinds.
        for (int k = 0; k < 2; ++k)
            for (const auto& [index, c] : listings->count1[k])
                r.pairs[32 + k][{index, 0}] = Code{c.code, c.length};
        return r;
    }();
    return tables;
}

// CRC-16 with generator 0x8005 preset to all ones, one byte at a time.
uint16_t crc16_bytes(const unsigned char* data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register, because the bits are taken most significant
        // first.
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        // Eight shifts per byte. The arithmetic is done in int, so the cast back to 16 bits is
        // what drops the bit shifted out at the top.
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// Reads bits most significant first from a vector it refers to but does not copy, so the vector
// has to outlive the reader.
class BitReader {
  public:
    explicit BitReader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    // Returns the next n bits as an unsigned number. With n = 0 it returns 0 and does not move,
    // which is how scalefactors of length 0 are read.
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t bit() {
        // Past the end, zeros are returned and the position stands still. The flag stays set from
        // then on, so a caller can read a whole frame and test it once.
        if (pos_ >= bytes_.size() * 8) {
            overrun_ = true;
            return 0;
        }
        // Position 10, for example, is byte 1 shifted right by 5, the third bit from the top of
        // that byte.
        const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }
    size_t pos() const { return pos_; }
    // Moves to an absolute bit position. An overrun already recorded is not cleared.
    void seek(size_t pos) { pos_ = pos; }
    bool overrun() const { return overrun_; }

  private:
    const std::vector<unsigned char>& bytes_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// Reads one codeword of `table` by growing a prefix until it matches.
bool read_code(BitReader* r, const std::map<std::pair<int, int>, Code>& table, int* a, int* b) {
    uint32_t code = 0;
    // No codeword is tried beyond 19 bits, which bounds the search when the stream is damaged or
    // misread.
    for (int len = 1; len <= 19; ++len) {
        code = (code << 1) | r->bit();
        // Length and value must both match, since 1 and 01 have the same numeric value. The codes
        // are prefix-free, so the first match is the right one.
        for (const auto& entry : table) {
            if (entry.second.length == len && entry.second.code == code) {
                *a = entry.first.first;
                *b = entry.first.second;
                return true;
            }
        }
    }
    // On failure the outputs keep their old values and 19 bits have been consumed.
    return false;
}

// Completes one value of a pair after its codeword: first the escape bits, then the sign. In table
// 24, with 4 escape bits, a 15 followed by 0001 and 1 becomes 15 + 1 = 16 and then -16.
int read_big_value(BitReader* r, int t, int v) {
    // Below table 16 a 15 is a plain value with no escape bits behind it.
    const int linbits = t >= 16 ? reference().linbits[t] : 0;
    if (t >= 16 && v == 15) v += static_cast<int>(r->get(linbits));
    // A zero carries no sign bit, so none may be consumed for it.
    if (v != 0 && r->bit() != 0) v = -v;
    return v;
}

// Decodes the Huffman data of one granule as the standard reads it.
void decode_huffman(BitReader* r, const GranuleInfo& gi, int32_t q[576]) {
    // Lines above the coded part are not in the stream and have to come out as zero.
    std::fill(q, q + 576, 0);
    // big_values counts pairs of lines, not single lines.
    const int big_lines = 2 * gi.big_values;
    auto pair = [&](int t, int* x, int* y) {
        // Table 0 has no codewords: the pair is zero and takes no bits.
        if (t == 0) {
            *x = *y = 0;
            return;
        }
        // A failed assertion leaves just this lambda. The failure is recorded, x and y keep the
        // zeros set by the caller, and decoding goes on with the next pair.
        ASSERT_TRUE(read_code(r, reference().pairs[t], x, y)) << "no codeword of table " << t;
        *x = read_big_value(r, t, *x);
        *y = read_big_value(r, t, *y);
    };
    // Short blocks are read band by band and window by window across the whole spectrum, without
    // looking at big_values. This fits random_granule, which sets 288 pairs for them.
    if (gi.block_type == SHORT_TYPE) {
        for (int sfb = 0; sfb < 13; ++sfb) {
            const int start = bands->short_start[sfb];
            const int t = start < 12 ? gi.table_select[0] : gi.table_select[1];
            for (int w = 0; w < 3; ++w)
                for (int k = start; k < bands->short_start[sfb + 1]; k += 2) {
                    int x = 0;
                    int y = 0;
                    pair(t, &x, &y);
                    q[3 * k + w] = x;
                    q[3 * k + 3 + w] = y;
                }
        }
    } else {
        // The counts are stored as one less than the number of bands, so region 0 ends at band
        // region0_count + 1 and region 1 ends region1_count + 1 bands later.
        const int r1 = bands->long_start[gi.region0_count + 1];
        const int r2 = bands->long_start[gi.region0_count + gi.region1_count + 2];
        for (int j = 0; j < big_lines; j += 2) {
            const int t = j < r1   ? gi.table_select[0]
                          : j < r2 ? gi.table_select[1]
                                   : gi.table_select[2];
            int x = 0;
            int y = 0;
            pair(t, &x, &y);
            q[j] = x;
            q[j + 1] = y;
        }
    }
    // The count1 part starts right after the big values, in groups of four lines whose magnitudes
    // are 0 or 1.
    for (int i = big_lines; i < big_lines + 4 * gi.count1_quads; i += 4) {
        int index = 0;
        int unused = 0;
        ASSERT_TRUE(read_code(r, reference().pairs[32 + gi.count1table_select], &index, &unused));
        for (int k = 0; k < 4; ++k) {
            // The highest of the four index bits belongs to the first line. Index 10, binary 1010,
            // makes the first and third lines non-zero, and the signs follow the codeword in line
            // order.
            int v = (index >> (3 - k)) & 1;
            if (v != 0 && r->bit() != 0) v = -v;
            q[i + k] = v;
        }
    }
}

// ---------------------------------------------------------------------------
// Frames of a stream.

const int KBPS[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
// Sampling rates in Hz by version_id and sampling_frequency_index. As in the bitrate table above,
// row 0 is MPEG-2 and row 1 is MPEG-1.
const int RATES[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};

// The choices that define a test stream. The two indices are the values written to the frame
// header, and they select the entries of KBPS and RATES.
struct StreamSetup {
    int version_id;
    int channels;
    int crc;
    int bitrate_index;
    int sampling_frequency_index;
};

// Derives the encoder configuration from a setup. The remaining fields stay zero, and check_stream
// expects the matching header bits accordingly.
EncoderConfig make_config(const StreamSetup& s) {
    EncoderConfig c{};
    c.version_id = s.version_id;
    // An MPEG-1 frame holds two granules of 576 samples per channel, an MPEG-2 frame holds one.
    c.granules_per_frame = s.version_id == 1 ? 2 : 1;
    c.coded_channels = s.channels;
    // Header mode 3 is mono and mode 1 is joint stereo, which is why the decoder test expects
    // MPG123_M_JOINT for two channels.
    c.channel_mode = s.channels == 1 ? 3 : 1;
    c.crc_protected = s.crc;
    c.bitrate_index = s.bitrate_index;
    c.sampling_frequency_index = s.sampling_frequency_index;
    return c;
}

// Size of the side information alone, without the 4 header bytes and the 2 CRC bytes. For MPEG-1
// stereo, 20 bits for the frame and four granules of 59 bits give 256 bits, or 32 bytes.
int side_info_bytes(int version_id, int channels) {
    return version_id == 1 ? (channels == 2 ? 32 : 17) : (channels == 2 ? 17 : 9);
}

// Length of a whole frame, header included. The factor is the samples per frame divided by 8,
// times 1000 for kbit/s. MPEG-1 at 128 kbit/s and 44100 Hz gives 18432000 / 44100, cut to 417
// bytes, or 418 with padding.
int frame_bytes(const StreamSetup& s, int padding) {
    const int per = s.version_id == 1 ? 144000 : 72000;
    return per * KBPS[s.version_id][s.bitrate_index] /
               RATES[s.version_id][s.sampling_frequency_index] +
           padding;
}

// What was handed to the encoder for one frame, kept as the expected result for check_stream. The
// arrays are indexed by granule, then channel.
struct FrameData {
    int frame_bits;
    int padding;
    SideInfo side;  // as written (main_data_begin of this frame)
    int32_t quantized[2][2][576];
    ScaleFactors scalefactors[2][2];
};

// Reads the side information in the standard's syntax.
void read_side_info(BitReader* r, const EncoderConfig& c, SideInfo* side) {
    *side = SideInfo{};
    // The two versions differ in field widths and in which fields exist, so a wrong choice here
    // shifts everything that follows.
    const bool mpeg1 = c.version_id == 1;
    // The back-pointer counts bytes: 9 bits reach back 511 bytes in MPEG-1 and 8 bits reach 255 in
    // MPEG-2.
    side->main_data_begin = static_cast<int32_t>(r->get(mpeg1 ? 9 : 8));
    side->private_bits = static_cast<int32_t>(
        r->get(mpeg1 ? (c.coded_channels == 2 ? 3 : 5) : (c.coded_channels == 2 ? 2 : 1)));
    if (mpeg1)
        for (int ch = 0; ch < c.coded_channels; ++ch)
            for (int b = 0; b < 4; ++b) side->scfsi[ch][b] = static_cast<int32_t>(r->get(1));
    for (int gr = 0; gr < c.granules_per_frame; ++gr)
        for (int ch = 0; ch < c.coded_channels; ++ch) {
            GranuleInfo& gi = side->gr[gr][ch];
            gi.part2_3_length = static_cast<int32_t>(r->get(12));
            gi.big_values = static_cast<int32_t>(r->get(9));
            gi.global_gain = static_cast<int32_t>(r->get(8));
            gi.scalefac_compress = static_cast<int32_t>(r->get(mpeg1 ? 4 : 9));
            gi.window_switching_flag = static_cast<int32_t>(r->get(1));
            // Both branches read 22 bits: 2 + 1 + 5 + 5 + 9 with window switching, 15 + 4 + 3
            // without. The size of the side information therefore does not depend on the block
            // types.
            if (gi.window_switching_flag) {
                gi.block_type = static_cast<int32_t>(r->get(2));
                gi.mixed_block_flag = static_cast<int32_t>(r->get(1));
                gi.table_select[0] = static_cast<int32_t>(r->get(5));
                gi.table_select[1] = static_cast<int32_t>(r->get(5));
                for (int w = 0; w < 3; ++w) gi.subblock_gain[w] = static_cast<int32_t>(r->get(3));
                // With window switching the region sizes are not sent, so the values the standard
                // implies are filled in.
                if (gi.block_type == SHORT_TYPE) {
                    gi.region0_count = 8;
                } else {
                    gi.region0_count = 7;
                }
                // With region0_count 7 this gives 13, so region 1 ends at band 7 + 13 + 2 = 22,
                // the end of the long bands, and nothing is left for a third table.
                gi.region1_count = 20 - gi.region0_count;
            } else {
                for (int t = 0; t < 3; ++t) gi.table_select[t] = static_cast<int32_t>(r->get(5));
                gi.region0_count = static_cast<int32_t>(r->get(4));
                gi.region1_count = static_cast<int32_t>(r->get(3));
            }
            // MPEG-2 has no preflag bit, so there the field keeps its zero.
            if (mpeg1) gi.preflag = static_cast<int32_t>(r->get(1));
            gi.scalefac_scale = static_cast<int32_t>(r->get(1));
            gi.count1table_select = static_cast<int32_t>(r->get(1));
        }
}

// Walks a finished stream: every header where the previous frame's length
// says, fields as configured, the CRC, the side information as given, the
// back-pointer within the main data seen so far, and every granule's
// scalefactors and spectrum decoded back to what was given.
void check_stream(const std::vector<unsigned char>& out, const StreamSetup& setup,
                  const std::vector<FrameData>& frames) {
    const EncoderConfig c = make_config(setup);
    BitReader r(out);
    // The headers and side information are cut out here, because main data runs on across frame
    // boundaries as if they were not there.
    std::vector<unsigned char> main_bytes;  // main-data regions of all frames so far
    size_t frame_start = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "frame " << k);
        const FrameData& f = frames[k];
        // The length is worked out from the setup and the padding, then compared with the length
        // given to the encoder. The next frame is expected exactly this far on.
        const int length = frame_bytes(setup, f.padding);
        ASSERT_EQ(length * 8, f.frame_bits);
        ASSERT_LE(frame_start + static_cast<size_t>(length), out.size());
        // Each frame starts from its computed position, not from where the previous reads stopped.
        r.seek(frame_start * 8);
        // The sync word. A miss ends the check at once, since nothing behind it could be read
        // sensibly.
        ASSERT_EQ(r.get(12), 0xFFFu);
        EXPECT_EQ(r.get(1), static_cast<uint32_t>(setup.version_id));
        // Layer III is coded as 01.
        EXPECT_EQ(r.get(2), 1u);
        // The protection bit is inverted: 0 means that a CRC follows the header.
        EXPECT_EQ(r.get(1), setup.crc ? 0u : 1u);
        EXPECT_EQ(r.get(4), static_cast<uint32_t>(setup.bitrate_index));
        EXPECT_EQ(r.get(2), static_cast<uint32_t>(setup.sampling_frequency_index));
        EXPECT_EQ(r.get(1), static_cast<uint32_t>(f.padding));
        EXPECT_EQ(r.get(1), 0u);
        EXPECT_EQ(r.get(2), static_cast<uint32_t>(c.channel_mode));
        EXPECT_EQ(r.get(2), 0u);
        EXPECT_EQ(r.get(1), 0u);
        EXPECT_EQ(r.get(1), 1u);
        EXPECT_EQ(r.get(2), 0u);
        const int side_bytes = side_info_bytes(setup.version_id, setup.channels);
        if (setup.crc) {
            const uint32_t crc = r.get(16);
            // The CRC covers the last two header bytes and the side information. Bytes 4 and 5 of
            // the frame hold the CRC itself and are left out.
            std::vector<unsigned char> covered(out.begin() + static_cast<long>(frame_start) + 2,
                                               out.begin() + static_cast<long>(frame_start) + 4);
            covered.insert(covered.end(), out.begin() + static_cast<long>(frame_start) + 6,
                           out.begin() + static_cast<long>(frame_start) + 6 + side_bytes);
            EXPECT_EQ(crc, crc16_bytes(covered.data(), covered.size()));
        }
        SideInfo side{};
        read_side_info(&r, c, &side);
        EXPECT_EQ(side.main_data_begin, f.side.main_data_begin);
        for (int gr = 0; gr < c.granules_per_frame; ++gr)
            for (int ch = 0; ch < c.coded_channels; ++ch) {
                const GranuleInfo& a = side.gr[gr][ch];
                const GranuleInfo& e = f.side.gr[gr][ch];
                EXPECT_EQ(a.part2_3_length, e.part2_3_length);
                EXPECT_EQ(a.big_values, e.big_values);
                EXPECT_EQ(a.global_gain, e.global_gain);
                EXPECT_EQ(a.scalefac_compress, e.scalefac_compress);
                EXPECT_EQ(a.block_type, e.block_type);
                EXPECT_EQ(a.table_select[0], e.table_select[0]);
                EXPECT_EQ(a.table_select[1], e.table_select[1]);
                // The third table and the region sizes are in the stream only for granules without
                // window switching. Otherwise read_side_info has filled in implied values or left
                // zero.
                if (!a.window_switching_flag) {
                    EXPECT_EQ(a.table_select[2], e.table_select[2]);
                    EXPECT_EQ(a.region0_count, e.region0_count);
                    EXPECT_EQ(a.region1_count, e.region1_count);
                }
                EXPECT_EQ(a.count1table_select, e.count1table_select);
                if (setup.version_id == 1) {
                    EXPECT_EQ(a.preflag, e.preflag);
                }
            }
        const size_t header_bytes = 4 + (setup.crc ? 2 : 0);
        // Proves that the fields read add up to the exact size of the side information, so the
        // main data starts here.
        EXPECT_EQ(r.pos(), (frame_start + header_bytes + side_bytes) * 8);

        // This frame's data starts main_data_begin bytes before its region.
        ASSERT_LE(static_cast<size_t>(side.main_data_begin), main_bytes.size());
        // Has to be computed before this frame's own region is appended. With 100 bytes so far and
        // a back-pointer of 30, the data starts at byte 70.
        const size_t data_start = main_bytes.size() - static_cast<size_t>(side.main_data_begin);
        main_bytes.insert(main_bytes.end(),
                          out.begin() + static_cast<long>(frame_start + header_bytes + side_bytes),
                          out.begin() + static_cast<long>(frame_start) + length);
        // A new reader for each frame also starts with a clear overrun flag.
        BitReader m(main_bytes);
        m.seek(data_start * 8);
        for (int gr = 0; gr < c.granules_per_frame; ++gr)
            for (int ch = 0; ch < c.coded_channels; ++ch) {
                SCOPED_TRACE(testing::Message() << "granule " << gr << " channel " << ch);
                // The decoding below uses the given granule, not the one read back, because it
                // needs values that are not sent as such, among them part2_length, count1_quads
                // and the partition table.
                const GranuleInfo& gi = f.side.gr[gr][ch];
                const ScaleFactors& sf = f.scalefactors[gr][ch];
                const size_t granule_start = m.pos();
                if (setup.version_id == 1) {
                    const int slen1 = SLEN1_TABLE[gi.scalefac_compress];
                    const int slen2 = SLEN2_TABLE[gi.scalefac_compress];
                    if (gi.block_type == SHORT_TYPE) {
                        for (int sfb = 0; sfb < 12; ++sfb)
                            for (int w = 0; w < 3; ++w)
                                EXPECT_EQ(static_cast<int>(m.get(sfb < 6 ? slen1 : slen2)),
                                          sf.short_bands[sfb][w]);
                    } else {
                        // Bounds of the four scfsi groups of long bands. The first two groups,
                        // bands 0 to 10, use slen1 and the other two use slen2.
                        const int first[5] = {0, 6, 11, 16, 21};
                        for (int g = 0; g < 4; ++g) {
                            // Granule 1 shares these scalefactors with granule 0, so no bits were
                            // sent for them.
                            if (gr == 1 && f.side.scfsi[ch][g]) continue;
                            for (int sfb = first[g]; sfb < first[g + 1]; ++sfb)
                                EXPECT_EQ(static_cast<int>(m.get(g < 2 ? slen1 : slen2)),
                                          sf.long_bands[sfb]);
                        }
                    }
                } else {
                    // The band number runs on across the four partitions, each with its own length
                    // in slen.
                    int sfb = 0;
                    for (int p = 0; p < 4; ++p) {
                        // For short blocks the partition counts single scalefactors, three to a
                        // band, hence the division by 3 below.
                        const int n = gi.sfb_partition_table[p];
                        if (gi.block_type == SHORT_TYPE) {
                            for (int i = 0; i < n / 3; ++i, ++sfb)
                                for (int w = 0; w < 3; ++w)
                                    EXPECT_EQ(static_cast<int>(m.get(gi.slen[p])),
                                              sf.short_bands[sfb][w]);
                        } else {
                            for (int i = 0; i < n; ++i, ++sfb)
                                EXPECT_EQ(static_cast<int>(m.get(gi.slen[p])), sf.long_bands[sfb]);
                        }
                    }
                }
                // Scalefactor bits are checked apart from the Huffman bits, so a failure shows
                // which of the two parts has the wrong length.
                EXPECT_EQ(m.pos() - granule_start, static_cast<size_t>(gi.part2_length));
                int32_t q[576];
                decode_huffman(&m, gi, q);
                EXPECT_EQ(m.pos() - granule_start, static_cast<size_t>(gi.part2_3_length));
                for (int i = 0; i < 576; ++i)
                    ASSERT_EQ(q[i], f.quantized[gr][ch][i]) << "line " << i;
                // The next granule starts where the length field says. After a miscounted granule
                // this puts the reader back in step.
                m.seek(granule_start + static_cast<size_t>(gi.part2_3_length));
            }
        // Stuffing follows the last granule of the frame and has to be zero bits.
        for (int i = 0; i < f.side.drain_bits; ++i) ASSERT_EQ(m.bit(), 0u) << "stuffing bit " << i;
        EXPECT_FALSE(m.overrun());
        frame_start += static_cast<size_t>(length);
    }
    EXPECT_EQ(frame_start, out.size()) << "bytes after the last frame";
}

// Fills one granule with random values the counter can code, counts it with
// the encoder's bit counter and gives it random scalefactors. Stays within
// `max_bits`.
void random_granule(const EncoderConfig& c, int gr, int ch, int block_type, int max_bits,
                    std::mt19937* rng, FrameData* f) {
    GranuleInfo& gi = f->side.gr[gr][ch];
    int32_t* q = f->quantized[gr][ch];
    ScaleFactors& sf = f->scalefactors[gr][ch];
    // Only the first `end` lines may be non-zero. A granule that is too long is thrown away and
    // drawn again with half as many, so the loop ends at 0 at the latest.
    for (int end = std::uniform_int_distribution<int>(0, 576)(*rng);; end /= 2) {
        // A rejected attempt has already filled in these fields, so each attempt starts from a
        // clean record.
        gi = GranuleInfo{};
        gi.block_type = block_type;
        gi.window_switching_flag = block_type != NORM_TYPE;
        gi.global_gain = std::uniform_int_distribution<int>(0, 255)(*rng);
        gi.sfb_partition_table = SFB_PARTITION_COUNTS[0][block_type == SHORT_TYPE ? 1 : 0];
        gi.subblock_gain[0] = std::uniform_int_distribution<int>(0, 7)(*rng);
        std::uniform_int_distribution<int> kind(0, 99);
        int32_t magnitude[576] = {};
        // Half of the lines are zero, 30 percent are one, 17 percent lie in 2 to 15 and 3 percent
        // need escape bits. The mix reaches both the small tables and those with escapes.
        for (int i = 0; i < end; ++i) {
            const int k = kind(*rng);
            magnitude[i] = k < 50   ? 0
                           : k < 80 ? 1
                           : k < 97 ? std::uniform_int_distribution<int>(2, 15)(*rng)
                                    : std::uniform_int_distribution<int>(16, MAX_CODED_VALUE)(*rng);
        }
        int bits = 0;
        if (block_type == SHORT_TYPE) {
            gi.table_select[0] = pick_table_short(magnitude, magnitude + 36, &bits);
            gi.table_select[1] = pick_table_short(magnitude + 36, magnitude + 576, &bits);
            // 288 pairs cover all 576 lines, so a short granule has no count1 part.
            gi.big_values = 288;
        } else {
            bits = split_long_regions(bands, magnitude, &gi);
            // Both fields come back as line positions and are turned into counts. This one goes
            // first because it still needs big_values in lines: with 100 and 120 it gives 5
            // quadruples, and big_values then becomes 50 pairs.
            gi.count1_quads = (gi.count1_quads - gi.big_values) / 4;
            gi.big_values /= 2;
        }
        // Scalefactors.
        sf = ScaleFactors{};
        if (c.version_id == 1) {
            gi.scalefac_compress = std::uniform_int_distribution<int>(0, 15)(*rng);
            const int slen1 = SLEN1_TABLE[gi.scalefac_compress];
            const int slen2 = SLEN2_TABLE[gi.scalefac_compress];
            gi.preflag = std::uniform_int_distribution<int>(0, 1)(*rng);
            if (block_type == SHORT_TYPE) {
                // A length of 0 makes the modulus 1, so the scalefactor is 0, which is what a
                // reader of no bits gets.
                for (int sfb = 0; sfb < 12; ++sfb)
                    for (int w = 0; w < 3; ++w)
                        sf.short_bands[sfb][w] =
                            static_cast<int32_t>((*rng)() % (1u << (sfb < 6 ? slen1 : slen2)));
                // Six bands of three windows use slen1 and six more use slen2.
                gi.part2_length = 18 * slen1 + 18 * slen2;
            } else {
                const int first[5] = {0, 6, 11, 16, 21};
                gi.part2_length = 0;
                for (int g = 0; g < 4; ++g) {
                    const int slen = g < 2 ? slen1 : slen2;
                    // Sharing is possible only in granule 1. The shared bands get -1, a value that
                    // could not be coded, and add nothing to part2_length.
                    const bool shared = gr == 1 && f->side.scfsi[ch][g];
                    for (int sfb = first[g]; sfb < first[g + 1]; ++sfb)
                        sf.long_bands[sfb] =
                            shared ? -1 : static_cast<int32_t>((*rng)() % (1u << slen));
                    if (!shared) gi.part2_length += (first[g + 1] - first[g]) * slen;
                }
            }
        } else {
            // Lengths as the MPEG-2 scalefac_compress codes them below 400:
            // ((slen0 * 5 + slen1) << 4) + (slen2 << 2) + slen3.
            for (int p = 0; p < 4; ++p)
                gi.slen[p] = std::uniform_int_distribution<int>(0, p < 2 ? 4 : 3)(*rng);
            // The four lengths 4, 4, 3, 3 give 24 * 16 + 12 + 3 = 399, the largest value this form
            // can take.
            gi.scalefac_compress =
                ((gi.slen[0] * 5 + gi.slen[1]) << 4) + (gi.slen[2] << 2) + gi.slen[3];
            gi.part2_length = 0;
            int sfb = 0;
            for (int p = 0; p < 4; ++p) {
                const int n = gi.sfb_partition_table[p];
                gi.part2_length += n * gi.slen[p];
                if (block_type == SHORT_TYPE) {
                    for (int i = 0; i < n / 3; ++i, ++sfb)
                        for (int w = 0; w < 3; ++w)
                            sf.short_bands[sfb][w] =
                                static_cast<int32_t>((*rng)() % (1u << gi.slen[p]));
                } else {
                    for (int i = 0; i < n; ++i, ++sfb)
                        sf.long_bands[sfb] = static_cast<int32_t>((*rng)() % (1u << gi.slen[p]));
                }
            }
        }
        gi.part2_3_length = gi.part2_length + bits;
        // 4095 is the most that the 12-bit part2_3_length field can hold, whatever the budget
        // allows.
        if (gi.part2_3_length <= std::min(max_bits, 4095)) {
            // Signs can be drawn after counting, because a non-zero value costs one sign bit
            // whichever sign it has.
            for (int i = 0; i < 576; ++i)
                q[i] = (magnitude[i] != 0 && ((*rng)() & 1u)) ? -magnitude[i] : magnitude[i];
            return;
        }
        if (end == 0) {
            // Even the scalefactors do not fit: send none.
            gi.scalefac_compress = 0;
            gi.slen[0] = gi.slen[1] = gi.slen[2] = gi.slen[3] = 0;
            gi.part2_length = 0;
            gi.part2_3_length = 0;
            sf = ScaleFactors{};
            std::fill(q, q + 576, 0);
            return;
        }
    }
}

// Owns the bit stream and the collected results. Because the encoder state is global, it is
// cleared both before and after a test, so that one test cannot affect the next.
class FrameEncoderTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_all(); }
    void TearDown() override {
        reset_all();
        bitstream_release(&bs_);
    }
    // Resets the global states but not bs_, which start_stream and TearDown release themselves.
    void reset_all() {
        frame_assembly_release(&assembly_state);
        frame_encoder_release(&frame_encoder_state);
        reservoir_state = ReservoirState{};
    }

    // Can be called several times in one test, as the loops over STREAMS do. The old bit stream is
    // released before the record is overwritten, since its pointers would be lost otherwise.
    void start_stream(const StreamSetup& setup) {
        reset_all();
        bitstream_release(&bs_);
        bs_ = BitStream{};
        ASSERT_EQ(bitstream_init(&bs_), 0);
        reset_frame_assembly(&assembly_state);
        frame_encoder_begin(&frame_encoder_state);
        // The band row depends on the version and the sampling rate. The decoder here and
        // random_granule read the same global, so it has to be set before either runs.
        bands = scalefactor_band_row(setup.version_id, setup.sampling_frequency_index);
        out_.clear();
        frames_.clear();
    }

    // Moves the finished bytes to the end of out_. A negative result fails the test before
    // anything is appended.
    void drain() {
        std::vector<unsigned char> tmp(BITSTREAM_BUFFER_SIZE);
        const int n = bitstream_drain(tmp.data(), 0, &bs_);
        ASSERT_GE(n, 0);
        out_.insert(out_.end(), tmp.begin(), tmp.begin() + n);
    }

    // Encodes `count` frames the way the rate loops and the driver do:
    // reservoir open, granules within their budget, accounting, close, frame.
    // random: granules of random content; otherwise all zero.
    void encode_stream(const StreamSetup& setup, int count, bool random, unsigned seed) {
        start_stream(setup);
        EncoderConfig c = make_config(setup);
        std::mt19937 rng(seed);
        // Lives across the loop, since the back-pointer left by one frame is the starting point of
        // the next.
        SideInfo side{};
        // Bits of a frame that are not main data. For MPEG-1 stereo without CRC this is 8 * (4 +
        // 32) = 288.
        const int side_bits =
            8 * (4 + (setup.crc ? 2 : 0) + side_info_bytes(setup.version_id, setup.channels));
        for (int k = 0; k < count; ++k) {
            FrameRecord frame = test::frame_of(c, k);
            frame.padding_bit = random ? static_cast<int>(rng() & 1u) : 0;
            frames_.emplace_back();
            // This reference holds only until the next emplace_back, which may move the vector's
            // storage. It is therefore taken anew for each frame.
            FrameData& f = frames_.back();
            f = FrameData{};
            f.padding = frame.padding_bit;
            f.frame_bits = 8 * frame_bytes(setup, f.padding);
            // Average room for one granule, all channels together. A 417-byte MPEG-1 stereo frame
            // without CRC gives (3336 - 288) / 2 = 1524 bits.
            const int granule_mean_bits = (f.frame_bits - side_bits) / c.granules_per_frame;
            (void)reservoir_open_frame(&reservoir_state, &c, &side, granule_mean_bits,
                                       f.frame_bits);
            // Copied after the reservoir is opened, because that call also works on `side`. The
            // stuffing count of the previous frame is then cleared.
            f.side = side;
            f.side.drain_bits = 0;
            for (int ch = 0; ch < c.coded_channels; ++ch)
                for (int b = 0; b < 4; ++b)
                    f.side.scfsi[ch][b] =
                        setup.version_id == 1 && random ? static_cast<int>(rng() & 1u) : 0;
            for (int gr = 0; gr < c.granules_per_frame; ++gr)
                for (int ch = 0; ch < c.coded_channels; ++ch) {
                    GranuleInfo& gi = f.side.gr[gr][ch];
                    if (random) {
                        const int types[4] = {NORM_TYPE, START_TYPE, SHORT_TYPE, STOP_TYPE};
                        const int type = types[rng() % 4];
                        // Scalefactor sharing works on long-block groups, so a short granule turns
                        // it off for its channel. This has to happen before random_granule, which
                        // reads the flags to compute part2_length.
                        if (type == SHORT_TYPE)
                            for (int b = 0; b < 4; ++b) f.side.scfsi[ch][b] = 0;
                        // The budget is the channel's share of the average plus what the reservoir
                        // holds at this moment. Keeping to it is what lets the check on resv_size
                        // below hold.
                        random_granule(
                            c, gr, ch, type,
                            granule_mean_bits / c.coded_channels + reservoir_state.resv_size, &rng,
                            &f);
                    } else {
                        gi = GranuleInfo{};
                        gi.global_gain = 210;
                        // Needed even for silence, because check_stream walks the partitions of
                        // every MPEG-2 granule.
                        gi.sfb_partition_table = SFB_PARTITION_COUNTS[0][0];
                    }
                    (void)reservoir_account_granule(&reservoir_state, &c, &gi, granule_mean_bits);
                    ASSERT_GE(reservoir_state.resv_size, 0);
                }
            reservoir_close_frame(&reservoir_state, &f.side);
            // The encoder gets the copy, which it updates. f.side keeps the values as written for
            // this frame.
            side = f.side;
            encode_frame_bits(&frame_encoder_state, &assembly_state, &c, &frame, f.frame_bits,
                              f.quantized, &side, f.scalefactors, &bs_);
            // After the call the back-pointer in `side` is already the one for the next frame, and
            // it has to agree with the reservoir, which counts in bits.
            ASSERT_EQ(side.main_data_begin * 8, reservoir_state.resv_size) << "frame " << k;
            // Emptied after every frame, so the fixed-size buffer does not have to hold a whole
            // stream.
            drain();
        }
        // Completes what is still pending at the end of the stream, so a last drain is needed
        // after it.
        finish_frame_bits(&frame_encoder_state, &assembly_state, &bs_);
        drain();
    }

    BitStream bs_{};
    std::vector<unsigned char> out_;
    std::vector<FrameData> frames_;
};

// ---------------------------------------------------------------------------
// Field coding.

TEST(FrameEncoderFields, TakeSign) {
    int v = 7;
    EXPECT_EQ(take_sign(&v), 0);
    EXPECT_EQ(v, 7);
    v = -7;
    EXPECT_EQ(take_sign(&v), 1);
    EXPECT_EQ(v, 7);
    v = 0;
    // Zero reports a sign of 1, so code that writes signs has to test for zero itself.
    EXPECT_EQ(take_sign(&v), 1);
    EXPECT_EQ(v, 0);
}

TEST(FrameEncoderFields, EscapePairs) {
    KREL_REQUIRE_REFERENCE();  // reads the reference codes
    // Table 31 reuses this codeword below: the two tables share their codes and differ in the
    // number of escape bits.
    const Code c255 = reference().pairs[24].at({15, 15});
    const Code c240 = reference().pairs[24].at({15, 0});
    struct Case {
        int t, x, y;
        uint32_t code;
        int cbits;
        uint32_t ext;
        int xbits;
    };
    // In the 10-bit extension of table 24, bits 9 to 6 are the escape of x, bit 5 its sign, bits 4
    // to 1 the escape of y and bit 0 its sign. A negative x with a zero escape is therefore 0x020.
    const Case cases[] = {
        // 15 and 15: escapes of 4 bits holding 0, each followed by its sign.
        {24, 15, 15, c255.code, c255.length, 0x000, 10},
        {24, -15, 15, c255.code, c255.length, 0x020, 10},
        {24, 15, -15, c255.code, c255.length, 0x001, 10},
        // 16 and 0: escape 1 and the sign of x; nothing for y.
        {24, 16, 0, c240.code, c240.length, 0x2, 5},
        {24, -16, 0, c240.code, c240.length, 0x3, 5},
        // Table 31, 13 escape bits: the largest codable value.
        {31, MAX_CODED_VALUE, -MAX_CODED_VALUE, c255.code, c255.length,
         (8191u << 15) | (8191u << 1) | 1u, 28},
        {0, 5, 5, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "table " << k.t << " pair " << k.x << ", " << k.y);
        // Preset to a value no case expects, so an output that the call leaves untouched is
        // noticed. Table 0 has to set all four to zero.
        uint32_t code = 99, ext = 99;
        int cbits = 99, xbits = 99;
        EXPECT_EQ(encode_big_value_pair(k.t, k.x, k.y, &code, &ext, &cbits, &xbits),
                  k.cbits + k.xbits);
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(cbits, k.cbits);
        EXPECT_EQ(ext, k.ext);
        EXPECT_EQ(xbits, k.xbits);
    }
}

// Every pair of every table against the standard's code listing: codeword,
// then the signs (tables 1..15) or escape x, sign x, escape y, sign y.
TEST(FrameEncoderFields, EveryPairMatchesTheCodeListing) {
    KREL_REQUIRE_REFERENCE();  // reads the reference codes
    const unsigned seed = 77;
    std::mt19937 rng(seed);
    for (int t = 1; t < 32; ++t) {
        // Table numbers without any codes in the listing are skipped.
        if (reference().pairs[t].empty()) continue;
        for (const auto& entry : reference().pairs[t]) {
            int x = entry.first.first;
            int y = entry.first.second;
            const int linbits = t >= 16 ? reference().linbits[t] : 0;
            // A 15 in an escape table stands for 15 or more, so a random escape is added to it.
            // With 4 escape bits the value ends up between 15 and 30.
            const uint32_t lx = t >= 16 && x == 15 ? rng() % (1u << linbits) : 0;
            const uint32_t ly = t >= 16 && y == 15 ? rng() % (1u << linbits) : 0;
            const int sx = (x != 0) && (rng() & 1u);
            const int sy = (y != 0) && (rng() & 1u);
            // Expected bits as one string.
            std::vector<int> want;
            // Appends the n low bits of v, highest first, in the order in which they would go out.
            auto push = [&](uint32_t v, int n) {
                for (int i = n - 1; i >= 0; --i) want.push_back((v >> i) & 1);
            };
            push(entry.second.code, entry.second.length);
            if (t >= 16 && x == 15) push(lx, linbits);
            if (x) push(static_cast<uint32_t>(sx), 1);
            if (t >= 16 && y == 15) push(ly, linbits);
            if (y) push(static_cast<uint32_t>(sy), 1);

            // The value to encode is rebuilt from its table index, escape and sign.
            const int vx = (x + static_cast<int>(lx)) * (sx ? -1 : 1);
            const int vy = (y + static_cast<int>(ly)) * (sy ? -1 : 1);
            uint32_t code = 0, ext = 0;
            int cbits = 0, xbits = 0;
            ASSERT_EQ(encode_big_value_pair(t, vx, vy, &code, &ext, &cbits, &xbits),
                      static_cast<int>(want.size()))
                << "seed " << seed << " table " << t << " pair " << vx << ", " << vy;
            // The codeword and the extension are joined before comparing, so the test fixes the
            // order of bits in the stream and the total length.
            std::vector<int> got;
            for (int i = cbits - 1; i >= 0; --i) got.push_back((code >> i) & 1);
            for (int i = xbits - 1; i >= 0; --i) got.push_back((ext >> i) & 1);
            ASSERT_EQ(got, want) << "seed " << seed << " table " << t << " pair " << vx << ", "
                                 << vy;
        }
    }
}

TEST(FrameEncoderFields, Count1QuadrupleWithTableB) {
    KREL_REQUIRE_REFERENCE();  // reads the reference codes
    PartBuffer* part = part_buffer_new(1);
    EXPECT_EQ(write_count1_quadruple(&part, COUNT1_TABLE_B, 1, 0, -1, 0), 6);
    // One field: the codeword 15 - 10 = 0101, then the signs 0 and 1.
    ASSERT_EQ(part->part->count, 1u);
    EXPECT_EQ(part->part->element[0].value, 0x15u);
    EXPECT_EQ(part->part->element[0].length, 6);
    // Empties the part again, so that the next write lands in element 0.
    part->part->count = 0;
    // All zero: the codeword alone, no sign field.
    const Code zero = reference().pairs[32].at({0, 0});
    EXPECT_EQ(write_count1_quadruple(&part, COUNT1_TABLE_A, 0, 0, 0, 0), zero.length);
    ASSERT_EQ(part->part->count, 1u);
    EXPECT_EQ(part->part->element[0].value, zero.code);
    part_buffer_free(part);
}

TEST(FrameEncoderFields, EscapeAboveTheTableLimitIsABrokenInvariant) {
    uint32_t code = 0, ext = 0;
    int cbits = 0, xbits = 0;
    // 17 needs an escape of 17 - 15 = 2, more than the single escape bit of table 16 can hold.
    EXPECT_CHECK_FAILS((void)encode_big_value_pair(16, 17, 0, &code, &ext, &cbits, &xbits),
                       "linbitsx <= h->linmax");
}

TEST(FrameEncoderFields, CrcOracleKnownAnswer) {
    // The register as defined: generator 0x8005, preset 0xFFFF, MSB first.
    const unsigned char text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_bytes(text, sizeof text), 0xAEE7);
}

// ---------------------------------------------------------------------------
// Side information.

TEST_F(FrameEncoderTest, SideInformationSizes) {
    struct Case {
        int version_id, channels, crc, bits;
    };
    // The sizes include the 32 header bits and, where used, 16 CRC bits: 32 + 256 = 288 for MPEG-1
    // stereo, 304 with CRC.
    const Case cases[] = {{1, 2, 0, 288}, {1, 1, 0, 168}, {0, 2, 0, 168}, {0, 1, 0, 104},
                          {1, 2, 1, 304}, {1, 1, 1, 184}, {0, 2, 1, 184}, {0, 1, 1, 120}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "version " << k.version_id << " channels " << k.channels
                                        << " crc " << k.crc);
        const StreamSetup setup{k.version_id, k.channels, k.crc, 9, 0};
        start_stream(setup);
        const EncoderConfig c = make_config(setup);
        const FrameRecord frame = test::frame_of(c);
        FrameData f{};
        f.frame_bits = 8 * frame_bytes(setup, 0);
        for (auto& row : f.side.gr)
            for (GranuleInfo& gi : row) gi.sfb_partition_table = SFB_PARTITION_COUNTS[0][0];
        f.side.private_bits = 0x1F;  // only the coded width goes out
        // A copy goes to encode_frame_bits, because that call updates it. f.side stays as it was
        // for the direct call below.
        SideInfo side = f.side;
        encode_frame_bits(&frame_encoder_state, &assembly_state, &c, &frame, f.frame_bits,
                          f.quantized, &side, f.scalefactors, &bs_);
        // Repeats the side information just for the returned bit count. The size check after the
        // drain confirms that still a single frame comes out.
        EXPECT_EQ(write_side_information(&frame_encoder_state, &c, &frame, &f.side), k.bits);
        finish_frame_bits(&frame_encoder_state, &assembly_state, &bs_);
        drain();
        ASSERT_EQ(out_.size() * 8, static_cast<size_t>(f.frame_bits));
        // The private bits are the last bits of the frame side information.
        BitReader r(out_);
        // Skips the header, the CRC if there is one, and the back-pointer of 9 or 8 bits.
        r.seek(32 + (k.crc ? 16 : 0) + (k.version_id == 1 ? 9 : 8));
        const int width = k.version_id == 1 ? (k.channels == 2 ? 3 : 5) : (k.channels == 2 ? 2 : 1);
        EXPECT_EQ(r.get(width), (1u << width) - 1);
        // In MPEG-1 this bit is the first scfsi flag and in MPEG-2 the top bit of part2_3_length.
        // Both are zero here, so a private field written too wide would show.
        EXPECT_EQ(r.bit(), 0u) << "nothing after the private bits was set";
    }
}

TEST_F(FrameEncoderTest, Granule1WithAllScfsiSetSendsNoScalefactors) {
    const StreamSetup setup{1, 1, 0, 9, 0};
    start_stream(setup);
    const EncoderConfig c = make_config(setup);
    SideInfo side{};
    ScaleFactors sf[2][2] = {};
    int32_t q[2][2][576] = {};
    for (int b = 0; b < 4; ++b) side.scfsi[0][b] = 1;
    for (int gr = 0; gr < 2; ++gr) side.gr[gr][0].scalefac_compress = 15;  // slen 4 and 3
    // Granule 0 sends all its scalefactors, 11 bands of 4 bits and 10 bands of 3, which makes 74.
    // Granule 1 keeps both lengths at 0.
    side.gr[0][0].part2_length = side.gr[0][0].part2_3_length = 11 * 4 + 10 * 3;
    // 74 + 6 = 80 bits, or 10 bytes.
    side.drain_bits = 6;  // to a whole byte
    // These values cannot be coded, so they must not reach the stream.
    for (int sfb = 0; sfb < 21; ++sfb) sf[1][0].long_bands[sfb] = -1;
    const FrameRecord frame = test::frame_of(c);
    encode_frame_bits(&frame_encoder_state, &assembly_state, &c, &frame, 8 * frame_bytes(setup, 0),
                      q, &side, sf, &bs_);
    // 168 bits of header and mono side information, then the main data. Scalefactors sent for
    // granule 1 would raise the count by another 74.
    EXPECT_EQ(frame_assembly_counters(&assembly_state).bit_count, 168 + 74 + 6);
    finish_frame_bits(&frame_encoder_state, &assembly_state, &bs_);
    drain();
}

// ---------------------------------------------------------------------------
// Whole streams.

const StreamSetup STREAMS[] = {
    {1, 2, 0, 9, 0},  // MPEG-1 44.1 kHz stereo 128 kbit/s
    {1, 2, 1, 9, 0},  // with CRC
    {1, 1, 0, 5, 1},  // MPEG-1 48 kHz mono 64 kbit/s
    {1, 1, 1, 1, 2},  // MPEG-1 32 kHz mono 32 kbit/s, CRC
    {0, 2, 0, 8, 0},  // MPEG-2 22.05 kHz stereo 64 kbit/s
    {0, 2, 1, 8, 0},  // with CRC
    {0, 1, 0, 4, 1},  // MPEG-2 24 kHz mono 32 kbit/s
    {0, 1, 1, 2, 2},  // MPEG-2 16 kHz mono 16 kbit/s, CRC
    {0, 2, 1, 1, 1},  // MPEG-2 24 kHz stereo 8 kbit/s, CRC: 8 bits of main data per frame
};

std::string describe(const StreamSetup& s) {
    std::ostringstream o;
    o << "MPEG-" << (s.version_id == 1 ? 1 : 2) << " "
      << RATES[s.version_id][s.sampling_frequency_index] << " Hz "
      << KBPS[s.version_id][s.bitrate_index] << " kbit/s " << (s.channels == 2 ? "stereo" : "mono")
      << (s.crc ? " CRC" : "");
    return o.str();
}

TEST_F(FrameEncoderTest, RandomGranulesRoundTripThroughTheStandardSyntax) {
    KREL_REQUIRE_REFERENCE();  // reads the reference codes
    for (size_t i = 0; i < sizeof STREAMS / sizeof STREAMS[0]; ++i) {
        // A fixed seed per stream, shown in the trace, lets a failure be repeated.
        const unsigned seed = 500u + static_cast<unsigned>(i);
        SCOPED_TRACE(testing::Message() << describe(STREAMS[i]) << " seed " << seed);
        encode_stream(STREAMS[i], 40, true, seed);
        check_stream(out_, STREAMS[i], frames_);
    }
}

// Runs without the reference tables: with no pairs and no quadruples to decode, check_stream does
// not look up a codeword.
TEST_F(FrameEncoderTest, AllZeroGranulesFillTheReservoirAndRoundTrip) {
    for (const StreamSetup& setup : STREAMS) {
        SCOPED_TRACE(describe(setup));
        encode_stream(setup, 30, false, 0);
        check_stream(out_, setup, frames_);
        // Nothing is spent, so the reservoir reaches its cap.
        EXPECT_GT(frames_.back().side.main_data_begin, 0);
    }
}

// What the decoder reported over a whole stream. `silent` starts as true and is cleared by the
// first non-zero sample.
struct Decoded {
    long rate = 0;
    int channels = 0;
    size_t samples = 0;  // per channel
    bool silent = true;
    int errors = 0;
    mpg123_frameinfo info{};
};

Decoded decode(const std::vector<unsigned char>& mp3) {
    Decoded d;
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    EXPECT_NE(mh, nullptr);
    if (mh == nullptr) return d;
    EXPECT_EQ(mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0), MPG123_OK);
    // Feed mode takes the stream from memory, in place of a file.
    EXPECT_EQ(mpg123_open_feed(mh), MPG123_OK);
    std::vector<unsigned char> pcm(1 << 16);
    const unsigned char* in = mp3.data();
    size_t in_size = mp3.size();
    bool info_taken = false;
    for (;;) {
        size_t done = 0;
        const int ret = mpg123_decode(mh, in, in_size, pcm.data(), pcm.size(), &done);
        in = nullptr;
        // The whole stream is handed over in the first call. Later calls pass no input and just
        // collect the remaining output, until the decoder asks for more.
        in_size = 0;
        // The format is reported before any samples are counted, so d.channels is known when the
        // output is split into channels.
        if (ret == MPG123_NEW_FORMAT) {
            int encoding = 0;
            EXPECT_EQ(mpg123_getformat(mh, &d.rate, &d.channels, &encoding), MPG123_OK);
            // The sample loop below reads 16-bit values, which is why `done` is divided by 2.
            EXPECT_EQ(encoding, MPG123_ENC_SIGNED_16);
        } else if (ret != MPG123_OK && ret != MPG123_NEED_MORE) {
            ++d.errors;
            ADD_FAILURE() << "decoder: " << mpg123_strerror(mh);
            // Leaves the loop but not the function, so the handle is still deleted.
            break;
        }
        // Taken once, after the format is known. A failed attempt is repeated on the next pass.
        if (!info_taken && d.channels > 0) {
            info_taken = mpg123_info(mh, &d.info) == MPG123_OK;
        }
        if (d.channels > 0) {
            const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
            for (size_t i = 0; i < done / 2; ++i) d.silent = d.silent && s[i] == 0;
            d.samples += done / 2 / static_cast<size_t>(d.channels);
        }
        // Tested last, because the call that runs out of input may still have delivered samples.
        if (ret == MPG123_NEED_MORE) break;
    }
    mpg123_delete(mh);
    return d;
}

TEST_F(FrameEncoderTest, DecoderPlaysAllZeroStreamsAsSilence) {
    for (const StreamSetup& setup : STREAMS) {
        SCOPED_TRACE(describe(setup));
        const int frames = 25;
        encode_stream(setup, frames, false, 0);
        const Decoded d = decode(out_);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.rate, RATES[setup.version_id][setup.sampling_frequency_index]);
        EXPECT_EQ(d.channels, setup.channels);
        // Each frame gives 1152 samples per channel in MPEG-1 and 576 in MPEG-2, so 25 frames make
        // 28800 or 14400.
        EXPECT_EQ(d.samples, static_cast<size_t>(frames) * (setup.version_id == 1 ? 1152 : 576));
        EXPECT_TRUE(d.silent);
        EXPECT_EQ(d.info.version, setup.version_id == 1 ? MPG123_1_0 : MPG123_2_0);
        EXPECT_EQ(d.info.layer, 3);
        EXPECT_EQ(d.info.mode, setup.channels == 1 ? MPG123_M_MONO : MPG123_M_JOINT);
        EXPECT_EQ(d.info.bitrate, KBPS[setup.version_id][setup.bitrate_index]);
        EXPECT_EQ((d.info.flags & MPG123_CRC) != 0, setup.crc != 0);
        EXPECT_EQ(d.info.framesize, frame_bytes(setup, 0));  // header included
    }
}

// Checks acceptance and length, not the samples. The content of random granules is compared in the
// round-trip test.
TEST_F(FrameEncoderTest, DecoderAcceptsRandomGranuleStreams) {
    for (size_t i = 0; i < sizeof STREAMS / sizeof STREAMS[0]; ++i) {
        const unsigned seed = 900u + static_cast<unsigned>(i);
        SCOPED_TRACE(testing::Message() << describe(STREAMS[i]) << " seed " << seed);
        const int frames = 20;
        encode_stream(STREAMS[i], frames, true, seed);
        const Decoded d = decode(out_);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.samples,
                  static_cast<size_t>(frames) * (STREAMS[i].version_id == 1 ? 1152 : 576));
    }
}

// Heap bytes in use, as the C library counts them.
size_t heap_in_use() {
    // uordblks covers the blocks in the arenas and hblkhd the large blocks mapped on their own.
    // Both are needed for the total.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Once every part buffer has grown to what the stream needs and the links
// cycle through the free list, a frame allocates nothing: the heap in use is
// the same after 200 more frames of random content. The loop itself keeps
// everything in fixed records. (At very low bitrates a frame holds a byte or
// two of main data and up to 255 headers wait in the queue; each link's
// buffers then grow once, when they first hold a window-switched granule,
// which takes longer than this test runs.)
TEST_F(FrameEncoderTest, SteadyStateAllocatesNothing) {
    {
        // Through a volatile pointer, so the pair is not optimised away.
        void* (*volatile allocate)(size_t, size_t) = std::calloc;
        // Finds out whether the counters react to a known allocation. If they do not, the
        // comparison below would pass without proving anything, so the test is skipped.
        const size_t without_probe = heap_in_use();
        void* probe = allocate(1, 256);
        const size_t with_probe = heap_in_use();
        std::free(probe);
        if (with_probe == without_probe)
            GTEST_SKIP() << "the allocator does not report its use here";
    }
    for (const StreamSetup& setup : {STREAMS[1], STREAMS[3], STREAMS[5], STREAMS[6]}) {
        SCOPED_TRACE(describe(setup));
        const unsigned seed = 4242;
        start_stream(setup);
        EncoderConfig c = make_config(setup);
        std::mt19937 rng(seed);
        // Static, so these large buffers are neither on the stack nor in the heap being measured.
        // encode_stream is not used here because its vectors grow with every frame.
        static FrameData f;
        static unsigned char out[BITSTREAM_BUFFER_SIZE];
        SideInfo side{};
        const int side_bits =
            8 * (4 + (setup.crc ? 2 : 0) + side_info_bytes(setup.version_id, setup.channels));
        size_t in_use_at_warm = 0;
        size_t in_use_now = 0;
        bool drained = true;
        for (int k = 0; k < 300; ++k) {
            // The first 100 frames are warm-up, in which buffers may still grow.
            if (k == 100) in_use_at_warm = heap_in_use();
            FrameRecord frame = test::frame_of(c, k);
            frame.padding_bit = static_cast<int>(rng() & 1u);
            f = FrameData{};
            f.frame_bits = 8 * frame_bytes(setup, frame.padding_bit);
            const int granule_mean_bits = (f.frame_bits - side_bits) / c.granules_per_frame;
            (void)reservoir_open_frame(&reservoir_state, &c, &side, granule_mean_bits,
                                       f.frame_bits);
            f.side = side;
            // Every other frame carries no main data, so headers wait in the queue.
            const bool empty = k % 2 == 1;
            for (int gr = 0; gr < c.granules_per_frame; ++gr)
                for (int ch = 0; ch < c.coded_channels; ++ch) {
                    if (empty) {
                        f.side.gr[gr][ch] = GranuleInfo{};
                        f.side.gr[gr][ch].sfb_partition_table = SFB_PARTITION_COUNTS[0][0];
                    } else {
                        // The budget leaves out the reservoir, unlike in encode_stream. Bits saved
                        // by the empty frames pile up there and push the back-pointer away from
                        // zero.
                        random_granule(c, gr, ch, static_cast<int>(rng() % 4),
                                       granule_mean_bits / c.coded_channels, &rng, &f);
                    }
                    (void)reservoir_account_granule(&reservoir_state, &c, &f.side.gr[gr][ch],
                                                    granule_mean_bits);
                }
            reservoir_close_frame(&reservoir_state, &f.side);
            side = f.side;
            encode_frame_bits(&frame_encoder_state, &assembly_state, &c, &frame, f.frame_bits,
                              f.quantized, &side, f.scalefactors, &bs_);
            // Collected in a flag and checked after the measurement, so the test framework does no
            // work inside the loop.
            drained = drained && bitstream_drain(out, 0, &bs_) >= 0;
        }
        // Read before the expectations, so nothing they might allocate is counted.
        in_use_now = heap_in_use();
        EXPECT_TRUE(drained);
        EXPECT_EQ(in_use_now, in_use_at_warm) << "seed " << seed;
        finish_frame_bits(&frame_encoder_state, &assembly_state, &bs_);
        ASSERT_GE(bitstream_drain(out, 0, &bs_), 0);
    }
}

// The stream is ready but no frame has been encoded, so finishing has nothing to write out and
// must not emit a stray header.
TEST_F(FrameEncoderTest, FinishWithoutAFrameDoesNothing) {
    start_stream(STREAMS[0]);
    finish_frame_bits(&frame_encoder_state, &assembly_state, &bs_);
    drain();
    EXPECT_TRUE(out_.empty());
}

TEST_F(FrameEncoderTest, HuffmanDataLongerThanCountedIsABrokenInvariant) {
    // This test does not call start_stream, so it sets the band row itself.
    bands = scalefactor_band_row(1, 0);
    GranuleInfo gi{};
    gi.big_values = 1;
    gi.table_select[0] = 1;
    gi.part2_3_length = 1;  // the pair (1, 0) takes 2 bits with its sign
    int32_t q[576] = {1};
    PartBuffer* part = part_buffer_new(4);
    // The text is a regular expression, hence the escaped parentheses.
    EXPECT_CHECK_FAILS((void)write_huffman_data(&part, bands, q, &gi),
                       "bitsWritten == \\(int\\)\\(gi->part2_3_length - gi->part2_length\\)");
    part_buffer_free(part);
}

TEST_F(FrameEncoderTest, HuffmanDataShorterThanCountedIsStuffedWithOnes) {
    bands = scalefactor_band_row(1, 0);
    GranuleInfo gi{};
    // 40 bits in all less 3 for scalefactors leaves 37 bits of Huffman data, while the empty
    // granule codes none. All 37 have to be stuffed.
    gi.part2_3_length = 40;
    gi.part2_length = 3;
    int32_t q[576] = {};
    PartBuffer* part = part_buffer_new(1);  // the second field grows it
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_huffman_data(&part, bands, q, &gi), 37);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages, "opps - adding stuffing bits = 37.\nthis should not happen...\n");
    ASSERT_EQ(part->part->count, 2u);
    // Stuffing goes out in fields of at most 32 bits: 37 = 32 + 5, so a full word of ones and then
    // five more, 0x1F.
    EXPECT_EQ(part->part->element[0].value, 0xFFFFFFFFu);
    EXPECT_EQ(part->part->element[1].value, 0x1Fu);
    EXPECT_EQ(part->part->element[1].length, 5);
    part_buffer_free(part);
}

}  // namespace
}  // namespace krel
