// The built-in partition table: layout, per-block row counts and coverage,
// the rows the model relies on, and the invariants its loader checks.
#include "engine/psy_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace krel {
namespace {

// Cuts one flat array of doubles into four sections of six blocks, one block per sampling rate,
// and checks the result from several sides. The parser trusts the row counts stored in the table,
// so one wrong count shifts every later block; the end-position check and the expected sizes
// expose that. The other tests then check ranges, order between rows and sections, and a few exact
// rows. The last test skips parsing and compares the source text with fresh generator output.
struct Block {
    double rate;
    std::vector<std::vector<double>> rows;
};

// The four sections as the loader walks them.
std::vector<std::vector<Block>> parse_table() {
    std::vector<std::vector<Block>> sections(4);
    int pos = 0;
    for (auto& section : sections) {
        for (int b = 0; b < 6; ++b) {
            Block block;
            block.rate = psy_data[pos];
            // The table stores the highest row index, not the count: 62 in the 44100 Hz long
            // partition block means 63 rows.
            const int n = static_cast<int>(psy_data[pos + 1]) + 1;
            pos += 2;
            for (int r = 0; r < n; ++r, pos += PSY_DATA_ROW)
                block.rows.emplace_back(psy_data + pos, psy_data + pos + PSY_DATA_ROW);
            section.push_back(block);
        }
    }
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(pos, PSY_DATA_SIZE) << "the table ends exactly after the last block";
    return sections;
}

// The values index the outer vector, so they must follow the table's order. The checks also use s
// >= LONG_BANDS to pick out both band sections.
enum Section { LONG_PARTS, SHORT_PARTS, LONG_BANDS, SHORT_BANDS };

struct Layout {
    int rate, long_parts, long_lines, short_parts, short_lines;
};
// The position here is the block's position in every section: index 1 is 44100 Hz, index 5 is
// 16000 Hz.
const Layout LAYOUTS[] = {
    {48000, 62, 481, 38, 107}, {44100, 63, 465, 39, 109}, {32000, 59, 488, 42, 110},
    {24000, 60, 491, 45, 127}, {22050, 60, 489, 45, 121}, {16000, 56, 509, 46, 121},
};

// Column 1 is a row's line count, stored as a double; the cast loses nothing as long as the values
// are whole.
int lines_of(const Block& b) {
    int sum = 0;
    for (const auto& row : b.rows) sum += static_cast<int>(row[1]);
    return sum;
}

TEST(PsyData, BlocksHaveTheRatesRowCountsAndCoverage) {
    const auto t = parse_table();
    for (int i = 0; i < 6; ++i) {
        const Layout& l = LAYOUTS[i];
        SCOPED_TRACE(l.rate);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(t[s][i].rate, l.rate);
        EXPECT_EQ(t[LONG_PARTS][i].rows.size(), size_t(l.long_parts));
        EXPECT_EQ(t[SHORT_PARTS][i].rows.size(), size_t(l.short_parts));
        EXPECT_EQ(t[LONG_BANDS][i].rows.size(), 21u);
        EXPECT_EQ(t[SHORT_BANDS][i].rows.size(), 12u);
        EXPECT_EQ(lines_of(t[LONG_PARTS][i]), l.long_lines);
        EXPECT_EQ(lines_of(t[SHORT_PARTS][i]), l.short_lines);
    }
}

TEST(PsyData, EveryBlockSatisfiesTheLoaderInvariants) {
    const auto t = parse_table();
    for (int s = 0; s < 4; ++s) {
        for (int i = 0; i < 6; ++i) {
            const Block& b = t[s][i];
            SCOPED_TRACE(testing::Message() << "section " << s << ", " << b.rate << " Hz");
            for (size_t r = 0; r < b.rows.size(); ++r) {
                EXPECT_EQ(b.rows[r][0], double(r)) << "index column counts rows";
                // Counts and indices are stored as doubles, so a fraction would be lost without
                // notice when converted to int.
                for (int col : {0, 1}) EXPECT_EQ(b.rows[r][col], std::floor(b.rows[r][col]));
                if (s >= LONG_BANDS) {
                    for (int col : {2, 3}) EXPECT_EQ(b.rows[r][col], std::floor(b.rows[r][col]));
                }
            }
        }
    }
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(LAYOUTS[i].rate);
        EXPECT_LE(t[LONG_PARTS][i].rows.size(), 63u);
        EXPECT_LE(t[SHORT_PARTS][i].rows.size(), 64u);
        // A 1024-sample transform has 1024 / 2 + 1 = 513 distinct lines, and the partitions may
        // not claim more.
        EXPECT_LE(lines_of(t[LONG_PARTS][i]), 513);
        EXPECT_LE(lines_of(t[SHORT_PARTS][i]), 129);
        for (int s : {LONG_BANDS, SHORT_BANDS}) {
            const Block& bands = t[s][i];
            // Columns 2 and 3 of a band row are partition indices, so they are held against the
            // partition block of the same length and rate.
            const int parts = int(t[s == LONG_BANDS ? LONG_PARTS : SHORT_PARTS][i].rows.size());
            for (size_t j = 0; j < bands.rows.size(); ++j) {
                const auto& row = bands.rows[j];
                const bool last = j + 1 == bands.rows.size();
                EXPECT_GE(row[2], 0);
                EXPECT_LE(row[2], row[3]) << "band " << j;
                // Only the top band may end one past the last partition: with 60 partitions it may
                // name 60, although the last valid index is 59. The model's setup clamps such a
                // band.
                EXPECT_LT(row[3], parts + (last ? 1 : 0)) << "band " << j;
                // Neighbouring bands split the weight at their border: at 44100 Hz long band 0
                // ends with 0.056 and band 1 starts with 0.944, together 1. The tolerance absorbs
                // rounding in the stored decimals.
                if (j > 0) {
                    EXPECT_LE(std::fabs(1.0 - row[4] - bands.rows[j - 1][5]), 0.01) << j;
                }
                EXPECT_GE(row[4], 0.0);
                EXPECT_LE(row[4], 1.0);
                EXPECT_GE(row[5], 0.0);
                EXPECT_LE(row[5], 1.0);
            }
        }
    }
}

