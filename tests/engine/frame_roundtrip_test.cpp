// Frames built from arbitrary granules, written by the frame encoder and the
// assembly with the reservoir keeping the back-pointer, must parse back
// through the independent stream checker to exactly the values written, and
// decode with libmpg123.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "engine/bitstream.h"
#include "engine/frame_assembly.h"
#include "engine/frame_encoder.h"
#include "engine/frame_tables.h"
#include "engine/huffman.h"
#include "engine/krel.h"
#include "engine/quantize_pvt.h"
#include "engine/reservoir.h"
#include "engine/testing.h"
#include "tests/support/decoder.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/reference.h"
#include "tests/support/stream_checker.h"

namespace krel {
namespace {

using test::assembly_state;
using test::frame_encoder_state;

using test::bands;
using test::CheckedFrame;
using test::CheckedGranule;
using test::quant_state;
using test::reservoir_state;
using test::StreamCheck;

// One row of the test table. The rows are positional initialisers, so the order of the fields is
// part of their meaning, and trailing fields that a row leaves out take the defaults.
struct StreamCase {
    const char* name;
    // The test derives the frame shape from these: version_id 1 gives two granules per frame and 0
    // gives one, and channel_mode 3 codes one channel while the other modes code two.
    int version_id, sampling_frequency_index, output_rate, channel_mode;
    int crc;
    // 0: a random bitrate per frame. At 320 kbps an MPEG-1 frame is longer
    // than a decoder's main-data window: no reservoir, every unused bit is
    // drained as stuffing.
    int bitrate_index = 0;
    // This changes only what the test expects: a back-pointer of zero in each frame, and no check
    // that the reservoir was used. It does not configure the encoder, so a row that sets it must
    // also fix a bitrate that leaves no room for a reservoir.
    bool no_reservoir = false;
};
// gtest prints the case by its name, not as a dump of its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase CASES[] = {
    {"mpeg1_44k_joint", 1, 0, 44100, 1, 0},
    {"mpeg1_48k_stereo_crc", 1, 1, 48000, 0, 1},
    {"mpeg1_32k_mono", 1, 2, 32000, 3, 0},
    {"mpeg1_44k_mono_crc", 1, 0, 44100, 3, 1},
    {"mpeg2_22k_joint_crc", 0, 0, 22050, 1, 1},
    {"mpeg2_24k_mono", 0, 1, 24000, 3, 0},
    {"mpeg2_16k_stereo", 0, 2, 16000, 0, 0},
    {"mpeg2_16k_mono_crc", 0, 2, 16000, 3, 1},
    {"mpeg1_44k_stereo_no_reservoir", 1, 0, 44100, 0, 0, 14, true},
    {"mpeg1_32k_mono_crc_no_reservoir", 1, 2, 32000, 3, 1, 14, true},
};

// What was written for one granule and channel, in the checker's terms.
struct Written {
    // Copied by value, because the side info and scalefactor arrays are reused for the next frame
    // while the comparison runs only after the whole stream is written.
    GranuleInfo gi;
    ScaleFactors sf;  // as transmitted (before sharing marks)
    int values[576];  // signed, in transmission order
};

// Random magnitudes: a range class from silence to the escape limits.
void random_values(std::mt19937& rng, int block_type, int32_t q[576]) {
    // Inclusive upper limits. Magnitudes above 15 need an escape table, and 8206 is the largest
    // codable one: 15 plus the 8191 that 13 extra bits can hold.
    static const int MAXIMA[] = {0, 1, 2, 3, 7, 15, 16, 40, 300, 8206};
    const int max = MAXIMA[rng() % 10];
    // The modulus is 577 so that both extremes can occur: 0 leaves the granule empty and 576 lets
    // values reach the last line.
    const int end = static_cast<int>(rng() % 577);    // lines past end are zero
    // A line is filled with probability 1 / (1 + 3 * density), so 1, 1/4, 1/7 or 1/10.
    const int density = static_cast<int>(rng() % 4);  // 0 dense .. 3 sparse
    const bool count1_heavy = rng() % 4 == 0;
    for (int i = 0; i < 576; ++i) {
        int v = 0;
        if (i < end && max > 0 && rng() % (1u + static_cast<unsigned>(density) * 3) == 0) {
            v = count1_heavy && i > end / 3
                    ? static_cast<int>(rng() % 2)
                    : static_cast<int>(rng() % (static_cast<unsigned>(max) + 1));
        }
        if (v != 0 && (rng() & 1)) v = -v;
        q[i] = v;
    }
    (void)block_type;
}

// Scalefactors that fit a random length code of the version; all zero when
// `none` (they then take no bits).
void random_scalefactors(std::mt19937& rng, int version_id, bool none, GranuleInfo* gi,
                         ScaleFactors* sf) {
    // Bands that get no value below must read as zero, and a retry must not inherit values from
    // the rejected attempt.
    std::memset(sf, 0, sizeof *sf);
    const bool is_short = gi->block_type == SHORT_TYPE;
    if (version_id == 1) {
        // One index selects both field lengths. A length of 3 bits gives a limit of 8 and so
        // values 0 to 7, while a length of 0 gives a limit of 1 and so only zero.
        const int k = none ? 0 : static_cast<int>(rng() % 16);
        const int l1 = 1 << SLEN1_TABLE[k], l2 = 1 << SLEN2_TABLE[k];
        if (is_short) {
            for (int sfb = 0; sfb < 12; ++sfb)
                for (int w = 0; w < 3; ++w)
                    sf->short_bands[sfb][w] =
                        static_cast<int>(rng() % static_cast<unsigned>(sfb < 6 ? l1 : l2));
        } else {
            // The first length covers long bands 0 to 10 and the second covers 11 to 20. For short
            // blocks the split falls after band 5.
            for (int sfb = 0; sfb < 21; ++sfb)
                sf->long_bands[sfb] =
                    static_cast<int>(rng() % static_cast<unsigned>(sfb < 11 ? l1 : l2));
        }
        gi->preflag = 0;
        ASSERT_EQ(scalefactor_bits_mpeg1(sf, gi), 0);
    } else {
        // Only long blocks with scalefactors may draw the flag. It also selects the partition
        // table, so it has to be settled before the counts and limits are looked up.
        gi->preflag = is_short || none ? 0 : static_cast<int>(rng() % 2);
        const int table = gi->preflag ? 2 : 0;
        const int32_t* counts = SFB_PARTITION_COUNTS[table][is_short ? 1 : 0];
        int band = 0;
        for (int part = 0; part < 4; ++part) {
            // For short blocks the counts cover all three windows, so a count of 9 means 3 bands
            // with 3 values each. This local name hides the global band table inside the loop.
            const int bands = is_short ? counts[part] / 3 : counts[part];
            // The table holds the largest allowed value and the modulus needs one more. With
            // `none` the modulus is 1, which makes each draw zero.
            const unsigned limit =
                none ? 1u : static_cast<unsigned>(SFB_PARTITION_LIMITS[table][part]) + 1;
            // The band index carries on from one partition to the next, while i restarts at zero.
            for (int i = 0; i < bands; ++i, ++band) {
                if (is_short) {
                    for (int w = 0; w < 3; ++w)
                        sf->short_bands[band][w] = static_cast<int>(rng() % limit);
                } else {
                    sf->long_bands[band] = static_cast<int>(rng() % limit);
                }
            }
        }
        ASSERT_EQ(scalefactor_bits_mpeg2(sf, gi), 0);
    }
}

// The encoder's values in the order the bitstream carries them.
void transmission_order(const int32_t q[576], const GranuleInfo& gi, int out[576]) {
    if (gi.block_type != SHORT_TYPE) {
        for (int i = 0; i < 576; ++i) out[i] = q[i];
        return;
    }
    // The encoder interleaves the three windows line by line, but the stream carries a whole
    // window of a band before the next window. With a first band 4 lines wide, the output begins
    // q[0], q[3], q[6], q[9], then q[1], q[4], and so on. The global band table must already be
    // set.
    int n = 0;
    // This takes in band 12, which has spectral lines but no scalefactor of its own; the
    // scalefactor loops therefore stop at 12 and this one at 13.
    for (int sfb = 0; sfb < 13; ++sfb)
        for (int w = 0; w < 3; ++w)
            for (int l = bands->short_start[sfb]; l < bands->short_start[sfb + 1]; ++l)
                out[n++] = q[3 * l + w];
}

class FrameRoundTrip : public ::testing::TestWithParam<StreamCase> {};

// Each frame is built from random granules that fit its bit budget, then goes through scalefactor
// sharing, reservoir accounting and the encoder. Only after the last frame is flushed is the whole
// stream parsed and compared with the recorded values, since a frame's main data can start in
// earlier frames.
TEST_P(FrameRoundTrip, RandomGranulesParseBackExactly) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const StreamCase& c = GetParam();
    const unsigned seed = 1000u + static_cast<unsigned>(&c - CASES);
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);

    EncoderConfig config{};
    encoder_set_defaults(&config);
    config.version_id = c.version_id;
    config.sampling_frequency_index = c.sampling_frequency_index;
    config.output_rate_hz = c.output_rate;
    config.channel_mode = c.channel_mode;
    config.coded_channels = c.channel_mode == 3 ? 1 : 2;
    config.granules_per_frame = c.version_id == 1 ? 2 : 1;
    config.framesize = 576 * config.granules_per_frame;
    config.crc_protected = c.crc;

    // The encoder states are globals that outlive a single test case, so they are released and set
    // up again before any frame is built. The reservoir, the quantizer and the band table follow
    // for the same reason.
    frame_assembly_release(&assembly_state);
    frame_encoder_release(&frame_encoder_state);
    frame_encoder_begin(&frame_encoder_state);
    reservoir_state = ReservoirState{};
    quant_state = QuantizerState{};
    bands = scalefactor_band_row(c.version_id, c.sampling_frequency_index);
    BitStream bs{};
    ASSERT_EQ(bitstream_init(&bs), 0);
    SideInfo side{};
    reset_frame_assembly(&assembly_state);

    const int frames = 40;
    std::vector<unsigned char> stream;
    std::vector<std::vector<Written>> written(frames);
    std::vector<int> frame_lengths;
    std::vector<int>
        back_pointers;  // main_data_begin as written: the reservoir at the frame's open
    // Indexed by granule, then channel. The contents persist between frames, but each granule that
    // is coded is refilled before it is read.
    static int32_t quantized[2][2][576];
    static ScaleFactors scalefactors[2][2];
    static double spectrum_pow[576];
    int block_type[2] = {0, 0};

    for (int f = 0; f < frames; ++f) {
        FrameRecord frame = test::frame_of(config, f);
        frame.mode_extension = c.channel_mode == 1 && (rng() & 1) ? 2 : 0;
        // Indices 1 to 14 are the ordinary bitrates; 0 means free format and 15 is not allowed.
        frame.bitrate_index = 1 + static_cast<int>(rng() % 14);
        if (c.bitrate_index != 0) frame.bitrate_index = c.bitrate_index;
        frame.padding_bit = static_cast<int>(rng() % 2);
        quantizer_prepare_frame(&quant_state, &config, &frame, &side);
        int frame_bits = 0, mean_bits = 0;
        compute_frame_bits(&config, &frame, &frame_bits, &mean_bits);
        frame_lengths.push_back(frame_bits / 8);
        const int available =
            reservoir_open_frame(&reservoir_state, &config, &side, mean_bits, frame_bits);
        int left = available;
        for (int gr = 0; gr < config.granules_per_frame; ++gr) {
            for (int ch = 0; ch < config.coded_channels; ++ch) {
                GranuleInfo* gi = &side.gr[gr][ch];
                // Any block type; the checker does not judge the sequence.
                block_type[ch] = static_cast<int>(rng() % 4);
                // The remaining bits are split evenly over the granules still to come, and 4095 is
                // the most that the 12-bit length field can hold. With 4000 bits and four granules
                // the first may use 1000; if it takes 400, the next may use 3600 / 3 = 1200.
                // Rounding down keeps the running total from going negative.
                const int cap =
                    std::min(4095, left / (config.coded_channels * config.granules_per_frame -
                                           (gr * config.coded_channels + ch)));
                // Up to 20 random attempts are made to fit the cap, all with the block type drawn
                // above, so a retry changes the contents but not the kind of granule.
                for (int attempt = 0;; ++attempt) {
                    std::memset(gi, 0, sizeof *gi);
                    gi->block_type = block_type[ch];
                    gi->window_switching_flag = gi->block_type != NORM_TYPE;
                    // There are no mixed blocks: a granule has either 21 long bands and no short
                    // ones, or short bands from band 0 upwards.
                    gi->long_sfb_count = gi->block_type == SHORT_TYPE ? 0 : 21;
                    gi->short_sfb_start = gi->block_type == SHORT_TYPE ? 0 : 12;
                    gi->sfb_partition_table = SFB_PARTITION_COUNTS[0][0];
                    gi->global_gain = 210;
                    int32_t* q = quantized[gr][ch];
                    if (attempt < 20) {
                        random_values(rng, gi->block_type, q);
                    } else {
                        std::fill(q, q + 576, 0);  // always fits
                    }
                    for (int i = 0; i < 576; ++i) spectrum_pow[i] = std::abs(q[i]);
                    // The signed values are saved before the bit count and put back after it,
                    // because both the encoder and the later comparison need them with their
                    // signs.
                    std::vector<int32_t> signs(q, q + 576);
                    const int huffman = granule_bit_count(&config, q, spectrum_pow, gi);
                    // Since no drawn magnitude exceeds 8206, a code must exist for each granule,
                    // and reaching the limit value would mean that the count failed.
                    ASSERT_LT(huffman, TOO_MANY_BITS);
                    for (int i = 0; i < 576; ++i) q[i] = signs[i];  // signs restored at the end
                    // A granule that keeps failing its cap gets silence
                    // without scalefactors, which always fits.
                    random_scalefactors(rng, c.version_id, attempt >= 20, gi,
                                        &scalefactors[gr][ch]);
                    // The scalefactor length is known only after the scalefactors have been drawn
                    // and counted, so the sum has to come last.
                    gi->part2_3_length = huffman + gi->part2_length;
                    if (gi->part2_3_length <= cap) break;
                }
                // These side-info fields have a fixed width, so drawing them after the granule was
                // accepted cannot change its length. The full range of the 8-bit gain is used.
                gi->global_gain = static_cast<int>(rng() % 256);
                gi->scalefac_scale = static_cast<int>(rng() % 2);
                if (gi->block_type == SHORT_TYPE)
                    for (int w = 0; w < 3; ++w) gi->subblock_gain[w] = static_cast<int>(rng() % 3);
                left -= gi->part2_3_length;
            }
        }
        // Granule 1 of MPEG-1 long blocks may share scalefactor groups with granule 0.
        std::vector<Written> w;
        // The snapshots are stored granule by granule with the channels inside, the same order in
        // which the comparison loop advances its index k.
        for (int gr = 0; gr < config.granules_per_frame; ++gr) {
            for (int ch = 0; ch < config.coded_channels; ++ch) {
                Written one;
                one.gi = side.gr[gr][ch];
                one.sf = scalefactors[gr][ch];
                transmission_order(quantized[gr][ch], one.gi, one.values);
                w.push_back(one);
            }
        }
        if (c.version_id == 1) {
            for (int ch = 0; ch < config.coded_channels; ++ch) {
                GranuleInfo* g0 = &side.gr[0][ch];
                GranuleInfo* g1 = &side.gr[1][ch];
                // Sharing needs long scalefactor bands in both granules, as short blocks are laid
                // out differently. Half of the eligible pairs are also left alone.
                if (g0->block_type == SHORT_TYPE || g1->block_type == SHORT_TYPE || !(rng() & 1))
                    continue;
                // Copy some groups from granule 0, then let the encoder find them.
                for (int group = 0; group < 4; ++group) {
                    if (rng() & 1) continue;
                    for (int sfb = SCFSI_BANDS[group]; sfb < SCFSI_BANDS[group + 1]; ++sfb)
                        scalefactors[1][ch].long_bands[sfb] = scalefactors[0][ch].long_bands[sfb];
                }
                // Equal scalefactors describe the same gain only if both of these flags agree, so
                // they are copied along with the groups.
                g1->preflag = g0->preflag;
                g1->scalefac_scale = g0->scalefac_scale;
                // The old scalefactor bits are taken out before the recount, and the new ones are
                // added only once sharing has had its effect. For example, a length of 900 with 60
                // scalefactor bits drops to 840, and becomes 880 if 40 remain.
                g1->part2_3_length -= g1->part2_length;
                ASSERT_EQ(scalefactor_bits_mpeg1(&scalefactors[1][ch], g1), 0);
                // Taken after the recount but before the sharing call, which may put marks in the
                // array. The checker reports the full values for shared bands too, so the
                // comparison needs them unmarked.
                ScaleFactors before = scalefactors[1][ch];
                share_granule_scalefactors(ch, &side, scalefactors);
                g1->part2_3_length += g1->part2_length;
                // Granule 1 starts after one entry per channel, so in stereo its channels are
                // entries 2 and 3. The earlier snapshot is replaced because the sharing step
                // changed the lengths.
                Written& one = w[static_cast<size_t>(config.coded_channels + ch)];
                one.gi = *g1;
                one.sf = before;
            }
        }
        // Accounting must wait until sharing has settled the final part2_3_length of each granule.
        for (int gr = 0; gr < config.granules_per_frame; ++gr)
            for (int ch = 0; ch < config.coded_channels; ++ch)
                reservoir_account_granule(&reservoir_state, &config, &side.gr[gr][ch], mean_bits);
        reservoir_close_frame(&reservoir_state, &side);
        written[static_cast<size_t>(f)] = w;

        // Saved before encoding, because encode_frame_bits moves the field on to the value for the
        // following frame.
        back_pointers.push_back(side.main_data_begin);
        encode_frame_bits(&frame_encoder_state, &assembly_state, &config, &frame, frame_bits,
                          quantized, &side, scalefactors, &bs);
        // The back-pointer counts bytes and the reservoir counts bits, so a pointer of 100 must
        // match a reservoir of 800.
        ASSERT_EQ(side.main_data_begin * 8, reservoir_state.resv_size) << "frame " << f;
        std::vector<unsigned char> out(BITSTREAM_BUFFER_SIZE);
        const int n = bitstream_drain(out.data(), 0, &bs);
        ASSERT_GE(n, 0);
        stream.insert(stream.end(), out.begin(), out.begin() + n);
    }
    // Part of the output may still be pending after the last frame, so it is flushed and drained
    // once more before the stream is checked.
    finish_frame_bits(&frame_encoder_state, &assembly_state, &bs);
    std::vector<unsigned char> out(BITSTREAM_BUFFER_SIZE);
    const int n = bitstream_drain(out.data(), 0, &bs);
    ASSERT_GE(n, 0);
    stream.insert(stream.end(), out.begin(), out.begin() + n);
    EXPECT_EQ(bitstream_overflow_bits(&bs), 0);
    bitstream_release(&bs);

    test::CheckOptions options;
    options.expect_version_id = c.version_id;
    options.expect_sampling_frequency = c.sampling_frequency_index;
    options.expect_mode = c.channel_mode;
    // The header bit is inverted: 0 announces a CRC and 1 means there is none.
    options.expect_protection_bit = c.crc ? 0 : 1;
    const StreamCheck check = test::check_stream(stream, options);
    ASSERT_TRUE(check.ok) << check.describe();
    // The loops below index the parsed frames by the written frame number, so a wrong count has to
    // stop the test here.
    ASSERT_EQ(static_cast<int>(check.frames.size()), frames);

    for (int f = 0; f < frames; ++f) {
        const CheckedFrame& cf = check.frames[static_cast<size_t>(f)];
        SCOPED_TRACE(testing::Message() << "frame " << f);
        EXPECT_EQ(cf.frame_bytes, frame_lengths[static_cast<size_t>(f)]);
        EXPECT_EQ(cf.main_data_begin, back_pointers[static_cast<size_t>(f)]);
        if (c.no_reservoir) {
            EXPECT_EQ(cf.main_data_begin, 0);
        }
        // Frames must follow each other without a gap or an overlap. The last frame has no
        // successor to measure against.
        if (f + 1 < frames) {
            EXPECT_EQ(check.frames[static_cast<size_t>(f) + 1].offset - cf.offset,
                      static_cast<size_t>(cf.frame_bytes));
        }
        size_t k = 0;
        for (int gr = 0; gr < cf.granules; ++gr) {
            for (int ch = 0; ch < cf.channels; ++ch, ++k) {
                SCOPED_TRACE(testing::Message() << "granule " << gr << " channel " << ch);
                const Written& wr = written[static_cast<size_t>(f)][k];
                const CheckedGranule& g = cf.gr[gr][ch];
                EXPECT_EQ(g.part2_3_length, wr.gi.part2_3_length);
                EXPECT_EQ(g.part2_bits, wr.gi.part2_length);
                EXPECT_EQ(g.big_values, wr.gi.big_values);
                EXPECT_EQ(g.global_gain, wr.gi.global_gain);
                EXPECT_EQ(g.scalefac_compress, wr.gi.scalefac_compress);
                EXPECT_EQ(g.block_type, wr.gi.block_type);
                EXPECT_EQ(g.window_switching_flag, wr.gi.window_switching_flag);
                EXPECT_EQ(g.scalefac_scale, wr.gi.scalefac_scale);
                EXPECT_EQ(g.count1table_select, wr.gi.count1table_select);
                EXPECT_EQ(g.preflag, wr.gi.preflag);
                // A window-switched granule transmits two table selections and leaves its region
                // boundaries implied, so the third table and the region counts are compared only
                // for normal blocks.
                for (int r = 0; r < (g.window_switching_flag ? 2 : 3); ++r)
                    EXPECT_EQ(g.table_select[r], wr.gi.table_select[r]) << "region " << r;
                if (!g.window_switching_flag) {
                    EXPECT_EQ(g.region0_count, wr.gi.region0_count);
                    EXPECT_EQ(g.region1_count, wr.gi.region1_count);
                } else {
                    for (int w = 0; w < 3; ++w)
                        EXPECT_EQ(g.subblock_gain[w], wr.gi.subblock_gain[w]);
                }
                if (g.block_type == SHORT_TYPE) {
                    for (int sfb = 0; sfb < 12; ++sfb)
                        for (int w = 0; w < 3; ++w)
                            EXPECT_EQ(g.scalefac_s[sfb][w], wr.sf.short_bands[sfb][w])
                                << "short band " << sfb;
                } else {
                    for (int sfb = 0; sfb < 21; ++sfb)
                        EXPECT_EQ(g.scalefac_l[sfb], wr.sf.long_bands[sfb]) << "long band " << sfb;
                }
                // The search stops at the first mismatch, so a broken granule gives one message
                // with its position instead of up to 576 failures.
                bool same = true;
                int first = -1;
                for (int i = 0; i < 576 && same; ++i) {
                    if (g.values[i] != wr.values[i]) {
                        same = false;
                        first = i;
                    }
                }
                EXPECT_TRUE(same) << "first differing line " << first << ": "
                                  << (first >= 0 ? g.values[first] : 0) << " read, "
                                  << (first >= 0 ? wr.values[first] : 0) << " written";
            }
        }
    }

    // The random granules must reach the interesting cases, not just silence.
    int nonzero = 0, escapes = 0, shorts = 0, count1 = 0, shared = 0;
    for (const CheckedFrame& cf : check.frames) {
        for (int gr = 0; gr < cf.granules; ++gr) {
            for (int ch = 0; ch < cf.channels; ++ch) {
                const CheckedGranule& g = cf.gr[gr][ch];
                nonzero += g.part2_3_length > 0;
                shorts += g.block_type == SHORT_TYPE && g.part2_3_length > 0;
                count1 += g.count1_quads > 0;
                // Tables from 16 upwards are the ones with escape bits; a granule counts once if
                // any of its regions uses one.
                escapes += *std::max_element(g.table_select, g.table_select + 3) >= 16;
            }
        }
        for (int ch = 0; ch < cf.channels; ++ch)
            shared += cf.scfsi[ch][0] + cf.scfsi[ch][1] + cf.scfsi[ch][2] + cf.scfsi[ch][3];
    }
    EXPECT_GT(nonzero, frames / 2);
    if (!c.no_reservoir) {
        EXPECT_GT(*std::max_element(back_pointers.begin(), back_pointers.end()), 0)
            << "the reservoir was never used";
    }
    EXPECT_GT(escapes, 0);
    EXPECT_GT(shorts, 0);
    EXPECT_GT(count1, 0);
    // Sharing between granules exists only in MPEG-1, where a frame has two of them.
    if (c.version_id == 1) {
        EXPECT_GT(shared, 0);
    }

    // A second decoder reads the same bytes. It confirms that the stream decodes and has the right
    // number of frames; the decoded samples are not compared.
    const test::Decoded d = test::decode_mpg123(stream);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.frames, frames);
}

// The case name becomes part of the test name, so it must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, FrameRoundTrip, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<StreamCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace krel
