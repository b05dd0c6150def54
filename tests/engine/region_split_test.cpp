// The passes over a finished granule: the region-split search and the
// scalefactor compaction. Both must keep part2_3_length equal to the bits
// the frame writer will produce, and neither may change what a decoder
// reconstructs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/huffman.h"
#include "engine/krel.h"
#include "engine/quantize_pvt.h"
#include "tests/support/engine_fixtures.h"

namespace krel {

using test::bands;
namespace {

// Bits of the pair (x, y) in table t, looked up directly; -1 if t cannot
// code it.
int pair_bits(int t, int x, int y) {
    // Table 0 costs no bits and can code nothing but a pair of zeros.
    if (t == 0) return x == 0 && y == 0 ? 0 : -1;
    const HuffTable& h = HUFF_TABLES[t];
    if (t < 0 || t > 31 || h.lengths == nullptr) return -1;
    // Each nonzero value takes a sign bit, so (3, 0) starts at 1 and (3, 2) at 2.
    int bits = (x != 0) + (y != 0);
    // From table 16 up, 15 is an escape: the lookup uses 15 and the remainder goes into linbits
    // extra bits, which hold at most linmax. For x = 17 the remainder is 2; x = 15 pays the same
    // extra bits for a remainder of 0.
    if (t >= 16) {
        for (int* v : {&x, &y}) {
            if (*v >= 15) {
                if (uint32_t(*v - 15) > h.linmax) return -1;
                bits += int(h.linbits);
                *v = 15;
            }
        }
    } else if (x >= int(h.linbits) || y >= int(h.linbits)) {  // dimension
        // Below table 16, linbits holds the side length of the table instead, so the largest value
        // it codes is linbits - 1.
        return -1;
    }
    // Rows lie 16 entries apart whatever the dimension of the table, so the same index works for
    // small and large tables.
    return bits + h.lengths[16 * x + y];
}

// Big-value bits of a long granule as the frame writer reads its split.
int written_big_value_bits(const int32_t* q, const GranuleInfo& gi) {
    // The counts are stored as one less than the number of bands. A region0_count of 3 means four
    // bands and a border at long_start[4]; the second border carries both offsets, hence the + 2.
    const int r1 = bands->long_start[gi.region0_count + 1];
    const int r2 = bands->long_start[gi.region0_count + gi.region1_count + 2];
    int bits = 0;
    for (int j = 0; j < 2 * gi.big_values; j += 2) {
        const int t = gi.table_select[j < r1 ? 0 : (j < r2 ? 1 : 2)];
        const int b = pair_bits(t, q[j], q[j + 1]);
        EXPECT_GE(b, 0) << "table " << t << " cannot code line " << j;
        bits += b;
    }
    return bits;
}

// Fixture for both passes. The quantizer tables are built once for the suite, while bands is a
// shared pointer that the region search test moves to other rows, so it is set back before each
// test.
class FinalGranule : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::prepare_quantizer_tables(); }
    void SetUp() override { bands = scalefactor_band_row(1, 0); }

    // Counts the long normal granule q at global gain 210, where integral
    // values quantize to themselves.
    static GranuleInfo counted(const std::vector<int32_t>& values, int part2_length) {
        GranuleInfo gi{};
        gi.global_gain = 210;
        gi.long_sfb_count = 21;
        gi.short_sfb_start = 12;
        EncoderConfig config = test::config_of_band_row(bands);
        double pow[576];
        for (int i = 0; i < 576; ++i) pow[i] = values[i];
        int32_t q[576];
        const int bits = granule_bit_count(&config, q, pow, &gi);
        // The tests go on to pass their own values as the quantized lines, so the counter must
        // have produced exactly those.
        EXPECT_EQ(std::vector<int32_t>(q, q + 576), values);
        // The counter knows nothing of part2_length. It is added afterwards so that a search which
        // loses or recounts it shows up in the total.
        gi.part2_length = part2_length;
        gi.part2_3_length = bits + part2_length;
        return gi;
    }
};

