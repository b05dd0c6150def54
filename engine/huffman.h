// Layer III Huffman tables, bit counting, the region-split search and
// scalefactor compaction.
//
// Table layout, shared by the counter here and the frame writer (which must
// write exactly the bits counted here):
// - HUFF_TABLES[0..31] are the big-value tables. Each is addressed as a
//   16-column array: the pair (x, y) is at index 16*x + y whatever the
//   table's dimension d; a table stores indexes up to 16*(d-1) + d-1 and
//   columns y >= d hold length 0 (never used).
// - Entries 0, 4 and 14 have no codes (null pointers): table 0 codes an
//   all-zero region with no bits, 4 and 14 do not exist.
// - Tables 16..23 share the code and length arrays of table 16, tables 24..31
//   those of table 24; they differ only in linbits/linmax. A value >= 15 is
//   coded as 15 followed by (value - 15) in linbits escape bits.
// - HUFF_TABLES[32] and [33] are the count1 tables A and B, addressed by the
//   quadruple index 8*v + 4*w + 2*x + y (v the first of the four values).
// Codes are right-aligned, sent MSB first; lengths exclude sign and escape
// bits. Big-value tables 1..15 hold their dimension in `linbits` (read only
// by the writer's range check) and 0 in `linmax`.
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace krel {

struct ScalefactorBandRow;

struct HuffTable {
    uint32_t linbits;
    uint32_t linmax;
    const uint32_t* codes;
    const uint8_t* lengths;
};

constexpr int HUFF_TABLE_COUNT = 34;
constexpr int COUNT1_TABLE_A = 32;  // count1table_select 0
constexpr int COUNT1_TABLE_B = 33;  // count1table_select 1: codeword 15 - index, 4 bits

extern const HuffTable HUFF_TABLES[HUFF_TABLE_COUNT];

// First candidate table for a region whose largest value is 0..15.
extern const int FIRST_TABLE_BY_MAX[16];

// Starting region0/region1 band counts by the long scalefactor band in which
// the big values end.
struct RegionSplitCounts {
    int region0;
    int region1;
};
extern const RegionSplitCounts REGION_SPLIT_TABLE[23];

// MPEG-1 scfsi band groups (the length codes are SLEN1_TABLE, SLEN2_TABLE).
extern const int SCFSI_BANDS[5];
// Exclusive upper limits of the scalefactors per scalefac_compress for the
// scfsi pass: 2^slen, except 0 at index 0 so that the pass never picks 0.
extern const int SCFSI_LIMIT1[16];
extern const int SCFSI_LIMIT2[16];

constexpr int HUFF_MAX_PAIRS = 288;  // pairs of 576 lines

// The pair indexes (16x + y) and sign bits of a run counted with a small
// table, so that the alternative tables of the same choice are summed without
// reading the spectrum again. Scratch of one table choice.
struct PairIndexCache {
    uint8_t index[HUFF_MAX_PAIRS];
    int count;
    int sign_bits;
};

// Quantizes `spectrum_pow` (576 magnitudes ^ 3/4) with gi->global_gain into
// `quantized` and counts the granule: fills big_values (pairs), count1_quads,
// table_select, region0_count, region1_count, count1table_select and
// count1_region_bits. Returns the Huffman bits including sign and escape
// bits, without scalefactor bits; TOO_MANY_BITS (quantized and gi untouched)
// when some value would exceed MAX_CODED_VALUE, or at least TOO_MANY_BITS when
// a region maximum exceeds it after quantization (its table is then -1).
[[nodiscard]] int granule_bit_count(const EncoderConfig* config, int32_t quantized[576],
                                    const double spectrum_pow[576], GranuleInfo* gi);
// The same with the largest value of spectrum_pow already known (callers
// that keep it as the spectrum changes need not scan it again).
[[nodiscard]] int granule_bit_count_with_max(const EncoderConfig* config, int32_t quantized[576],
                                             const double spectrum_pow[576], double largest,
                                             GranuleInfo* gi);

// granule_bit_count_with_max for a spectrum_pow that is 0 from line
// active_end on (those lines are not quantized but set to 0).
[[nodiscard]] int granule_bit_count_lines(const EncoderConfig* config, int32_t quantized[576],
                                          const double spectrum_pow[576], double largest,
                                          int active_end, GranuleInfo* gi);

// The counting part of granule_bit_count, for values already quantized
// with gi->global_gain (all within MAX_CODED_VALUE).
[[nodiscard]] int granule_bit_count_quantized(const EncoderConfig* config,
                                              const int32_t quantized[576], GranuleInfo* gi);

// Counts of one unchanged spectrum_pow by global gain, so that a search that
// comes back to a gain (the VBR budget trials all start from the same clean
// spectrum) takes the result instead of counting again. A record belongs to
// one spectrum, block type and quantizer; begin_gain_counts starts it afresh.
constexpr int GAIN_STEPS = 256;  // global gains 0..255
struct CountedGain {
    uint32_t stamp;  // == GainCounts::stamp when known
    int32_t bits;
    int32_t quantized_written;  // 0 when the limit check refused the gain
    int32_t regions_written;    // the region fields below were set by the count
    int32_t big_values;
    int32_t count1_quads;
    int32_t count1table_select;
    int32_t count1_region_bits;
    int32_t table_select[3];
    int32_t region0_count;
    int32_t region1_count;
    int32_t kept;  // slot of GainCounts::kept holding its values, or -1
};
constexpr int GAIN_KEPT = 16;  // quantized granules kept, the latest counted
struct GainCounts {
    uint32_t stamp;
    CountedGain at[GAIN_STEPS];
    // The quantized values (at most MAX_CODED_VALUE + 1) of the last
    // GAIN_KEPT gains counted, so that coming back to one copies instead of
    // quantizing again; kept_gain[slot] is the owner or -1.
    int16_t kept_values[GAIN_KEPT][576];
    int32_t kept_gain[GAIN_KEPT];
    int32_t next_kept;
};
void begin_gain_counts(GainCounts* counts);

// granule_bit_count_with_max through counts: a known gain copies (or, when
// no longer kept, re-quantizes) its values and restores exactly what the
// count wrote (the same quantized values, gi fields
// and result); an unknown one is counted and remembered.
[[nodiscard]] int granule_bit_count_remembered(const EncoderConfig* config, int32_t quantized[576],
                                               const double spectrum_pow[576], double largest,
                                               int active_end, GranuleInfo* gi, GainCounts* counts);

// Long, start and stop blocks: splits the 576 values into big values, count1
// quadruples and zeros and picks the tables. Leaves the end LINE of the big
// values in big_values and the end line of the count1 region in
// count1_quads (the caller converts both to pair/quadruple counts).
[[nodiscard]] int split_long_regions(const ScalefactorBandRow* bands, const int32_t quantized[576],
                                     GranuleInfo* gi);

// Table (0..31, or -1) for the run [begin, end) of quantized magnitudes; adds
// its bits to *bits (or sets *bits = TOO_MANY_BITS and returns -1 when the
// run holds a value above MAX_CODED_VALUE). The _short variants use the
// short-block pair order: each group of six values g..g+5 (window-interleaved
// spectrum) gives the pairs (g, g+3), (g+1, g+4), (g+2, g+5); the run length
// must then be a multiple of six. Long runs pair (q[2k], q[2k+1]).
[[nodiscard]] int pick_table(const int32_t* begin, const int32_t* end, int* bits);
[[nodiscard]] int pick_table_short(const int32_t* begin, const int32_t* end, int* bits);

// Largest value of the run (0 for an empty run).
[[nodiscard]] int region_max_value(const int32_t* begin, const int32_t* end);

// Bits of the run with small table t (1..15, values <= 15), sign bits
// included; keeps the run's pair indexes in *pairs for small_table_bits_cached.
[[nodiscard]] int small_table_bits(const int32_t* begin, const int32_t* end, int t,
                                   PairIndexCache* pairs);
[[nodiscard]] int small_table_bits_short(const int32_t* begin, const int32_t* end, int t,
                                         PairIndexCache* pairs);
// Bits with table t of the run whose pairs small_table_bits(_short) kept.
[[nodiscard]] int small_table_bits_cached(const PairIndexCache* pairs, int t);

// The cheaper of escape tables t1 (16..23) and t2 (24..31) for the run, a tie
// taking t1; adds its bits (codes, escape and sign bits) to *bits.
[[nodiscard]] int escape_table_bits(const int32_t* begin, const int32_t* end, int t1, int t2,
                                    int* bits);
[[nodiscard]] int escape_table_bits_short(const int32_t* begin, const int32_t* end, int t1, int t2,
                                          int* bits);

// Long normal blocks, once gi is final (part2_3_length includes
// part2_length): tries every region0/region1 split of the big values and
// keeps the cheapest, among equal totals the last tried. Never raises
// part2_3_length.
void search_region_split(const ScalefactorBandRow* bands, GranuleInfo* gi,
                         const int32_t quantized[576]);

// Once granule gr of channel ch is final: zeroes scalefactors of bands that
// quantized to nothing, halves all scalefactors and sets scalefac_scale when
// every one is even, and for MPEG-1 granule 1 shares long scalefactors with
// granule 0 (scfsi). Keeps part2_3_length = Huffman + scalefactor bits.
// `quantized` and `scalefactors` are the frame's arrays [granule][channel].
void compact_scalefactors(const EncoderConfig* config, int gr, int ch,
                          const int32_t quantized[2][2][576], SideInfo* side,
                          ScaleFactors scalefactors[2][2]);

// MPEG-1 granule 1 of channel ch: sets scfsi[ch][0..3], marks the shared
// granule-1 long scalefactors -1 and recomputes granule 1's part2_length and
// scalefac_compress when a cheaper length code fits.
void share_granule_scalefactors(int ch, SideInfo* side, ScaleFactors scalefactors[2][2]);

}  // namespace krel
