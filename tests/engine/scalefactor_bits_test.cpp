// Scalefactor bit counting for MPEG-1 (scalefac_compress with two lengths)
// and MPEG-2 (four partitions), and the all-raised test of the outer loop.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/quantize_pvt.h"

namespace krel {
namespace {

// The MPEG-1 length code as listed for the codec: exclusive limits of the two
// band groups and the bits of a long and of a short granule, by code.
constexpr int LIMIT1[16] = {1, 1, 1, 1, 8, 2, 2, 2, 4, 4, 4, 8, 8, 8, 16, 16};
constexpr int LIMIT2[16] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 4, 8, 4, 8};
constexpr int LONG_BITS[16] = {0, 10, 20, 30, 33, 21, 31, 41, 32, 42, 52, 43, 53, 63, 64, 74};
constexpr int SHORT_BITS[16] = {0, 18, 36, 54, 54, 36, 54, 72, 54, 72, 90, 72, 90, 108, 108, 126};

GranuleInfo long_granule() {
    GranuleInfo gi{};
    gi.block_type = NORM_TYPE;
    gi.long_sfb_count = 21;
    gi.short_sfb_start = 12;
    gi.sfb_partition_table = SFB_PARTITION_COUNTS[0][0];
    return gi;
}

GranuleInfo short_granule() {
    GranuleInfo gi = long_granule();
    gi.block_type = SHORT_TYPE;
    gi.window_switching_flag = 1;
    gi.long_sfb_count = 0;
    gi.short_sfb_start = 0;
    return gi;
}

TEST(ScalefactorBitsMpeg1, LongBlockCases) {
    {
        ScaleFactors sf{};
        GranuleInfo gi = long_granule();
        gi.scalefac_compress = 9;
        EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 0);
        EXPECT_EQ(gi.scalefac_compress, 0);
        EXPECT_EQ(gi.part2_length, 0);
        EXPECT_EQ(gi.preflag, 0);  // band 11 is below its pre-emphasis of 1
    }
    {
        // Upper bands exactly at the pre-emphasis: preflag takes it all.
        ScaleFactors sf{};
        for (int sfb = 11; sfb < 21; sfb++) sf.long_bands[sfb] = preemphasis_table[sfb];
        GranuleInfo gi = long_granule();
        EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 0);
        EXPECT_EQ(gi.preflag, 1);
        for (int sfb = 0; sfb < 22; sfb++) EXPECT_EQ(sf.long_bands[sfb], 0) << sfb;
        EXPECT_EQ(gi.scalefac_compress, 0);
        EXPECT_EQ(gi.part2_length, 0);
    }
    {
        // One upper band short of its pre-emphasis: nothing moves.
        ScaleFactors sf{};
        for (int sfb = 11; sfb < 21; sfb++) sf.long_bands[sfb] = 3;
        sf.long_bands[17] = 2;
        GranuleInfo gi = long_granule();
        EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 0);
        EXPECT_EQ(gi.preflag, 0);
        EXPECT_EQ(sf.long_bands[20], 3);
        EXPECT_EQ(gi.scalefac_compress, 2);  // m2 = 3 needs 2 bits: lengths 0 and 2
        EXPECT_EQ(gi.part2_length, 20);
    }
    {
        ScaleFactors sf{};
        sf.long_bands[4] = 7;
        GranuleInfo gi = long_granule();
        EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 0);
        EXPECT_EQ(gi.scalefac_compress, 4);
        EXPECT_EQ(gi.part2_length, 33);
    }
    {
        // Already pre-emphasised: the values are used as they are.
        ScaleFactors sf{};
        for (int sfb = 11; sfb < 21; sfb++) sf.long_bands[sfb] = 5;
        GranuleInfo gi = long_granule();
        gi.preflag = 1;
        EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 0);
        EXPECT_EQ(sf.long_bands[15], 5);
        EXPECT_EQ(gi.scalefac_compress, 3);
        EXPECT_EQ(gi.part2_length, 30);
    }
    {
        ScaleFactors sf{};
        sf.long_bands[10] = 16;
        GranuleInfo gi = long_granule();
        gi.scalefac_compress = 6;
        EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 2);
        EXPECT_EQ(gi.part2_length, 100000);
        EXPECT_EQ(gi.scalefac_compress, 6);
    }
}