TEST(PsyData, PartitionColumnsHaveTheirUnitsAndOrder) {
    const auto t = parse_table();
    for (int i = 0; i < 6; ++i) {
        const bool mpeg1 = LAYOUTS[i].rate >= 32000;
        SCOPED_TRACE(LAYOUTS[i].rate);
        for (int s : {LONG_PARTS, SHORT_PARTS}) {
            const auto& rows = t[s][i].rows;
            for (size_t r = 0; r < rows.size(); ++r) {
                EXPECT_GE(rows[r][1], 1) << "no partition is empty";
                // The quiet threshold sits in column 3 of long rows but column 2 of short rows.
                EXPECT_GT(rows[r][s == LONG_PARTS ? 3 : 2], 0.0) << "threshold in quiet";
                if (r > 0) {
                    EXPECT_GT(rows[r][5], rows[r - 1][5]) << "Bark rises, row " << r;
                }
            }
        }
        for (const auto& row : t[SHORT_PARTS][i].rows) {
            // Column 4 changes form with the rate: -8.24 dB from 32000 Hz up is about the same
            // ratio as the linear 0.15 below it.
            if (mpeg1) {
                EXPECT_LT(row[4], 0.0) << "signal-to-mask ratio in dB";
            } else {
                EXPECT_GE(row[4], 0.15f) << "linear signal-to-mask ratio";
                EXPECT_LE(row[4], 0.4f);
            }
        }
    }
}

// The fatal check keeps a short block from being read past its end; it leaves only this helper, so
// the calling test goes on. The wanted row needs PSY_DATA_ROW values.
void expect_row(const Block& b, int r, std::vector<double> want, double tol) {
    ASSERT_LT(size_t(r), b.rows.size());
    for (int c = 0; c < PSY_DATA_ROW; ++c)
        EXPECT_NEAR(b.rows[r][c], want[c], tol) << b.rate << " Hz row " << r << " column " << c;
}

TEST(PsyData, ReproducesTheFixedRows) {
    const auto t = parse_table();
    const Block& lp = t[LONG_PARTS][1];
    // Stops early if index 1 is another rate, as every row below would then mismatch.
    ASSERT_EQ(lp.rate, 44100);
    expect_row(lp, 0, {0, 1, 24.5, 4.532, 0.951, 0.0}, 1e-12);
    expect_row(lp, 1, {1, 1, 24.5, 4.532, 0.7, 0.431}, 1e-12);
    expect_row(lp, 31, {31, 3, 0.0, 0.027, 0.612, 13.681}, 1e-12);
    expect_row(lp, 61, {61, 73, 0.0, 660.124, 0.475, 24.229}, 1e-12);
    expect_row(lp, 62, {62, 18, 0.0, 162.77, 0.515, 24.442}, 1e-12);
    const Block& sp = t[SHORT_PARTS][1];
    expect_row(sp, 0, {0, 1, 4.532, 1.0, -8.24, 0.0}, 1e-12);
    expect_row(sp, 1, {1, 1, 0.904, 0.983, -8.24, 1.723}, 1e-12);
    expect_row(sp, 19, {19, 2, 0.018, 0.86, -7.447, 16.537}, 1e-12);
    expect_row(sp, 38, {38, 19, 171.813, 0.447, -4.559, 24.173}, 1e-12);
    expect_row(t[SHORT_PARTS][5], 0, {0, 1, 8.91250896, 0.834739447, 0.150000006, 0.0}, 1e-9);
    const Block& lb = t[LONG_BANDS][1];
    expect_row(lb, 0, {0, 3, 0, 4, 1.0, 0.056}, 1e-12);
    expect_row(lb, 1, {1, 3, 4, 7, 0.944, 0.611}, 1e-12);
    expect_row(lb, 10, {10, 3, 30, 33, 0.426, 0.537}, 1e-12);
    expect_row(lb, 20, {20, 2, 59, 61, 0.278, 0.96}, 1e-12);
    const Block& sb = t[SHORT_BANDS][1];
    expect_row(sb, 0, {0, 2, 0, 2, 1.0, 0.167}, 1e-12);
    expect_row(sb, 1, {1, 2, 3, 5, 0.833, 0.833}, 1e-12);
    expect_row(sb, 11, {11, 2, 36, 38, 0.833, 1.0}, 1e-12);
}

// The committed table is what the generator produces.
TEST(PsyData, CommittedSourceMatchesTheGenerator) {
    // A machine without the interpreter skips the test instead of failing it.
    if (std::system("python3 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    const std::string out = std::string(KREL_BINARY_DIR) + "/psy_data_generated.cpp";
    const std::string cmd = "python3 " + std::string(KREL_SOURCE_DIR) +
                            "/tools/gen_psy_data.py > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Reads raw bytes, so line endings count too; a file that can't be opened yields an empty
    // string.
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string generated = slurp(out);
    // Two empty strings would compare equal, so empty output has to fail separately.
    EXPECT_FALSE(generated.empty());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole files.
    EXPECT_TRUE(generated == slurp(std::string(KREL_SOURCE_DIR) + "/engine/psy_data.cpp"))
        << "run tools/gen_psy_data.py > engine/psy_data.cpp";
    std::remove(out.c_str());
}

}  // namespace
}  // namespace krel
