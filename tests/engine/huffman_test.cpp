// Huffman tables and the granule bit counter, checked against the code
// listing and against a naive counter that reads the side information the
// way the frame writer does and looks every codeword up directly.
#include "engine/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/band_tables.h"
#include "engine/krel.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/reference.h"

namespace krel {

using test::bands;
namespace {

// ---------------------------------------------------------------------------
// The codes the tables are checked with.

struct Code {
    uint32_t code;
    int len;
};

// Dimension of the coded big-value tables (0: no codes).
int dimension(int t) {
    static const int d[16] = {0, 2, 3, 3, 0, 4, 4, 6, 6, 6, 8, 8, 8, 16, 0, 16};
    return t < 16 ? d[t] : 16;
}

int code_base(int t) { return t < 16 ? t : (t < 24 ? 16 : 24); }

TEST(HuffmanTables, EqualTheCodeListing) {
    KREL_REQUIRE_REFERENCE();
    const test::ReferenceListings& ref = *test::reference_listings();
    int listed = 0;
    for (int t = 0; t < 32; ++t) listed += code_base(t) == t && !ref.big[t].empty();
    ASSERT_EQ(listed, 15);
    for (int t = 0; t < 32; ++t) {
        SCOPED_TRACE("table " + std::to_string(t));
        const HuffTable& h = HUFF_TABLES[t];
        const int d = dimension(t);
        if (d == 0) {
            EXPECT_EQ(h.codes, nullptr);
            EXPECT_EQ(h.lengths, nullptr);
            continue;
        }
        const int base = code_base(t);
        // Tables 16..23 and 24..31 share one array each.
        EXPECT_EQ(h.codes, HUFF_TABLES[base].codes);
        EXPECT_EQ(h.lengths, HUFF_TABLES[base].lengths);
        if (t >= 16) {
            ASSERT_GT(ref.linbits[t], 0);
            EXPECT_EQ(h.linbits, uint32_t(ref.linbits[t]));
            EXPECT_EQ(h.linmax, (1u << h.linbits) - 1);
        } else {
            EXPECT_EQ(h.linbits, uint32_t(d));
            EXPECT_EQ(h.linmax, 0u);
        }
        const auto& codes = ref.big[base];
        ASSERT_EQ(codes.size(), size_t(d * d));
        // 16-column addressing; columns beyond the dimension are unused.
        for (int x = 0; x < d; ++x) {
            for (int y = 0; y < 16 && 16 * x + y <= 16 * (d - 1) + d - 1; ++y) {
                const int i = 16 * x + y;
                if (y < d) {
                    const test::ReferenceCode& c = codes.at({x, y});
                    EXPECT_EQ(h.codes[i], c.code) << "pair " << x << "," << y;
                    EXPECT_EQ(h.lengths[i], c.length) << "pair " << x << "," << y;
                } else {
                    EXPECT_EQ(h.lengths[i], 0) << "unused index " << i;
                }
            }
        }
    }
    const char names[2] = {'A', 'B'};
    for (int k = 0; k < 2; ++k) {
        const HuffTable& h = HUFF_TABLES[COUNT1_TABLE_A + k];
        ASSERT_EQ(ref.count1[k].size(), 16u);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(h.codes[i], ref.count1[k].at(i).code) << names[k] << " " << i;
            EXPECT_EQ(h.lengths[i], ref.count1[k].at(i).length) << names[k] << " " << i;
        }
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(HUFF_TABLES[COUNT1_TABLE_B].codes[i], uint32_t(15 - i));
        EXPECT_EQ(HUFF_TABLES[COUNT1_TABLE_B].lengths[i], 4);
    }
}

// A decoder can only read the tables if each is a complete prefix code whose
// codewords fit their lengths.
TEST(HuffmanTables, AreCompletePrefixCodes) {
    std::vector<int> tables = {
        1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24, COUNT1_TABLE_A, COUNT1_TABLE_B};
    for (int t : tables) {
        SCOPED_TRACE("table " + std::to_string(t));
        std::vector<Code> words;
        if (t >= 32) {
            for (int i = 0; i < 16; ++i)
                words.push_back({HUFF_TABLES[t].codes[i], HUFF_TABLES[t].lengths[i]});
        } else {
            const int d = dimension(t);
            for (int x = 0; x < d; ++x)
                for (int y = 0; y < d; ++y)
                    words.push_back(
                        {HUFF_TABLES[t].codes[16 * x + y], HUFF_TABLES[t].lengths[16 * x + y]});
        }
        uint64_t kraft = 0;  // sum of 2^(32 - len)
        for (const Code& w : words) {
            ASSERT_GE(w.len, 1);
            ASSERT_LE(w.len, 19);
            EXPECT_LT(uint64_t(w.code), uint64_t(1) << w.len);
            kraft += uint64_t(1) << (32 - w.len);
        }
        EXPECT_EQ(kraft, uint64_t(1) << 32);
        for (size_t i = 0; i < words.size(); ++i) {
            for (size_t j = 0; j < words.size(); ++j) {
                if (i == j || words[i].len > words[j].len) continue;
                const uint32_t prefix = words[j].code >> (words[j].len - words[i].len);
                EXPECT_NE(prefix, words[i].code) << "word " << i << " prefixes word " << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Naive counter.

// Bits of the pair (x, y) in table t: codeword, linbits for each value of 15
// or more (tables 16..31), a sign bit per nonzero value. -1: t cannot code it.
int naive_pair_bits(int t, int x, int y) {
    if (t == 0) return x == 0 && y == 0 ? 0 : -1;
    if (t < 0 || t > 31 || dimension(t) == 0) return -1;
    const HuffTable& h = HUFF_TABLES[t];
    int bits = (x != 0) + (y != 0);
    if (t >= 16) {
        for (int* v : {&x, &y}) {
            if (*v >= 15) {
                if (uint32_t(*v - 15) > h.linmax) return -1;
                bits += int(h.linbits);
                *v = 15;
            }
        }
    } else if (x >= dimension(t) || y >= dimension(t)) {
        return -1;
    }
    return bits + h.lengths[16 * x + y];
}

using Pairs = std::vector<std::pair<int, int>>;

int naive_run_bits(int t, const Pairs& pairs) {
    int bits = 0;
    for (const auto& p : pairs) {
        const int b = naive_pair_bits(t, p.first, p.second);
        if (b < 0) return -1;
        bits += b;
    }
    return bits;
}

int run_max(const Pairs& pairs) {
    int m = 0;
    for (const auto& p : pairs) m = std::max(m, std::max(p.first, p.second));
    return m;
}

// The table the counter must choose for a run, from the defining rule: the
// cheapest of the tables of the smallest dimension holding the maximum (a
// tie keeps the lower table); above 15, the cheaper of the smallest escape
// table of each family holding the escape (a tie takes 16..23).
int expected_table(const Pairs& pairs) {
    const int m = run_max(pairs);
    if (m == 0) return 0;
    if (m <= 15) {
        int best = -1, best_bits = 0, best_dim = 0;
        for (int t = 1; t < 16; ++t) {
            const int d = dimension(t);
            if (d <= m || (best >= 0 && d > best_dim)) continue;
            const int b = naive_run_bits(t, pairs);
            if (best < 0 || d < best_dim || b < best_bits) {
                best = t;
                best_bits = b;
                best_dim = d;
            }
        }
        return best;
    }
    int t1 = 16, t2 = 24;
    while (HUFF_TABLES[t1].linmax < uint32_t(m - 15)) ++t1;
    while (HUFF_TABLES[t2].linmax < uint32_t(m - 15)) ++t2;
    return naive_run_bits(t1, pairs) > naive_run_bits(t2, pairs) ? t2 : t1;
}

// The pairs of each region as the frame writer reads them from gi.
void writer_regions(const int32_t* q, const GranuleInfo& gi, Pairs regions[3]) {
    if (gi.block_type == SHORT_TYPE) {
        for (int b = 0; b < 13; ++b) {
            const int r = bands->short_start[b] < 12 ? 0 : 1;
            for (int w = 0; w < 3; ++w) {
                for (int k = bands->short_start[b]; k < bands->short_start[b + 1]; k += 2) {
                    regions[r].push_back({q[3 * k + w], q[3 * k + 3 + w]});
                }
            }
        }
        return;
    }
    const int r1 = bands->long_start[gi.region0_count + 1];
    const int r2 = bands->long_start[gi.region0_count + gi.region1_count + 2];
    for (int j = 0; j < 2 * gi.big_values; j += 2) {
        regions[j < r1 ? 0 : (j < r2 ? 1 : 2)].push_back({q[j], q[j + 1]});
    }
}

int count1_table_bits(int table, const int32_t* q, int begin, int end) {
    int bits = 0;
    for (int i = begin; i < end; i += 4) {
        const int index = 8 * q[i] + 4 * q[i + 1] + 2 * q[i + 2] + q[i + 3];
        bits += HUFF_TABLES[table].lengths[index] + q[i] + q[i + 1] + q[i + 2] + q[i + 3];
    }
    return bits;
}

// Checks everything the frame writer relies on and returns the naive total.
int check_granule(const int32_t* q, const GranuleInfo& gi) {
    Pairs regions[3];
    writer_regions(q, gi, regions);
    int total = 0;
    const int region_count = gi.block_type == SHORT_TYPE ? 2 : 3;
    for (int r = 0; r < region_count; ++r) {
        if (regions[r].empty()) continue;
        SCOPED_TRACE("region " + std::to_string(r));
        const int t = gi.table_select[r];
        const int bits = naive_run_bits(t, regions[r]);
        EXPECT_GE(bits, 0) << "table " << t << " cannot code the region";
        EXPECT_EQ(t, expected_table(regions[r]));
        if (t >= 16) {
            for (int other = 16; other < 32; ++other) {
                const int b = naive_run_bits(other, regions[r]);
                if (b >= 0) {
                    EXPECT_GE(b, bits) << "table " << other << " is cheaper";
                }
            }
        }
        total += bits;
    }
    if (gi.block_type == SHORT_TYPE) {
        EXPECT_EQ(gi.big_values, 288);
        return total;
    }
    const int v = 2 * gi.big_values;
    const int e = v + 4 * gi.count1_quads;
    EXPECT_LE(e, 576);
    for (int i = e; i < 576; ++i) EXPECT_EQ(q[i], 0) << "nonzero line " << i << " after count1";
    if (e > 0) {
        EXPECT_TRUE(q[e - 1] != 0 || q[e - 2] != 0) << "count1 region ends in zeros";
    }
    for (int i = v; i < e; ++i) EXPECT_LE(q[i], 1) << "count1 line " << i;
    if (v >= 4) {
        EXPECT_GT(std::max(std::max(q[v - 4], q[v - 3]), std::max(q[v - 2], q[v - 1])), 1)
            << "the last big-value quadruple belongs in count1";
    }
    const int a = count1_table_bits(COUNT1_TABLE_A, q, v, e);
    const int b = count1_table_bits(COUNT1_TABLE_B, q, v, e);
    EXPECT_EQ(gi.count1table_select, a < b ? 0 : 1);
    const int count1 = gi.count1table_select ? b : a;
    EXPECT_EQ(gi.count1_region_bits, count1);
    return total + count1;
}

// ---------------------------------------------------------------------------
// Counting whole granules. The quantizer tables come from a first frame; at
// global gain 210 the step is 1, so integral spectrum_pow values quantize to
// themselves and a granule's quantized values can be chosen directly.

class GranuleCount : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::prepare_quantizer_tables(); }
    void SetUp() override { bands = scalefactor_band_row(1, 0); }

    // Counts q through granule_bit_count and checks that the quantizer
    // reproduced it.
    static int count(const std::vector<int32_t>& values, GranuleInfo* gi, int exact = 0) {
        // The stream whose band row the test selected.
        EncoderConfig config = test::config_of_band_row(bands);
        config.exact_quantize = exact;
        double pow[576];
        for (int i = 0; i < 576; ++i) pow[i] = values[i];
        gi->global_gain = 210;
        int32_t q[576];
        const int bits = granule_bit_count(&config, q, pow, gi);
        EXPECT_EQ(std::vector<int32_t>(q, q + 576), values) << "quantizer changed the values";
        return bits;
    }

    static GranuleInfo granule(int block_type) {
        GranuleInfo gi{};
        gi.block_type = block_type;
        gi.window_switching_flag = block_type != NORM_TYPE;
        return gi;
    }
};

std::vector<int32_t> random_values(std::mt19937& rng, int kind, int max_value) {
    std::vector<int32_t> q(576, 0);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    switch (kind) {
        case 0:  // sparse
            for (int i = 0; i < 576; ++i)
                if (uniform(0, 19) == 0) q[i] = uniform(0, max_value);
            break;
        case 1:  // dense
            for (int i = 0; i < 576; ++i) q[i] = uniform(0, max_value);
            break;
        case 2: {  // decaying towards high lines, like a real spectrum
            const double scale = uniform(20, 400);
            for (int i = 0; i < 576; ++i) {
                const double a = max_value * std::exp(-i / scale);
                q[i] = uniform(0, int(a));
            }
            break;
        }
        default: {  // count1-heavy: a short head, then a long tail of 0 and 1
            const int head = uniform(0, 60);
            const int tail = uniform(head, 576);
            for (int i = 0; i < head; ++i) q[i] = uniform(0, max_value);
            for (int i = head; i < tail; ++i) q[i] = uniform(0, 2) == 0 ? 1 : 0;
            break;
        }
    }
    if (max_value > 0) q[uniform(0, 575)] = max_value;  // the maximum is reached
    return q;
}

TEST_F(GranuleCount, MatchesNaiveCountForRandomGranules) {
    const int maxima[] = {0,  1,  2,  3,  4,  5,   6,   7,    8,    14,   15,  16,
                          17, 22, 30, 31, 32, 100, 270, 1000, 4000, 8191, 8206};
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int row = 0; row < 6; ++row) {  // every sample rate's band table
        bands = scalefactor_band_row(row / 3 == 0 ? 0 : 1, row % 3);
        for (int n = 0; n < 160; ++n) {
            const int block_type = n % 4;
            const int kind = (n / 4) % 4;
            const int max_value = n % 5 == 4
                                      ? std::uniform_int_distribution<int>(0, MAX_CODED_VALUE)(rng)
                                      : maxima[(n / 16 + row) % 23];
            const std::vector<int32_t> q = random_values(rng, kind, max_value);
            GranuleInfo gi = granule(block_type);
            const int bits = count(q, &gi, n % 3 == 0);
            SCOPED_TRACE("row " + std::to_string(row) + " granule " + std::to_string(n) +
                         " block type " + std::to_string(block_type) + " max " +
                         std::to_string(max_value));
            EXPECT_EQ(bits, check_granule(q.data(), gi));
            if ((block_type == START_TYPE || block_type == STOP_TYPE) && gi.big_values > 0) {
                EXPECT_EQ(gi.region0_count, 7);
                EXPECT_EQ(gi.region1_count, 13);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST_F(GranuleCount, AllZeroLongGranuleCostsNothing) {
    GranuleInfo gi = granule(NORM_TYPE);
    gi.table_select[0] = gi.table_select[1] = gi.table_select[2] = 9;
    gi.region0_count = 3;
    gi.region1_count = 4;
    EXPECT_EQ(count(std::vector<int32_t>(576, 0), &gi), 0);
    EXPECT_EQ(gi.big_values, 0);
    EXPECT_EQ(gi.count1_quads, 0);
    EXPECT_EQ(gi.count1table_select, 1);
    EXPECT_EQ(gi.table_select[0], 9);
    EXPECT_EQ(gi.table_select[2], 9);
    EXPECT_EQ(gi.region0_count, 3);
    EXPECT_EQ(gi.region1_count, 4);
}

TEST_F(GranuleCount, SmallValuesEndingAtLineTenLeaveOnePair) {
    std::vector<int32_t> q(576, 0);
    const int head[10] = {1, 1, 0, 1, 1, 0, 0, 1, 1, 1};
    for (int i = 0; i < 10; ++i) q[i] = head[i];
    GranuleInfo gi = granule(NORM_TYPE);
    const int bits = count(q, &gi);
    EXPECT_EQ(gi.big_values, 1);
    EXPECT_EQ(gi.count1_quads, 2);
    EXPECT_EQ(gi.region0_count, 0);
    EXPECT_EQ(gi.region1_count, 0);
    EXPECT_EQ(gi.table_select[0], 1);
    EXPECT_EQ(gi.table_select[1], 0);
    EXPECT_EQ(gi.table_select[2], 0);
    EXPECT_EQ(bits, check_granule(q.data(), gi));
}

// The starting split follows the band in which the big values end
// (44.1 kHz bands).
TEST_F(GranuleCount, RegionCountsFollowTheBandOfTheLastBigValue) {
    struct Case {
        int end_line, region0, region1;
    };
    const Case cases[] = {{2, 0, 0},   {10, 0, 0},  {24, 1, 1}, {40, 2, 2},
                          {100, 3, 4}, {300, 5, 7}, {576, 6, 7}};
    for (const Case& c : cases) {
        std::vector<int32_t> q(576, 0);
        for (int i = 0; i < c.end_line; ++i) q[i] = 2 + i % 3;  // no count1 region
        GranuleInfo gi = granule(NORM_TYPE);
        const int bits = count(q, &gi);
        EXPECT_EQ(gi.big_values, c.end_line / 2);
        EXPECT_EQ(gi.region0_count, c.region0) << "end " << c.end_line;
        EXPECT_EQ(gi.region1_count, c.region1) << "end " << c.end_line;
        EXPECT_EQ(bits, check_granule(q.data(), gi));
    }
    // Big values ending on every band boundary, at every rate: the starting
    // counts as listed for the codec, by the band index i where they end.
    const int listed[23][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1},
                               {1, 2}, {2, 2}, {2, 3}, {2, 3}, {3, 4}, {3, 4}, {3, 4}, {4, 5},
                               {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7}};
    for (int row = 0; row < 6; ++row) {
        bands = scalefactor_band_row(row / 3 == 0 ? 0 : 1, row % 3);
        for (int i = 1; i < 23; ++i) {
            std::vector<int32_t> q(576, 0);
            for (int k = 0; k < bands->long_start[i]; ++k) q[k] = 2;
            GranuleInfo gi = granule(NORM_TYPE);
            const int bits = count(q, &gi);
            EXPECT_EQ(gi.region0_count, listed[i][0]) << "row " << row << " band " << i;
            EXPECT_EQ(gi.region1_count, listed[i][1]) << "row " << row << " band " << i;
            EXPECT_EQ(bits, check_granule(q.data(), gi));
        }
    }
}

// A region holding a value above the largest codable one records table -1
// and sets the count to TOO_MANY_BITS, discarding what was counted before it
// (the count1 region, then region 2, then 0, then 1); later regions add.
TEST_F(GranuleCount, RegionAboveLargestCodableValueMakesTheGranuleUncodable) {
    // 44.1 kHz, big values ending at line 100 (band 14): regions end at
    // lines 16 and 44 (region0_count 3, region1_count 4).
    struct Case {
        int line, region;
    };
    const Case cases[] = {{3, 0}, {20, 1}, {90, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("region " + std::to_string(c.region));
        std::vector<int32_t> q(576, 0);
        for (int i = 0; i < 100; ++i) q[i] = 2;
        for (int i = 100; i < 104; ++i) q[i] = 1;  // one count1 quadruple
        q[c.line] = MAX_CODED_VALUE + 1;
        GranuleInfo gi = granule(NORM_TYPE);
        const int bits = split_long_regions(bands, q.data(), &gi);
        ASSERT_EQ(gi.big_values, 100);  // still in lines
        ASSERT_EQ(gi.region0_count, 3);
        ASSERT_EQ(gi.region1_count, 4);
        EXPECT_EQ(gi.table_select[c.region], -1);
        const int bounds[4] = {0, 16, 44, 100};
        int later = 0;  // regions counted after the refused one
        const int order[3] = {2, 0, 1};
        bool after = false;
        for (int r : order) {
            if (after) {
                Pairs pairs;
                for (int i = bounds[r]; i < bounds[r + 1]; i += 2)
                    pairs.push_back({q[i], q[i + 1]});
                later += naive_run_bits(expected_table(pairs), pairs);
                EXPECT_NE(gi.table_select[r], -1);
            }
            after = after || r == c.region;
        }
        EXPECT_EQ(bits, TOO_MANY_BITS + later);
    }
}

TEST_F(GranuleCount, ShortGranuleHasTwoRegionsAndNoCount1) {
    std::vector<int32_t> q(576, 0);
    for (int i = 0; i < 576; i += 7) q[i] = 1;  // would be count1 material in a long block
    q[40] = 3;
    GranuleInfo gi = granule(SHORT_TYPE);
    gi.count1_quads = 5;  // not the counter's to change for short blocks
    gi.count1table_select = 0;
    const int bits = count(q, &gi);
    EXPECT_EQ(gi.big_values, 288);
    EXPECT_EQ(gi.count1_quads, 5);
    EXPECT_EQ(gi.count1table_select, 0);
    EXPECT_EQ(gi.table_select[0], 1);                         // lines 0..35 hold 0 and 1 only
    EXPECT_EQ(gi.table_select[1], expected_table({{0, 3}}));  // holds the 3
    EXPECT_EQ(bits, check_granule(q.data(), gi));
}

TEST_F(GranuleCount, LargestCodableValueAndBeyond) {
    std::vector<int32_t> q(576, 0);
    q[0] = MAX_CODED_VALUE;
    GranuleInfo gi = granule(NORM_TYPE);
    const int bits = count(q, &gi);
    EXPECT_TRUE(gi.table_select[0] == 23 || gi.table_select[0] == 31) << gi.table_select[0];
    EXPECT_EQ(bits, check_granule(q.data(), gi));

    // A spectrum that would quantize above the largest codable value is
    // refused before anything is written.
    EncoderConfig config{};
    double pow[576] = {};
    pow[100] = MAX_CODED_VALUE + 0.5;
    int32_t out[576];
    std::fill(out, out + 576, 77);
    GranuleInfo before = granule(NORM_TYPE);
    before.global_gain = 210;
    before.big_values = 11;
    GranuleInfo after = before;
    EXPECT_EQ(granule_bit_count(&config, out, pow, &after), TOO_MANY_BITS);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(std::count(out, out + 576, 77), 576);
}

// ---------------------------------------------------------------------------
// The table choice on single runs.

TEST_F(GranuleCount, RunAboveLargestCodableValueIsRefused) {
    const int32_t run[4] = {3, MAX_CODED_VALUE + 1, 0, 1};
    int bits = 123;
    EXPECT_EQ(pick_table(run, run + 4, &bits), -1);
    EXPECT_EQ(bits, TOO_MANY_BITS);  // set, not added
    bits = 123;
    const int32_t short_run[6] = {0, 0, MAX_CODED_VALUE + 1, 0, 0, 0};
    EXPECT_EQ(pick_table_short(short_run, short_run + 6, &bits), -1);
    EXPECT_EQ(bits, TOO_MANY_BITS);
}

TEST_F(GranuleCount, BoundaryMaximaSelectTheirTableFamily) {
    struct Case {
        int max;
        std::vector<int> allowed;
    };
    const Case cases[] = {
        {0, {0}},          {1, {1}},       {2, {2, 3}},      {3, {5, 6}},    {5, {7, 8, 9}},
        {7, {10, 11, 12}}, {8, {13, 15}},  {15, {13, 15}},   {16, {16, 24}}, {17, {17, 24}},
        {30, {19, 24}},    {31, {20, 25}}, {8206, {23, 31}},
    };
    for (const Case& c : cases) {
        for (int other = 0; other <= std::min(c.max, 15); ++other) {
            const int32_t run[4] = {c.max, other, other, 0};
            int bits = 0;
            const int t = pick_table(run, run + 4, &bits);
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), t), c.allowed.end())
                << "max " << c.max << " chose " << t;
            const Pairs pairs = {{run[0], run[1]}, {run[2], run[3]}};
            EXPECT_EQ(t, expected_table(pairs)) << "max " << c.max;
            EXPECT_EQ(bits, naive_run_bits(t, pairs)) << "max " << c.max;
        }
    }
}

TEST_F(GranuleCount, TiesKeepTheLowerSmallTableAndTheFirstEscapeFamily) {
    int small_ties = 0, escape_ties = 0;
    for (int x = 0; x < 17; ++x) {
        for (int y = 0; y < 17; ++y) {
            const int m = std::max(x, y);
            const int32_t run[2] = {x, y};
            const Pairs pairs = {{x, y}};
            int bits = 0;
            const int t = pick_table(run, run + 2, &bits);
            EXPECT_EQ(bits, naive_run_bits(t, pairs));
            if (m >= 2 && m <= 15) {
                // Every table of the same dimension that costs the same as
                // the chosen one must be higher-numbered.
                for (int other = 1; other < 16; ++other) {
                    if (dimension(other) != dimension(t) || other == t) continue;
                    const int b = naive_run_bits(other, pairs);
                    EXPECT_GE(b, bits);
                    if (b == bits) {
                        EXPECT_GT(other, t) << "pair " << x << "," << y;
                        ++small_ties;
                    }
                }
            }
            if (m == 16 && naive_run_bits(16, pairs) == naive_run_bits(24, pairs)) {
                EXPECT_EQ(t, 16) << "pair " << x << "," << y;
                ++escape_ties;
            }
        }
    }
    EXPECT_GT(small_ties, 0);
    EXPECT_GT(escape_ties, 0);
}

TEST_F(GranuleCount, Count1TieTakesTableB) {
    // One quadruple 0001: 4 bits in table A, 4 in table B.
    ASSERT_EQ(HUFF_TABLES[COUNT1_TABLE_A].lengths[1], 4);
    std::vector<int32_t> q(576, 0);
    q[0] = 2;  // one big-value pair, then the quadruple at lines 2..5
    q[5] = 1;
    GranuleInfo gi = granule(NORM_TYPE);
    const int bits = count(q, &gi);
    EXPECT_EQ(gi.count1_quads, 1);
    EXPECT_EQ(gi.count1table_select, 1);
    EXPECT_EQ(gi.count1_region_bits, 4 + 1);
    EXPECT_EQ(bits, check_granule(q.data(), gi));
}

// Alternatives are summed from the cached pair indexes; they must equal a
// fresh count of the same run with that table.
TEST_F(GranuleCount, CachedCountsEqualDirectCounts) {
    std::mt19937 rng(12345);
    for (int n = 0; n < 200; ++n) {
        const int m = 1 + n % 15;
        const int len = 6 * (1 + int(rng() % 96));
        std::vector<int32_t> run(len);
        for (auto& v : run) v = int(rng() % (m + 1));
        const bool short_order = n % 2;
        for (int t = 1; t < 16; ++t) {
            if (dimension(t) <= m) continue;
            PairIndexCache pairs;
            auto count = [&](int table) {
                return short_order
                           ? small_table_bits_short(run.data(), run.data() + len, table, &pairs)
                           : small_table_bits(run.data(), run.data() + len, table, &pairs);
            };
            const int first = count(t);
            for (int alt = 1; alt < 16; ++alt) {
                if (dimension(alt) <= m) continue;
                const int direct = count(alt);
                // Refill the cache with table t, then sum alt from it.
                const int again = count(t);
                EXPECT_EQ(again, first);
                EXPECT_EQ(small_table_bits_cached(&pairs, alt), direct)
                    << "run " << n << " tables " << t << "," << alt;
            }
        }
        if (HasFailure()) return;
    }
}

TEST_F(GranuleCount, RunsOfEveryLengthPickTheirTableAndCount) {
    // Lengths across the vector loops' blocks of eight and their tails, with
    // values on both sides of the escape (14, 15, 16) and the largest value
    // placed anywhere, including in the tail.
    const int32_t values[] = {0, 0, 1, 2, 7, 13, 14, 15, 16, 17, 40, 1000, MAX_CODED_VALUE};
    const int maxima[] = {1, 5, 14, 15, 16, 17, 300, MAX_CODED_VALUE};
    std::mt19937 rng(20);
    for (int m : maxima) {
        for (int n = 2; n <= 52; n += 2) {
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<int32_t> run(static_cast<size_t>(n));
                for (int32_t& v : run) {
                    do {
                        v = values[std::uniform_int_distribution<int>(0, 12)(rng)];
                    } while (v > m);
                }
                run[std::uniform_int_distribution<int>(0, n - 1)(rng)] = m;
                Pairs pairs;
                for (int i = 0; i < n; i += 2) pairs.push_back({run[i], run[i + 1]});
                int bits = 5;
                const int t = pick_table(run.data(), run.data() + n, &bits);
                SCOPED_TRACE("max " + std::to_string(m) + " length " + std::to_string(n));
                ASSERT_EQ(region_max_value(run.data(), run.data() + n), m);
                ASSERT_EQ(t, expected_table(pairs));
                ASSERT_EQ(bits, 5 + naive_run_bits(t, pairs));
            }
        }
    }
}

TEST_F(GranuleCount, EscapeCountsEveryLinbitAndSign) {
    // Pairs (15, 15) and (16, 0): two escapes plus one, three signs.
    const int32_t run[4] = {15, 15, 16, 0};
    for (int t1 = 16; t1 < 24; ++t1) {
        for (int t2 = 24; t2 < 32; ++t2) {
            int bits = 10;
            const int t = escape_table_bits(run, run + 4, t1, t2, &bits);
            const int c1 = HUFF_TABLES[16].lengths[255] + HUFF_TABLES[16].lengths[240] +
                           3 * int(HUFF_TABLES[t1].linbits);
            const int c2 = HUFF_TABLES[24].lengths[255] + HUFF_TABLES[24].lengths[240] +
                           3 * int(HUFF_TABLES[t2].linbits);
            EXPECT_EQ(t, c1 > c2 ? t2 : t1);
            EXPECT_EQ(bits, 10 + 3 + std::min(c1, c2));
        }
    }
    // The short order pairs (g, g+3): (15, 15), (16, 0) and (0, 0).
    const int32_t short_run[6] = {15, 16, 0, 15, 0, 0};
    const Pairs pairs = {{15, 15}, {16, 0}, {0, 0}};
    int bits = 0;
    const int t = escape_table_bits_short(short_run, short_run + 6, 17, 25, &bits);
    EXPECT_EQ(t, naive_run_bits(17, pairs) > naive_run_bits(25, pairs) ? 25 : 17);
    EXPECT_EQ(bits, naive_run_bits(t, pairs));
}

}  // namespace
}  // namespace krel