std::vector<int32_t> random_long_values(std::mt19937& rng) {
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<int32_t> q(576, 0);
    // No table below 16 codes a value above 15, so maxima from 20 up bring in the escape tables
    // and the smaller ones exercise the plain tables.
    const int maxima[] = {1, 2, 4, 9, 15, 20, 60, 300, 2000};
    const int max_value = maxima[uniform(0, 8)];
    const int end = uniform(0, 576);
    const double scale = uniform(10, 300);
    for (int i = 0; i < end; ++i) q[i] = uniform(0, int(max_value * std::exp(-i / scale)));
    for (int i = end; i < std::min(576, end + uniform(0, 200)); ++i) q[i] = uniform(0, 1);
    return q;
}

// ---------------------------------------------------------------------------
// Region-split search.

TEST_F(FinalGranule, RegionSearchFindsTheCheapestSplitAndKeepsTheCount) {
    // The seed differs on each run. The trace prints it with a failure, so that putting it here
    // repeats the run.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int row = 0; row < 6; ++row) {
        // Rows 0 to 2 give a first argument of 0 and rows 3 to 5 give 1, with the second running
        // from 0 to 2. Row 4 is (1, 1).
        bands = scalefactor_band_row(row / 3 == 0 ? 0 : 1, row % 3);
        for (int n = 0; n < 60; ++n) {
            SCOPED_TRACE("row " + std::to_string(row) + " granule " + std::to_string(n));
            const std::vector<int32_t> q = random_long_values(rng);
            const GranuleInfo before = counted(q, int(rng() % 75));
            GranuleInfo gi = before;
            search_region_split(bands, &gi, q.data());

            // Only the split and its tables may change.
            GranuleInfo masked = gi;
            // The four members the search may write are put back to their old values; the byte
            // comparison then covers all the others at once.
            masked.part2_3_length = before.part2_3_length;
            masked.region0_count = before.region0_count;
            masked.region1_count = before.region1_count;
            std::copy(before.table_select, before.table_select + 3, masked.table_select);
            EXPECT_EQ(std::memcmp(&masked, &before, sizeof before), 0);

            EXPECT_LE(gi.part2_3_length, before.part2_3_length);
            // The total is rebuilt from the split and tables the search chose, so a length that
            // disagrees with its own tables fails even if it is the cheapest.
            EXPECT_EQ(gi.part2_3_length, gi.part2_length + gi.count1_region_bits +
                                             written_big_value_bits(q.data(), gi));

            // Brute force over every split the side information can express,
            // each region costed with the counter's own table choice.
            const int v = 2 * before.big_values;
            // The counter's own split is the price to beat. best_r0 stays at -1 if no split in the
            // loops costs as little.
            int best = before.part2_3_length;
            int best_r0 = -1, best_r1 = -1;
            // region0_count has four bits and region1_count three. The nesting order matters as
            // well: with the tie rule below, it decides which of several equally cheap splits is
            // expected.
            for (int r0 = 0; r0 < 16; ++r0) {
                for (int r1 = 0; r1 < 8; ++r1) {
                    const int b1 = bands->long_start[r0 + 1];
                    // The index check comes first, so long_start is not read past entry 22, the
                    // end of the last band. A second border equal to v is allowed and leaves the
                    // third region empty.
                    if (r0 + r1 + 2 > 22 || bands->long_start[r0 + r1 + 2] > v) continue;
                    const int b2 = bands->long_start[r0 + r1 + 2];
                    // pick_table adds its cost to bits, so the three calls build up the whole
                    // total on top of the parts that do not depend on the split.
                    int bits = before.part2_length + before.count1_region_bits;
                    (void)pick_table(q.data(), q.data() + b1, &bits);
                    (void)pick_table(q.data() + b1, q.data() + b2, &bits);
                    (void)pick_table(q.data() + b2, q.data() + v, &bits);
                    if (bits <= best) {  // among equal totals the last tried wins
                        best = bits;
                        best_r0 = r0;
                        best_r1 = r1;
                    }
                }
            }
            EXPECT_EQ(gi.part2_3_length, best);
            if (best_r0 >= 0) {
                EXPECT_EQ(gi.region0_count, best_r0);
                EXPECT_EQ(gi.region1_count, best_r1);
            }
            // Stops at the first bad granule, so that the trace names one case instead of filling
            // the log with hundreds.
            if (HasFailure()) return;
        }
    }
}