TEST(ScalefactorBitsMpeg1, ShortBlockPicksTheCheapestCodeThatHoldsBothHalves) {
    ScaleFactors sf{};
    sf.short_bands[2][1] = 1;  // bands 0..5
    sf.short_bands[9][2] = 1;  // bands 6..11
    sf.long_bands[0] = 15;     // not read by a short block
    GranuleInfo gi = short_granule();
    EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 0);
    EXPECT_EQ(gi.scalefac_compress, 5);  // k = 2 costs the same but cannot hold m1
    EXPECT_EQ(gi.part2_length, 36);
    EXPECT_EQ(gi.preflag, 0);
    sf.short_bands[11][0] = 8;  // no code has 4 bits for bands 6..11
    EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &gi), 2);
}

// Against the listed code table, cheapest first and the smallest code on ties.
TEST(ScalefactorBitsMpeg1, AgreesWithANaiveSearchOfTheCodeTable) {
    const unsigned seed = 1234;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> upper(0, 17);
    for (int round = 0; round < 2000; round++) {
        const bool is_short = round % 2;
        const int top1 = upper(rng), top2 = upper(rng) / 2;
        std::uniform_int_distribution<int> v1(0, top1), v2(0, top2);
        ScaleFactors sf{};
        GranuleInfo gi = is_short ? short_granule() : long_granule();
        gi.preflag = 1;  // keep the values as drawn
        int m1 = 0, m2 = 0;
        if (is_short) {
            for (int sfb = 0; sfb < 12; sfb++) {
                for (int w = 0; w < 3; w++) {
                    const int v = sfb < 6 ? v1(rng) : v2(rng);
                    sf.short_bands[sfb][w] = v;
                    (sfb < 6 ? m1 : m2) = std::max(sfb < 6 ? m1 : m2, v);
                }
            }
        } else {
            for (int sfb = 0; sfb < 21; sfb++) {
                const int v = sfb < 11 ? v1(rng) : v2(rng);
                sf.long_bands[sfb] = v;
                (sfb < 11 ? m1 : m2) = std::max(sfb < 11 ? m1 : m2, v);
            }
        }
        int best = -1;
        for (int k = 0; k < 16; k++) {
            const int bits = is_short ? SHORT_BITS[k] : LONG_BITS[k];
            if (m1 < LIMIT1[k] && m2 < LIMIT2[k] &&
                (best < 0 || bits < (is_short ? SHORT_BITS[best] : LONG_BITS[best]))) {
                best = k;
            }
        }
        const int result = scalefactor_bits_mpeg1(&sf, &gi);
        ASSERT_EQ(result, best < 0 ? 2 : 0) << "m1=" << m1 << " m2=" << m2;
        if (best >= 0) {
            ASSERT_EQ(gi.scalefac_compress, best) << "m1=" << m1 << " m2=" << m2;
            ASSERT_EQ(gi.part2_length, is_short ? SHORT_BITS[best] : LONG_BITS[best]);
        } else {
            ASSERT_EQ(gi.part2_length, 100000);
        }
    }
}