TEST_F(FinalGranule, RegionSearchKeepsASplitWhenNoBandBoundaryLiesInside) {
    std::vector<int32_t> q(576, 0);
    q[0] = 3;
    q[1] = 2;
    q[2] = 5;  // big values end at line 4; band 2 starts at line 8
    const GranuleInfo before = counted(q, 10);
    ASSERT_EQ(before.big_values, 2);
    GranuleInfo gi = before;
    search_region_split(bands, &gi, q.data());
    EXPECT_EQ(std::memcmp(&gi, &before, sizeof gi), 0);
}

// ---------------------------------------------------------------------------
// Scalefactor compaction.

struct Frame {
    EncoderConfig config{};
    SideInfo side{};
    ScaleFactors sf[2][2]{};
    int32_t q[2][2][576]{};
    // Huffman bits given to finish_search, kept so that a test can tell after compaction that only
    // the scalefactor part of the total moved.
    int huffman_bits[2][2]{};

    explicit Frame(int granules) {
        config.granules_per_frame = granules;
        config.version_id = granules == 2 ? 1 : 0;
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) set_block_type(gr, ch, NORM_TYPE);
        }
    }
    // Long blocks code bands 0 to 20 and no short ones, as 12 is one past the last short band.
    // Short blocks code no long bands and start at short band 0.
    void set_block_type(int gr, int ch, int block_type) {
        GranuleInfo& gi = side.gr[gr][ch];
        gi.block_type = block_type;
        gi.long_sfb_count = block_type == SHORT_TYPE ? 0 : 21;
        gi.short_sfb_start = block_type == SHORT_TYPE ? 0 : 12;
    }
    // Fills every line of every coded band with 1 (so nothing is dropped)
    // and counts the scalefactors as the rate loop would.
    void finish_search(int gr, int ch, int huffman) {
        for (int i = 0; i < 576; ++i) q[gr][ch][i] = 1;
        // Counting fills in part2_length, which the total below needs. Block type, scale, preflag
        // and scalefactors must therefore be set before finish_search is called.
        count(gr, ch);
        huffman_bits[gr][ch] = huffman;
        side.gr[gr][ch].part2_3_length = huffman + side.gr[gr][ch].part2_length;
    }
    void count(int gr, int ch) {
        GranuleInfo& gi = side.gr[gr][ch];
        const int over = config.granules_per_frame == 2 ? scalefactor_bits_mpeg1(&sf[gr][ch], &gi)
                                                        : scalefactor_bits_mpeg2(&sf[gr][ch], &gi);
        // A nonzero result means that the scalefactors do not fit any code. The assertion leaves
        // only this method; finish_search still runs on.
        ASSERT_EQ(over, 0);
    }
    // For a frame with two granules, call this for granule 0 first: granule 1 can then be compared
    // with scalefactors that are already final.
    void compact(int gr, int ch) { compact_scalefactors(&config, gr, ch, q, &side, sf); }
};

// Scale 1 doubles the weight of each scalefactor, so 1 and 2 there mean the same as 2 and 4 at
// scale 0, and the smaller numbers need fewer bits.
TEST_F(FinalGranule, EvenScalefactorsAreHalvedOnTheCoarseScale) {
    Frame f(2);
    f.sf[0][0].long_bands[0] = 2;
    f.sf[0][0].long_bands[1] = 4;
    f.finish_search(0, 0, 500);
    f.compact(0, 0);
    const GranuleInfo& gi = f.side.gr[0][0];
    EXPECT_EQ(f.sf[0][0].long_bands[0], 1);
    EXPECT_EQ(f.sf[0][0].long_bands[1], 2);
    EXPECT_EQ(gi.scalefac_scale, 1);
    EXPECT_EQ(gi.scalefac_compress, 8);  // slen1 2, slen2 1: the cheapest code holding 2
    // 11 bands of 2 bits and 10 bands of 1 bit: 22 + 10.
    EXPECT_EQ(gi.part2_length, 32);
    EXPECT_EQ(gi.part2_3_length, 500 + 32);
}