TEST(ScalefactorBitsMpeg2, LongBlocks) {
    {
        ScaleFactors sf{};
        GranuleInfo gi = long_granule();
        gi.sfb_partition_table = SFB_PARTITION_COUNTS[2][1];
        gi.scalefac_compress = 77;
        gi.part2_length = 5;
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 0);
        EXPECT_EQ(gi.sfb_partition_table, SFB_PARTITION_COUNTS[0][0]);
        for (int i = 0; i < 4; i++) EXPECT_EQ(gi.slen[i], 0);
        EXPECT_EQ(gi.scalefac_compress, 0);
        EXPECT_EQ(gi.part2_length, 0);
    }
    {
        // Band 20 lies in partition 3 (bands 16..20), which holds up to 7.
        ScaleFactors sf{};
        sf.long_bands[20] = 8;
        GranuleInfo gi = long_granule();
        gi.scalefac_compress = 33;
        gi.part2_length = 44;
        gi.slen[3] = 2;
        GranuleInfo before;
        std::memcpy(&before, &gi, sizeof gi);
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 1);
        EXPECT_EQ(std::memcmp(&gi, &before, sizeof gi), 0);
        sf.long_bands[0] = 16;  // partition 0 over as well
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 2);
    }
    {
        // Partitions of 6, 5, 5, 5 bands, one value per partition.
        ScaleFactors sf{};
        sf.long_bands[5] = 15;   // partition 0: 4 bits
        sf.long_bands[6] = 1;    // partition 1: 1 bit
        sf.long_bands[15] = 4;   // partition 2: 3 bits
        sf.long_bands[16] = 2;   // partition 3: 2 bits
        sf.long_bands[21] = 99;  // never coded
        GranuleInfo gi = long_granule();
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 0);
        const int32_t slen[4] = {4, 1, 3, 2};
        for (int i = 0; i < 4; i++) EXPECT_EQ(gi.slen[i], slen[i]) << i;
        EXPECT_EQ(gi.scalefac_compress, ((4 * 5 + 1) << 4) + (3 << 2) + 2);
        EXPECT_EQ(gi.part2_length, 4 * 6 + 1 * 5 + 3 * 5 + 2 * 5);
    }
    {
        // Pre-emphasis uses table 2: 11 and 10 bands holding up to 7 and 3.
        ScaleFactors sf{};
        sf.long_bands[10] = 7;
        sf.long_bands[11] = 3;
        GranuleInfo gi = long_granule();
        gi.preflag = 1;
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 0);
        EXPECT_EQ(gi.sfb_partition_table, SFB_PARTITION_COUNTS[2][0]);
        EXPECT_EQ(gi.slen[0], 3);
        EXPECT_EQ(gi.slen[1], 2);
        EXPECT_EQ(gi.scalefac_compress, 500 + 3 * 3 + 2);
        EXPECT_EQ(gi.part2_length, 3 * 11 + 2 * 10);
        sf.long_bands[12] = 4;
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 1);
    }
}

TEST(ScalefactorBitsMpeg2, ShortBlocksCountThreeWindowsPerBand) {
    {
        ScaleFactors sf{};
        sf.short_bands[0][2] = 3;
        GranuleInfo gi = short_granule();
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 0);
        EXPECT_EQ(gi.sfb_partition_table, SFB_PARTITION_COUNTS[0][1]);
        const int32_t slen[4] = {2, 0, 0, 0};
        for (int i = 0; i < 4; i++) EXPECT_EQ(gi.slen[i], slen[i]) << i;
        EXPECT_EQ(gi.scalefac_compress, 160);
        EXPECT_EQ(gi.part2_length, 18);
    }
    {
        // Partition 1 covers short bands 3..5; band 12 is never coded.
        ScaleFactors sf{};
        sf.short_bands[3][0] = 5;
        sf.short_bands[12][1] = 15;
        GranuleInfo gi = short_granule();
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 0);
        EXPECT_EQ(gi.slen[1], 3);
        EXPECT_EQ(gi.slen[3], 0);
        EXPECT_EQ(gi.scalefac_compress, 3 << 4);
        EXPECT_EQ(gi.part2_length, 27);
        sf.short_bands[11][2] = 8;  // partition 3 holds up to 7
        EXPECT_EQ(scalefactor_bits_mpeg2(&sf, &gi), 1);
    }
}

TEST(ScalefactorBitsMpeg2, LengthForMaximumIsTheBitCountOfTheValue) {
    for (int v = 0; v < 16; v++) {
        int bits = 0;
        while ((1 << bits) <= v) bits++;
        EXPECT_EQ(SLEN_FOR_MAX[v], bits) << v;
    }
}

TEST(AllScalefactorsRaised, LooksOnlyAtTheCodedBands) {
    ScaleFactors sf{};
    for (int sfb = 0; sfb < 21; sfb++) sf.long_bands[sfb] = 1;
    GranuleInfo gi = long_granule();
    EXPECT_EQ(all_scalefactors_raised(&sf, &gi), 1);  // band 21 and short values ignored
    sf.long_bands[20] = 0;
    EXPECT_EQ(all_scalefactors_raised(&sf, &gi), 0);

    ScaleFactors shorts{};
    for (int sfb = 0; sfb < 12; sfb++) {
        for (int w = 0; w < 3; w++) shorts.short_bands[sfb][w] = 2;
    }
    gi = short_granule();
    EXPECT_EQ(all_scalefactors_raised(&shorts, &gi), 1);  // band 12 and long values ignored
    shorts.short_bands[11][2] = 0;
    EXPECT_EQ(all_scalefactors_raised(&shorts, &gi), 0);
}

}  // namespace
}  // namespace krel