// Each case breaks one condition. 3 has no whole half, a scale of 1 cannot be raised again, and
// pre-emphasis p would be doubled along with the scale: (4 + p) * 1 is not (2 + p) * 2 unless p is
// 0.
TEST_F(FinalGranule, AnOddScalefactorOrAScaleInUsePreventsHalving) {
    struct Case {
        const char* name;
        int second_value, scalefac_scale, preflag;
    };
    const Case cases[] = {
        {"odd value", 3, 0, 0}, {"coarse scale already", 4, 1, 0}, {"pre-emphasis", 4, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f(2);
        f.sf[0][0].long_bands[0] = 2;
        f.sf[0][0].long_bands[1] = c.second_value;
        f.side.gr[0][0].scalefac_scale = c.scalefac_scale;
        f.side.gr[0][0].preflag = c.preflag;
        f.finish_search(0, 0, 300);
        // Taken after finish_search, because the count itself writes the code and the length.
        const GranuleInfo before = f.side.gr[0][0];
        const ScaleFactors sf_before = f.sf[0][0];
        f.compact(0, 0);
        EXPECT_EQ(std::memcmp(&f.side.gr[0][0], &before, sizeof before), 0);
        EXPECT_EQ(std::memcmp(&f.sf[0][0], &sf_before, sizeof sf_before), 0);
    }
}

// The odd 3 in band 3 would block halving. Its lines are all zero, so the scalefactor has no
// effect and is cleared first; 2, 0, 6 can then become 1, 0, 3.
TEST_F(FinalGranule, SilentBandLosesItsScalefactorBeforeTheHalvingTest) {
    Frame f(2);
    f.sf[0][0].long_bands[0] = 2;
    f.sf[0][0].long_bands[3] = 3;  // band 3 (lines 12..15) quantized to nothing
    f.sf[0][0].long_bands[5] = 6;
    f.finish_search(0, 0, 200);
    // This has to follow finish_search, which sets every line to 1.
    for (int i = bands->long_start[3]; i < bands->long_start[4]; ++i) f.q[0][0][i] = 0;
    f.compact(0, 0);
    EXPECT_EQ(f.sf[0][0].long_bands[0], 1);
    EXPECT_EQ(f.sf[0][0].long_bands[3], 0);
    EXPECT_EQ(f.sf[0][0].long_bands[5], 3);
    EXPECT_EQ(f.side.gr[0][0].scalefac_scale, 1);
    EXPECT_EQ(f.side.gr[0][0].part2_3_length, 200 + f.side.gr[0][0].part2_length);
}

TEST_F(FinalGranule, ShortBlockScalefactorsDropAndHalvePerWindow) {
    Frame f(2);
    f.set_block_type(0, 0, SHORT_TYPE);
    f.sf[0][0].short_bands[0][0] = 2;
    f.sf[0][0].short_bands[0][1] = 5;  // window 1 of band 0 is silent
    f.sf[0][0].short_bands[7][2] = 2;
    f.finish_search(0, 0, 400);
    // Short lines are interleaved by window: line k of window w is at 3 * k + w. Only window 1 is
    // cleared, so windows 0 and 2 of the band must keep their scalefactors.
    for (int k = bands->short_start[0]; k < bands->short_start[1]; ++k) f.q[0][0][3 * k + 1] = 0;
    f.compact(0, 0);
    EXPECT_EQ(f.sf[0][0].short_bands[0][0], 1);
    EXPECT_EQ(f.sf[0][0].short_bands[0][1], 0);
    EXPECT_EQ(f.sf[0][0].short_bands[7][2], 1);
    EXPECT_EQ(f.side.gr[0][0].scalefac_scale, 1);
    // Six bands of three windows use slen1 and six use slen2: 18 + 18.
    EXPECT_EQ(f.side.gr[0][0].part2_length, 36);  // slen1 1, slen2 1
    EXPECT_EQ(f.side.gr[0][0].scalefac_compress, 5);
    EXPECT_EQ(f.side.gr[0][0].part2_3_length, 400 + 36);
}

TEST_F(FinalGranule, SingleGranuleFramesRecountWithPartitions) {
    Frame f(1);
    f.sf[0][0].long_bands[0] = 2;
    f.sf[0][0].long_bands[4] = 4;
    f.finish_search(0, 0, 100);
    f.compact(0, 0);
    const GranuleInfo& gi = f.side.gr[0][0];
    EXPECT_EQ(gi.scalefac_scale, 1);
    EXPECT_EQ(gi.slen[0], 2);  // largest of partition 0 is now 2
    EXPECT_EQ(gi.slen[1], 0);
    // The code packs the first two lengths as (slen[0] * 5 + slen[1]) << 4, here (2 * 5 + 0) << 4
    // = 160. Partition 0 has six bands of 2 bits, which gives the 12 bits below.
    EXPECT_EQ(gi.scalefac_compress, (2 * 5) << 4);
    EXPECT_EQ(gi.part2_length, 2 * 6);
    EXPECT_EQ(gi.part2_3_length, 100 + 12);
    EXPECT_EQ(f.side.scfsi[0][0], 0);
}

TEST_F(FinalGranule, IdenticalGranulesShareEveryLongScalefactor) {
    Frame f(2);
    for (int sfb = 0; sfb < 21; ++sfb) {
        // The | applies last, so the values are 1, 3, 5 or 7.
        f.sf[0][1].long_bands[sfb] = (sfb * 5) % 7 | 1;  // odd: no halving
        f.sf[1][1].long_bands[sfb] = f.sf[0][1].long_bands[sfb];
    }
    f.finish_search(0, 1, 700);
    f.finish_search(1, 1, 650);
    f.compact(0, 1);
    f.compact(1, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.side.scfsi[1][i], 1);
    // -1 marks a band whose scalefactor is taken from granule 0; long_exponent relies on this
    // mark.
    for (int sfb = 0; sfb < 21; ++sfb) EXPECT_EQ(f.sf[1][1].long_bands[sfb], -1);
    EXPECT_EQ(f.side.gr[1][1].part2_length, 0);
    EXPECT_EQ(f.side.gr[1][1].scalefac_compress, 1);
    EXPECT_EQ(f.side.gr[1][1].part2_3_length, 650);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.side.scfsi[0][i], 0);  // other channel untouched
}

TEST_F(FinalGranule, SharingWithoutScalefactorBitsKeepsTheCode) {
    Frame f(2);  // all scalefactors 0: part2_length 0 already
    f.finish_search(0, 0, 90);
    f.finish_search(1, 0, 80);
    // Sets a known code, to show that sharing leaves it alone when there are no bits to save.
    f.side.gr[1][0].scalefac_compress = 0;
    f.compact(0, 0);
    f.compact(1, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.side.scfsi[0][i], 1);
    EXPECT_EQ(f.side.gr[1][0].part2_length, 0);
    EXPECT_EQ(f.side.gr[1][0].scalefac_compress, 0);
    EXPECT_EQ(f.side.gr[1][0].part2_3_length, 80);
}

// Both granules hold the same scalefactors, so the coding difference named in each case is what
// has to prevent sharing.
TEST_F(FinalGranule, NoSharingAcrossDifferentCodings) {
    struct Case {
        const char* name;
        int granules, block_type0, block_type1, scale1, preflag1;
    };
    const Case cases[] = {
        {"single granule frame", 1, NORM_TYPE, NORM_TYPE, 0, 0},
        {"short granule 0", 2, SHORT_TYPE, NORM_TYPE, 0, 0},
        {"short granule 1", 2, NORM_TYPE, SHORT_TYPE, 0, 0},
        {"different scale", 2, NORM_TYPE, NORM_TYPE, 1, 0},
        {"different preflag", 2, NORM_TYPE, NORM_TYPE, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f(c.granules);
        f.set_block_type(0, 0, c.block_type0);
        f.set_block_type(1, 0, c.block_type1);
        for (int gr = 0; gr < 2; ++gr) {
            // 1 is odd, which rules out halving and keeps the scales as the case set them. Long
            // and short bands are both filled, so either block type has something to code.
            f.sf[gr][0].long_bands[2] = 1;
            f.sf[gr][0].short_bands[2][0] = 1;
        }
        f.side.gr[1][0].scalefac_scale = c.scale1;
        f.side.gr[1][0].preflag = c.preflag1;
        f.finish_search(0, 0, 100);
        f.finish_search(1, 0, 100);
        f.compact(0, 0);
        f.compact(1, 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(f.side.scfsi[0][i], 0);
        EXPECT_EQ(f.sf[1][0].long_bands[2], 1);
        EXPECT_EQ(f.side.gr[1][0].part2_3_length, 100 + f.side.gr[1][0].part2_length);
    }
}

// Scalefactor bits the frame writer produces for a granule.
int written_scalefactor_bits(const Frame& f, int gr, int ch) {
    const GranuleInfo& gi = f.side.gr[gr][ch];
    const int slen1 = SLEN1_TABLE[gi.scalefac_compress], slen2 = SLEN2_TABLE[gi.scalefac_compress];
    // Short blocks do not share, so all 36 values are written: 6 bands times 3 windows for each
    // length.
    if (gi.block_type == SHORT_TYPE) return 18 * slen1 + 18 * slen2;
    int bits = 0;
    for (int group = 0; group < 4; ++group) {
        // Shared groups are left out of granule 1. For slen1 2 and slen2 1 with nothing shared,
        // the four groups add 12 + 10 + 5 + 5 = 32 bits.
        if (gr == 1 && f.side.scfsi[ch][group]) continue;
        const int width = SCFSI_BANDS[group + 1] - SCFSI_BANDS[group];
        bits += width * (group < 2 ? slen1 : slen2);
    }
    return bits;
}

// The exponent a decoder applies to a band: (scalefactor + pre-emphasis)
// times 1 or 2 by the scale; a shared one comes from granule 0.
int long_exponent(const Frame& f, int gr, int ch, int sfb) {
    int s = f.sf[gr][ch].long_bands[sfb];
    if (s < 0) {
        EXPECT_EQ(gr, 1);
        // Changing gr also takes scale and preflag from granule 0. Sharing needs both to be equal
        // in the two granules, so this gives what granule 1's own fields would.
        gr = 0;
        s = f.sf[0][ch].long_bands[sfb];
    }
    const GranuleInfo& gi = f.side.gr[gr][ch];
    // Halving must leave this unchanged: 4 at scale 0 gives 4 * 1, and 2 at scale 1 gives 2 * 2.
    return (s + gi.preflag * preemphasis_table[sfb]) * (1 + gi.scalefac_scale);
}

TEST_F(FinalGranule, CompactionKeepsWhatADecoderReconstructs) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int n = 0; n < 400; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        Frame f(2);
        const int ch = n % 2;
        int exponent[2][22] = {};
        bool audible[2][22] = {};
        for (int gr = 0; gr < 2; ++gr) {
            f.set_block_type(gr, ch, uniform(0, 5) == 0 ? SHORT_TYPE : NORM_TYPE);
            GranuleInfo& gi = f.side.gr[gr][ch];
            gi.scalefac_scale = uniform(0, 3) == 0;
            // Small even-heavy values, often repeated from granule 0.
            const int step = uniform(1, 2);
            for (int sfb = 0; sfb < 21; ++sfb) {
                // The largest values are 14 below band 11 and 6 from there on, which fit the 4 and
                // 3 bits that the widest codes offer. A step of 2 makes all new values even, so
                // that halving often applies.
                const int v = step * uniform(0, sfb < 11 ? 7 : 3);
                f.sf[gr][ch].long_bands[sfb] =
                    gr == 1 && uniform(0, 1) ? f.sf[0][ch].long_bands[sfb] : v;
            }
            for (int sfb = 0; sfb < 12; ++sfb)
                for (int w = 0; w < 3; ++w) f.sf[gr][ch].short_bands[sfb][w] = step * uniform(0, 3);
            f.finish_search(gr, ch, uniform(0, 3000));
            // Overwrites the ones finish_search stored, so this must come after it. The Huffman
            // count need not match these lines, as compaction just carries it along.
            for (int i = 0; i < 576; ++i)
                f.q[gr][ch][i] = uniform(0, 3) == 0 ? 0 : uniform(0, 1) * uniform(0, 9);
            if (gi.block_type != SHORT_TYPE) {
                for (int sfb = 0; sfb < 21; ++sfb) {
                    if (uniform(0, 3) == 0) {
                        for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; ++i)
                            f.q[gr][ch][i] = 0;
                    }
                    // Recorded after the band may have been cleared. A band of zeros decodes to
                    // zeros under any exponent, so its scalefactor is free to change.
                    for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; ++i)
                        audible[gr][sfb] |= f.q[gr][ch][i] != 0;
                }
            }
        }
        // The expected exponents must be read before compaction rewrites the scalefactors, the
        // scale and the sharing marks.
        for (int gr = 0; gr < 2; ++gr) {
            for (int sfb = 0; sfb < 21; ++sfb) exponent[gr][sfb] = long_exponent(f, gr, ch, sfb);
        }
        const ScaleFactors short_before[2] = {f.sf[0][ch], f.sf[1][ch]};
        const int short_scale[2] = {f.side.gr[0][ch].scalefac_scale,
                                    f.side.gr[1][ch].scalefac_scale};
        f.compact(0, ch);
        f.compact(1, ch);
        for (int gr = 0; gr < 2; ++gr) {
            SCOPED_TRACE("granule " + std::to_string(gr));
            const GranuleInfo& gi = f.side.gr[gr][ch];
            EXPECT_EQ(gi.part2_3_length, f.huffman_bits[gr][ch] + gi.part2_length);
            EXPECT_EQ(gi.part2_length, written_scalefactor_bits(f, gr, ch));
            const int slen1 = SLEN1_TABLE[gi.scalefac_compress],
                      slen2 = SLEN2_TABLE[gi.scalefac_compress];
            if (gi.block_type == SHORT_TYPE) {
                for (int sfb = 0; sfb < 12; ++sfb) {
                    for (int w = 0; w < 3; ++w) {
                        const int s = f.sf[gr][ch].short_bands[sfb][w];
                        // A value must fit the width of its code, or the writer would cut it: 2
                        // bits hold up to 3.
                        EXPECT_LT(s, 1 << (sfb < 6 ? slen1 : slen2));
                        bool heard = false;
                        for (int k = bands->short_start[sfb]; k < bands->short_start[sfb + 1]; ++k)
                            heard |= f.q[gr][ch][3 * k + w] != 0;
                        if (heard) {
                            EXPECT_EQ(s * (1 + gi.scalefac_scale),
                                      short_before[gr].short_bands[sfb][w] * (1 + short_scale[gr]));
                        }
                    }
                }
                continue;
            }
            for (int sfb = 0; sfb < 21; ++sfb) {
                const int s = f.sf[gr][ch].long_bands[sfb];
                // Shared bands hold -1 and are not written in this granule, so no width applies to
                // them.
                if (s >= 0) {
                    EXPECT_LT(s, 1 << (sfb < 11 ? slen1 : slen2)) << "band " << sfb;
                }
                if (audible[gr][sfb]) {
                    EXPECT_EQ(long_exponent(f, gr, ch, sfb), exponent[gr][sfb]) << "band " << sfb;
                }
            }
        }
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace krel
