// Layer III bit counting: the split of a granule into big values, count1
// quadruples and zeros, the table choice per region, the region-split search
// and the scalefactor compaction of a finished granule. The code tables are
// in huffman_tables.cpp.
#include "engine/huffman.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/assert.h"
#include "engine/cpu.h"
#include "engine/quantize_pvt.h"

namespace krel {
namespace {

// Tables tried after the first candidate FIRST_TABLE_BY_MAX[m], in order;
// 0 ends the list.
constexpr int ALTERNATIVE_TABLES[16][2] = {
    {0, 0}, {0, 0}, {3, 0},   {0, 0}, {0, 0}, {6, 0},  {0, 0}, {8, 9},
    {0, 0}, {0, 0}, {11, 12}, {0, 0}, {0, 0}, {15, 0}, {0, 0}, {0, 0},
};

}  // namespace

const int FIRST_TABLE_BY_MAX[16] = {0, 1, 2, 5, 7, 7, 10, 10, 13, 13, 13, 13, 13, 13, 13, 13};

const RegionSplitCounts REGION_SPLIT_TABLE[23] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {2, 3},
    {3, 4}, {3, 4}, {3, 4}, {4, 5}, {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7},
};

const int SCFSI_BANDS[5] = {0, 6, 11, 16, 21};
const int SCFSI_LIMIT1[16] = {0, 1, 1, 1, 8, 2, 2, 2, 4, 4, 4, 8, 8, 8, 16, 16};
const int SCFSI_LIMIT2[16] = {0, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 4, 8, 4, 8};

// ---------------------------------------------------------------------------
// Region counting.

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define KREL_HUFFMAN_AVX2 1
// Eight values per operation, then four, then one by one: the largest of
// the run (0 for an empty one).
__attribute__((target("avx2"))) int32_t largest_avx2(const int32_t* p, const int32_t* end) {
    __m256i a = _mm256_setzero_si256();
    for (; end - p >= 8; p += 8)
        a = _mm256_max_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    __m128i b = _mm_max_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    if (end - p >= 4) {
        b = _mm_max_epi32(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        p += 4;
    }
    b = _mm_max_epi32(b, _mm_shuffle_epi32(b, _MM_SHUFFLE(1, 0, 3, 2)));
    b = _mm_max_epi32(b, _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 3, 0, 1)));
    int32_t m = _mm_cvtsi128_si32(b);
    for (; p < end; ++p) m = *p > m ? *p : m;
    return m;
}
#endif

}  // namespace

int region_max_value(const int32_t* begin, const int32_t* end) {
    int32_t m = 0;
    const int32_t* p = begin;
#if defined(KREL_HUFFMAN_AVX2)
    if (cpu_has_avx2()) return largest_avx2(p, end);
#endif
#if defined(__SSE2__)
    // SSE2 has no 32-bit max: compare and select.
    __m128i a = _mm_set1_epi32(m);
    for (; end - p >= 4; p += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i greater = _mm_cmpgt_epi32(v, a);
        a = _mm_or_si128(_mm_and_si128(greater, v), _mm_andnot_si128(greater, a));
    }
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), a);
    for (int32_t v : lanes) m = v > m ? v : m;
#endif
    for (; p < end; ++p) {
        if (*p > m) m = *p;
    }
    return m;
}

namespace {

// The pairs of a run in coding order: long runs pair p[0], p[1]; short runs
// pair g[0], g[3] (then g[1], g[4] and g[2], g[5]) within each group of six.
template <bool SHORT_ORDER, typename Add>
void for_each_pair(const int32_t* begin, const int32_t* end, Add add) {
    if (SHORT_ORDER) {
        KREL_CHECK((end - begin) % 6 == 0);
        for (const int32_t* g = begin; g < end; g += 6) {
            add(g[0], g[3]);
            add(g[1], g[4]);
            add(g[2], g[5]);
        }
    } else {
        KREL_CHECK((end - begin) % 2 == 0);
        for (const int32_t* p = begin; p < end; p += 2) add(p[0], p[1]);
    }
}

// Small-table count, remembering each pair's table index for the choice
// among the table's alternatives.
template <bool SHORT_ORDER>
int count_small(const int32_t* begin, const int32_t* end, int t, PairIndexCache* pairs) {
    const uint8_t* lengths = HUFF_TABLES[t].lengths;
    PairIndexCache& cache = *pairs;
    int c = 0;
    int signs = 0;
    int n = 0;
    auto add = [&](int x, int y) {
        const int index = 16 * x + y;
        signs += (x != 0) + (y != 0);
        c += lengths[index];
        cache.index[n++] = static_cast<uint8_t>(index);
    };
    KREL_CHECK(end - begin <= 576);  // the cache holds one granule's pairs
    for_each_pair<SHORT_ORDER>(begin, end, add);
    cache.count = n;
    cache.sign_bits = signs;
    return c + signs;
}

// Lengths of each small table and of its alternatives packed into 16-bit
// fields (the table at bits 0..15, ALTERNATIVE_TABLES[t][k] at 16 (k + 1)),
// so that one pass over the pairs sums them all. Built once per process from
// the constant tables; a run of at most 288 pairs stays far below 2^16 bits.
struct PackedLengths {
    uint64_t at[16][256];
};

const PackedLengths& packed_lengths() {
    static const PackedLengths packed = [] {
        PackedLengths p{};
        for (int t = 1; t < 16; ++t) {
            if (HUFF_TABLES[t].lengths == nullptr) continue;
            const int d = static_cast<int>(HUFF_TABLES[t].linbits);  // the dimension
            for (int index = 0; index < 16 * (d - 1) + d; ++index) {
                uint64_t v = HUFF_TABLES[t].lengths[index];
                for (int k = 0; k < 2; ++k) {
                    const int alt = ALTERNATIVE_TABLES[t][k];
                    if (alt == 0) break;
                    v |= static_cast<uint64_t>(HUFF_TABLES[alt].lengths[index]) << (16 * (k + 1));
                }
                p.at[t][index] = v;
            }
        }
        return p;
    }();
    return packed;
}

// The cheapest of table `first` and its alternatives, given their packed
// summed lengths and the sign bits they share: its bits, *table the table.
// On a tie the earlier table wins.
int cheapest_of_packed(uint64_t sum, int first, int signs, int* table) {
    int t = first;
    int c = static_cast<int>(sum & 0xffff) + signs;
    for (int k = 0; k < 2; ++k) {
        const int alt = ALTERNATIVE_TABLES[first][k];
        if (alt == 0) break;
        const int c_alt = static_cast<int>((sum >> (16 * (k + 1))) & 0xffff) + signs;
        if (c_alt < c) {
            c = c_alt;
            t = alt;
        }
    }
    *table = t;
    return c;
}

#if defined(__SSE2__) && defined(__x86_64__)
// The first and the second values of the four pairs at p, as two vectors.
inline void load_four_pairs(const int32_t* p, __m128i* x, __m128i* y) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)));
    *x = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    *y = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// table[i] summed over the four lanes' pair indexes, moved out two at a time
// (below 256: no sign to extend).
inline uint64_t sum_at_lanes(const uint64_t* table, __m128i index) {
    const uint64_t i01 = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
    const uint64_t i23 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(index, index)));
    return table[static_cast<uint32_t>(i01)] + table[i01 >> 32] +
           table[static_cast<uint32_t>(i23)] + table[i23 >> 32];
}

inline int lane_sum(__m128i v) {
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

// The small table `first` and its alternatives in one pass: the cheapest
// (a tie keeps the earlier) into *table, its bits with sign bits returned.
template <bool SHORT_ORDER>
int count_small_choice(const int32_t* begin, const int32_t* end, int first, int* table) {
    const uint64_t* packed = packed_lengths().at[first];
    uint64_t sum = 0;
    int signs = 0;
    auto add = [&](int x, int y) {
        signs += (x != 0) + (y != 0);
        sum += packed[16 * x + y];
    };
    KREL_CHECK(end - begin <= 576);
    if (SHORT_ORDER) {
        for_each_pair<true>(begin, end, add);
    } else {
        const int32_t* p = begin;
#if defined(__SSE2__) && defined(__x86_64__)
        // Four pairs at a time: their indexes 16x + y and nonzero values in
        // vectors, the table lookups one by one (integer sums: any order).
        // The zeros are counted per lane (each compare adds -1) and the
        // indexes moved out two at a time (below 256: no sign to extend).
        const __m128i zero = _mm_setzero_si128();
        __m128i zeros = _mm_setzero_si128();
        const int32_t* const start = p;
        for (; end - p >= 8; p += 8) {
            __m128i x, y;
            load_four_pairs(p, &x, &y);
            const __m128i index = _mm_add_epi32(_mm_slli_epi32(x, 4), y);
            zeros = _mm_add_epi32(
                zeros, _mm_add_epi32(_mm_cmpeq_epi32(x, zero), _mm_cmpeq_epi32(y, zero)));
            sum += sum_at_lanes(packed, index);
        }
        signs += static_cast<int>(p - start) + lane_sum(zeros);
#endif
        for_each_pair<false>(p, end, add);
    }
    return cheapest_of_packed(sum, first, signs, table);
}

// The lengths of tables 16 (bits 0..31) and 24 (bits 32..63) by pair
// index, for one lookup per pair where both families are summed.
[[maybe_unused]] const uint64_t* packed_escape_lengths() {
    static const struct Packed {
        uint64_t at[256];
    } packed = [] {
        Packed p{};
        for (int index = 0; index < 256; ++index)
            p.at[index] = HUFF_TABLES[16].lengths[index] |
                          static_cast<uint64_t>(HUFF_TABLES[24].lengths[index]) << 32;
        return p;
    }();
    return packed.at;
}

// The two escape tables that can code a largest value m > 15: t2 the first
// of 24..31 whose linbits hold it, t1 the first of 16..23 that does (no table
// of 16..23 below t2 - 8 holds what 24..t2-1 cannot).
void escape_tables_for(int m, int* t1, int* t2) {
    const uint32_t escape = static_cast<uint32_t>(m - 15);
    *t2 = 24;
    while (HUFF_TABLES[*t2].linmax < escape) ++*t2;
    *t1 = *t2 - 8;
    while (HUFF_TABLES[*t1].linmax < escape) ++*t1;
}

// The cheaper of escape tables t1 and t2 from their code lengths c1, c2 and
// the escapes they share; t1 on a tie. Adds the bits, sign bits included.
int cheaper_escape_table(int t1, int c1, int t2, int c2, int escapes, int signs, int* bits) {
    c1 += escapes * static_cast<int>(HUFF_TABLES[t1].linbits);
    c2 += escapes * static_cast<int>(HUFF_TABLES[t2].linbits);
    *bits += signs + (c1 > c2 ? c2 : c1);
    return c1 > c2 ? t2 : t1;
}

// Escape count: both families in one pass. Each value of 15 or more is sent
// as 15 plus linbits escape bits, so the two totals differ by the escape
// count times the linbits and by the two length arrays.
template <bool SHORT_ORDER>
int count_escape(const int32_t* begin, const int32_t* end, int t1, int t2, int* bits) {
    const uint8_t* length16 = HUFF_TABLES[16].lengths;
    const uint8_t* length24 = HUFF_TABLES[24].lengths;
    int c1 = 0;
    int c2 = 0;
    int signs = 0;
    int escapes = 0;
    auto add = [&](int x, int y) {
        signs += (x != 0) + (y != 0);
        if (x >= 15) {
            x = 15;
            ++escapes;
        }
        if (y >= 15) {
            y = 15;
            ++escapes;
        }
        const int index = 16 * x + y;
        c1 += length16[index];
        c2 += length24[index];
    };
    const int32_t* p = begin;
#if defined(__SSE2__) && defined(__x86_64__)
    if (!SHORT_ORDER) {
        // Four pairs at a time as in count_small_choice: values of 15 or more
        // become 15 (each counted as an escape), both families' lengths from
        // one lookup of the packed table (integer sums: any order).
        const uint64_t* packed = packed_escape_lengths();
        const __m128i zero = _mm_setzero_si128();
        const __m128i fourteen = _mm_set1_epi32(14);
        const __m128i fifteen = _mm_set1_epi32(15);
        __m128i zeros = _mm_setzero_si128();
        __m128i escaped = _mm_setzero_si128();
        uint64_t sum = 0;
        const int32_t* const start = p;
        for (; end - p >= 8; p += 8) {
            __m128i x, y;
            load_four_pairs(p, &x, &y);
            const __m128i x_big = _mm_cmpgt_epi32(x, fourteen);
            const __m128i y_big = _mm_cmpgt_epi32(y, fourteen);
            const __m128i xc =
                _mm_or_si128(_mm_andnot_si128(x_big, x), _mm_and_si128(x_big, fifteen));
            const __m128i yc =
                _mm_or_si128(_mm_andnot_si128(y_big, y), _mm_and_si128(y_big, fifteen));
            escaped = _mm_add_epi32(escaped, _mm_add_epi32(x_big, y_big));
            zeros = _mm_add_epi32(
                zeros, _mm_add_epi32(_mm_cmpeq_epi32(x, zero), _mm_cmpeq_epi32(y, zero)));
            const __m128i index = _mm_add_epi32(_mm_slli_epi32(xc, 4), yc);
            sum += sum_at_lanes(packed, index);
        }
        signs += static_cast<int>(p - start) + lane_sum(zeros);
        escapes -= lane_sum(escaped);
        c1 += static_cast<int>(sum & 0xffffffff);
        c2 += static_cast<int>(sum >> 32);
    }
#endif
    for_each_pair<SHORT_ORDER>(p, end, add);
    return cheaper_escape_table(t1, c1, t2, c2, escapes, signs, bits);
}

template <bool SHORT_ORDER>
int choose_table(const int32_t* begin, const int32_t* end, int* bits) {
    const int m = region_max_value(begin, end);
    if (m > MAX_CODED_VALUE) {
        *bits = TOO_MANY_BITS;
        return -1;
    }
    if (m == 0) return 0;
    if (m <= 15) {
        // With the tables of the same dimension that may code this run cheaper.
        int t = 0;
        *bits += count_small_choice<SHORT_ORDER>(begin, end, FIRST_TABLE_BY_MAX[m], &t);
        return t;
    }
    int t1 = 0, t2 = 0;
    escape_tables_for(m, &t1, &t2);
    return count_escape<SHORT_ORDER>(begin, end, t1, t2, bits);
}

}  // namespace

int small_table_bits(const int32_t* begin, const int32_t* end, int t, PairIndexCache* pairs) {
    return count_small<false>(begin, end, t, pairs);
}

int small_table_bits_short(const int32_t* begin, const int32_t* end, int t, PairIndexCache* pairs) {
    return count_small<true>(begin, end, t, pairs);
}

int small_table_bits_cached(const PairIndexCache* pairs, int t) {
    const PairIndexCache& cache = *pairs;
    const uint8_t* lengths = HUFF_TABLES[t].lengths;
    int c = cache.sign_bits;
    for (int i = 0; i < cache.count; ++i) c += lengths[cache.index[i]];
    return c;
}

int escape_table_bits(const int32_t* begin, const int32_t* end, int t1, int t2, int* bits) {
    return count_escape<false>(begin, end, t1, t2, bits);
}

int escape_table_bits_short(const int32_t* begin, const int32_t* end, int t1, int t2, int* bits) {
    return count_escape<true>(begin, end, t1, t2, bits);
}

int pick_table(const int32_t* begin, const int32_t* end, int* bits) {
    return choose_table<false>(begin, end, bits);
}

int pick_table_short(const int32_t* begin, const int32_t* end, int* bits) {
    return choose_table<true>(begin, end, bits);
}

// ---------------------------------------------------------------------------
// Granule counting.

int split_long_regions(const ScalefactorBandRow* bands, const int32_t quantized[576],
                       GranuleInfo* gi) {
    const int32_t* q = quantized;
    const uint8_t* length_a = HUFF_TABLES[COUNT1_TABLE_A].lengths;

    // The trailing zero pairs: past the last nonzero value, rounded up to a pair.
    int e = 576;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Sixteen at a time through the long run of zeros at the top, then four.
    while (e >= 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(q + e - 16);
        const __m128i v =
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                         _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, zero)) != 0xffff) break;
        e -= 16;
    }
    while (e >= 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + e - 4));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, zero)) != 0xffff) break;
        e -= 4;
    }
#endif
    while (e > 1 && q[e - 1] == 0 && q[e - 2] == 0) e -= 2;
    gi->count1_quads = e;

    // Trailing quadruples of 0 and 1 go to the count1 region.
    int a = 0;
    int bits = 0;
    while (e > 3) {
        const int32_t v = q[e - 4], w = q[e - 3], x = q[e - 2], y = q[e - 1];
        if ((v | w | x | y) > 1) break;  // magnitudes are >= 0 while counting
        bits += v + w + x + y;           // sign bits
        a += length_a[8 * v + 4 * w + 2 * x + y];
        e -= 4;
    }
    const int b = gi->count1_quads - e;  // table B: 4 bits per quadruple
    if (a < b) {
        bits += a;
        gi->count1table_select = 0;
    } else {
        bits += b;
        gi->count1table_select = 1;
    }
    gi->count1_region_bits = bits;
    gi->big_values = e;
    if (e == 0) return bits;

    int a1;
    int a2;
    if (gi->block_type == NORM_TYPE) {
        int i = 1;
        while (bands->long_start[i] < e) ++i;  // long_start[22] is 576
        int r0 = REGION_SPLIT_TABLE[i].region0;
        while (r0 > 0 && bands->long_start[r0 + 1] > e) --r0;
        int r1 = REGION_SPLIT_TABLE[i].region1;
        while (r1 > 0 && bands->long_start[r0 + r1 + 2] > e) --r1;
        gi->region0_count = r0;
        gi->region1_count = r1;
        a1 = bands->long_start[r0 + 1] < e ? bands->long_start[r0 + 1] : e;
        a2 = bands->long_start[r0 + r1 + 2] < e ? bands->long_start[r0 + r1 + 2] : e;
        gi->table_select[2] = pick_table(q + a2, q + e, &bits);
    } else {
        // Start and stop blocks: the region boundaries are implied (8 long
        // bands, then the rest); region 2 is empty.
        gi->region0_count = 7;
        gi->region1_count = 13;
        a1 = bands->long_start[8] < e ? bands->long_start[8] : e;
        a2 = e;
    }
    gi->table_select[0] = pick_table(q, q + a1, &bits);
    gi->table_select[1] = pick_table(q + a1, q + a2, &bits);
    return bits;
}

int granule_bit_count(const EncoderConfig* config, int32_t quantized[576],
                      const double spectrum_pow[576], GranuleInfo* gi) {
    return granule_bit_count_with_max(config, quantized, spectrum_pow,
                                      largest_of(spectrum_pow, spectrum_pow + 576), gi);
}

int granule_bit_count_with_max(const EncoderConfig* config, int32_t quantized[576],
                               const double spectrum_pow[576], double largest, GranuleInfo* gi) {
    return granule_bit_count_lines(config, quantized, spectrum_pow, largest, 576, gi);
}

int granule_bit_count_lines(const EncoderConfig* config, int32_t quantized[576],
                            const double spectrum_pow[576], double largest, int active_end,
                            GranuleInfo* gi) {
    KREL_CHECK(active_end >= 0 && active_end <= 576);
    const double limit = MAX_CODED_VALUE / step_size_34_inverse[gi->global_gain];
    if (largest > limit) return TOO_MANY_BITS;
    // Both quantizers give 0 for a value of 0.
    quantize_lines(config->exact_quantize, spectrum_pow, quantized, gi->global_gain, 0, active_end,
                   4);
    for (int i = active_end; i < 576; ++i) quantized[i] = 0;
    return granule_bit_count_quantized(config, quantized, gi);
}

int granule_bit_count_quantized(const EncoderConfig* config, const int32_t quantized[576],
                                GranuleInfo* gi) {
    int bits = 0;
    if (gi->block_type == SHORT_TYPE) {
        // Region 0 is the first three short bands of every window (lines
        // 0..11 per window, 36 interleaved values); no count1 region.
        gi->table_select[0] = pick_table_short(quantized, quantized + 36, &bits);
        gi->table_select[1] = pick_table_short(quantized + 36, quantized + 576, &bits);
        gi->big_values = 288;
    } else {
        bits = split_long_regions(scalefactor_band_row(config), quantized, gi);
        gi->count1_quads = (gi->count1_quads - gi->big_values) / 4;
        gi->big_values /= 2;
    }
    return bits;
}

static_assert(GAIN_STEPS == Q_MAX, "one remembered count per global gain");

void begin_gain_counts(GainCounts* counts) {
    // A new stamp forgets every entry; at the wrap all are cleared once.
    if (++counts->stamp == 0) {
        for (CountedGain& c : counts->at) c.stamp = 0;
        counts->stamp = 1;
    }
    for (int32_t& g : counts->kept_gain) g = -1;
    counts->next_kept = 0;
}

namespace {

// Magnitudes below 2^15 both ways between the granule and a kept slot.
void keep_values(const int32_t quantized[576], int16_t kept[576]) {
    int i = 0;
#if defined(__SSE2__)
    for (; i < 576; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quantized + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quantized + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < 576; ++i) kept[i] = static_cast<int16_t>(quantized[i]);
}

void restore_values(const int16_t kept[576], int32_t quantized[576]) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i < 576; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(quantized + i), _mm_unpacklo_epi16(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(quantized + i + 4),
                         _mm_unpackhi_epi16(v, zero));
    }
#endif
    for (; i < 576; ++i) quantized[i] = kept[i];
}

}  // namespace

int granule_bit_count_remembered(const EncoderConfig* config, int32_t quantized[576],
                                 const double spectrum_pow[576], double largest, int active_end,
                                 GranuleInfo* gi, GainCounts* counts) {
    KREL_CHECK(gi->global_gain >= 0 && gi->global_gain < Q_MAX);
    CountedGain& c = counts->at[gi->global_gain];
    // What a count writes: short blocks the two tables and big_values; long
    // ones the count1 fields and big_values, and the regions and their
    // tables only when there are big values at all.
    const bool long_block = gi->block_type != SHORT_TYPE;
    if (c.stamp == counts->stamp) {
        if (!c.quantized_written) return c.bits;
        if (c.kept >= 0) {
            restore_values(counts->kept_values[c.kept], quantized);
        } else {
            quantize_lines(config->exact_quantize, spectrum_pow, quantized, gi->global_gain, 0,
                           active_end, 4);
            for (int i = active_end; i < 576; ++i) quantized[i] = 0;
        }
        gi->big_values = c.big_values;
        if (long_block) {
            gi->count1_quads = c.count1_quads;
            gi->count1table_select = c.count1table_select;
            gi->count1_region_bits = c.count1_region_bits;
        }
        if (c.regions_written) {
            gi->table_select[0] = c.table_select[0];
            gi->table_select[1] = c.table_select[1];
            if (long_block) {
                gi->region0_count = c.region0_count;
                gi->region1_count = c.region1_count;
                if (gi->block_type == NORM_TYPE) gi->table_select[2] = c.table_select[2];
            }
        }
        return c.bits;
    }
    c.bits = granule_bit_count_lines(config, quantized, spectrum_pow, largest, active_end, gi);
    c.stamp = counts->stamp;
    const double limit = MAX_CODED_VALUE / step_size_34_inverse[gi->global_gain];
    c.quantized_written = largest > limit ? 0 : 1;
    c.regions_written = c.quantized_written && (!long_block || gi->big_values > 0) ? 1 : 0;
    c.big_values = gi->big_values;
    c.count1_quads = gi->count1_quads;
    c.count1table_select = gi->count1table_select;
    c.count1_region_bits = gi->count1_region_bits;
    for (int i = 0; i < 3; ++i) c.table_select[i] = gi->table_select[i];
    c.region0_count = gi->region0_count;
    c.region1_count = gi->region1_count;
    c.kept = -1;
    if (c.quantized_written) {
        // The oldest slot goes to this gain.
        const int slot = counts->next_kept;
        counts->next_kept = (slot + 1) % GAIN_KEPT;
        if (counts->kept_gain[slot] >= 0) counts->at[counts->kept_gain[slot]].kept = -1;
        counts->kept_gain[slot] = gi->global_gain;
        c.kept = slot;
        keep_values(quantized, counts->kept_values[slot]);
    }
    return c.bits;
}

// ---------------------------------------------------------------------------
// Final-granule passes.

namespace {

// The big values of one finished granule cut into segments (the long bands
// below its end line, then the piece of the band it ends in), with what a
// table choice needs of each: largest value, sign bits and, computed when
// first asked, the packed small-table lengths or the escape-table sums.
// Bit counts are integer sums, so a run's count is the sum of its
// segments' in any order: the same as counting the run at once.
struct SegmentCounts {
    const int32_t* q;
    int count;  // segments in use
    int start[24];
    int max[23];
    int signs[23];
    uint8_t packed_known[23][16];
    uint64_t packed[23][16];
    uint8_t escape_known[23];
    int length16[23];
    int length24[23];
    int escapes[23];
};

void segment_counts_build(SegmentCounts* s, const ScalefactorBandRow* bands, const int32_t* q,
                          int v) {
    s->q = q;
    int n = 0;
    for (int b = 0; b < 22 && bands->long_start[b] < v; ++b) s->start[n++] = bands->long_start[b];
    s->start[n] = v;
    s->count = n;
    for (int i = 0; i < n; ++i) {
        s->max[i] = region_max_value(q + s->start[i], q + s->start[i + 1]);
        int signs = 0;
        for (int k = s->start[i]; k < s->start[i + 1]; ++k) signs += q[k] != 0;
        s->signs[i] = signs;
        for (uint8_t& known : s->packed_known[i]) known = 0;
        s->escape_known[i] = 0;
    }
}

uint64_t segment_packed(SegmentCounts* s, int i, int first) {
    if (!s->packed_known[i][first]) {
        const uint64_t* packed = packed_lengths().at[first];
        uint64_t sum = 0;
        for (int k = s->start[i]; k < s->start[i + 1]; k += 2)
            sum += packed[16 * s->q[k] + s->q[k + 1]];
        s->packed[i][first] = sum;
        s->packed_known[i][first] = 1;
    }
    return s->packed[i][first];
}

void segment_escape(SegmentCounts* s, int i, int* c16, int* c24, int* escapes) {
    if (!s->escape_known[i]) {
        const uint8_t* length16 = HUFF_TABLES[16].lengths;
        const uint8_t* length24 = HUFF_TABLES[24].lengths;
        int a = 0, b = 0, e = 0;
        for (int k = s->start[i]; k < s->start[i + 1]; k += 2) {
            int x = s->q[k];
            int y = s->q[k + 1];
            if (x >= 15) {
                x = 15;
                ++e;
            }
            if (y >= 15) {
                y = 15;
                ++e;
            }
            a += length16[16 * x + y];
            b += length24[16 * x + y];
        }
        s->length16[i] = a;
        s->length24[i] = b;
        s->escapes[i] = e;
        s->escape_known[i] = 1;
    }
    *c16 += s->length16[i];
    *c24 += s->length24[i];
    *escapes += s->escapes[i];
}

// A run of segments [first, end) grown one segment at a time at either
// end, with its largest value and sign bits kept as it grows and its table
// sums taken when first asked (for the small table its largest value picks;
// the sum starts again when that table changes): pick_table of the run,
// each segment's share added once per table.
struct GrowingRun {
    int first;
    int end;
    int max;
    int signs;
    int summed_table;  // the table `sum` holds the lengths of, or -1
    int summed_first;  // `sum` covers [summed_first, summed_end)
    int summed_end;
    uint64_t sum;
    int escaped_first;  // the escape sums cover [escaped_first, escaped_end)
    int escaped_end;
    int length16;
    int length24;
    int escapes;
};

void growing_run_begin(GrowingRun* r, int at) {
    *r = GrowingRun{};
    r->first = r->end = at;
    r->summed_table = -1;
    r->summed_first = r->summed_end = at;
    r->escaped_first = r->escaped_end = at;
}

void growing_run_add(const SegmentCounts* s, GrowingRun* r, int i) {
    r->max = s->max[i] > r->max ? s->max[i] : r->max;
    r->signs += s->signs[i];
}

void growing_run_extend(const SegmentCounts* s, GrowingRun* r) { growing_run_add(s, r, r->end++); }

void growing_run_extend_front(const SegmentCounts* s, GrowingRun* r) {
    growing_run_add(s, r, --r->first);
}

int growing_run_pick(SegmentCounts* s, GrowingRun* r, int* bits) {
    const int m = r->max;
    if (m > MAX_CODED_VALUE) {
        *bits = TOO_MANY_BITS;
        return -1;
    }
    if (m == 0) return 0;
    if (m <= 15) {
        const int t0 = FIRST_TABLE_BY_MAX[m];
        if (t0 != r->summed_table) {
            r->summed_table = t0;
            r->summed_first = r->summed_end = r->first;
            r->sum = 0;
        }
        while (r->summed_first > r->first) r->sum += segment_packed(s, --r->summed_first, t0);
        while (r->summed_end < r->end) r->sum += segment_packed(s, r->summed_end++, t0);
        int t = t0;
        *bits += cheapest_of_packed(r->sum, t0, r->signs, &t);
        return t;
    }
    int t1 = 0, t2 = 0;
    escape_tables_for(m, &t1, &t2);
    while (r->escaped_first > r->first)
        segment_escape(s, --r->escaped_first, &r->length16, &r->length24, &r->escapes);
    while (r->escaped_end < r->end)
        segment_escape(s, r->escaped_end++, &r->length16, &r->length24, &r->escapes);
    return cheaper_escape_table(t1, r->length16, t2, r->length24, r->escapes, r->signs, bits);
}

}  // namespace

void search_region_split(const ScalefactorBandRow* bands, GranuleInfo* gi,
                         const int32_t quantized[576]) {
    GranuleInfo w = *gi;
    const int v = 2 * w.big_values;
    // Every run below starts at a band start at or below v and ends at one
    // or at v: segment b is band b, the last segment ends at v.
    SegmentCounts counts;
    SegmentCounts* segments = &counts;
    segment_counts_build(segments, bands, quantized, v);
    const int last = segments->count;  // segments 0..last-1

    // Bits of region 2 (from band r to the end of the big values) plus
    // everything that does not depend on the split.
    // Region 2 grows towards the low bands as r falls.
    int tail[25];
    int tail_table[25];
    int top = 2;  // the first r without such a region
    while (top <= 22 && bands->long_start[top] <= v) ++top;
    for (int r = top; r < 25; ++r) {
        tail[r] = TOO_MANY_BITS;
        tail_table[r] = 0;
    }
    GrowingRun region2;
    growing_run_begin(&region2, last);
    for (int r = top - 1; r >= 2; --r) {
        if (r < last) growing_run_extend_front(segments, &region2);
        tail[r] = w.count1_region_bits + w.part2_length;
        tail_table[r] = growing_run_pick(segments, &region2, &tail[r]);
    }

    // Region 0 grows by a band per r0, region 1 by a band per r1.
    GrowingRun region0;
    growing_run_begin(&region0, 0);
    for (int r0 = 0; r0 < 16; ++r0) {
        const int a1 = bands->long_start[r0 + 1];
        if (a1 > v) break;
        w.region0_count = r0;
        growing_run_extend(segments, &region0);  // band r0 starts below a1 <= v
        int head = 0;
        w.table_select[0] = growing_run_pick(segments, &region0, &head);
        if (gi->part2_3_length < head) break;
        GrowingRun region1;
        growing_run_begin(&region1, r0 + 1);
        for (int r1 = 0; r1 < 8; ++r1) {
            const int r2 = r0 + r1 + 2;
            // Region 2 would start past the last band: no such split. (Its
            // tail is TOO_MANY_BITS; stop here rather than read past the
            // band table whatever part2_3_length holds.)
            if (r2 > 22) break;
            if (r2 - 1 < last) growing_run_extend(segments, &region1);
            w.part2_3_length = head + tail[r2];
            if (w.part2_3_length > gi->part2_3_length) continue;
            // tail[r2] is a real count here, so band r2 starts at or below v.
            w.table_select[1] = growing_run_pick(segments, &region1, &w.part2_3_length);
            if (w.part2_3_length > gi->part2_3_length) continue;
            w.region1_count = r1;
            w.table_select[2] = tail_table[r2];
            *gi = w;
        }
    }
}

void share_granule_scalefactors(int ch, SideInfo* side, ScaleFactors scalefactors[2][2]) {
    const ScaleFactors& s0 = scalefactors[0][ch];
    ScaleFactors& s1 = scalefactors[1][ch];
    GranuleInfo& gi = side->gr[1][ch];

    for (int i = 0; i < 4; ++i) side->scfsi[ch][i] = 0;
    for (int i = 0; i < 4; ++i) {
        bool same = true;
        for (int sfb = SCFSI_BANDS[i]; sfb < SCFSI_BANDS[i + 1]; ++sfb) {
            if (s1.long_bands[sfb] != s0.long_bands[sfb]) {
                same = false;
                break;
            }
        }
        if (same) {
            for (int sfb = SCFSI_BANDS[i]; sfb < SCFSI_BANDS[i + 1]; ++sfb) s1.long_bands[sfb] = -1;
            side->scfsi[ch][i] = 1;
        }
    }

    // Only the transmitted (>= 0) scalefactors cost bits now.
    int num1 = 0, max1 = 0, num2 = 0, max2 = 0;
    for (int sfb = 0; sfb < 11; ++sfb) {
        const int32_t s = s1.long_bands[sfb];
        if (s >= 0) {
            ++num1;
            if (s > max1) max1 = s;
        }
    }
    for (int sfb = 11; sfb < 21; ++sfb) {
        const int32_t s = s1.long_bands[sfb];
        if (s >= 0) {
            ++num2;
            if (s > max2) max2 = s;
        }
    }
    for (int k = 0; k < 16; ++k) {
        if (max1 < SCFSI_LIMIT1[k] && max2 < SCFSI_LIMIT2[k]) {
            const int cost = SLEN1_TABLE[k] * num1 + SLEN2_TABLE[k] * num2;
            if (cost < gi.part2_length) {
                gi.part2_length = cost;
                gi.scalefac_compress = k;
            }
        }
    }
}

namespace {

bool all_zero_long(const ScalefactorBandRow* bands, const int32_t* q, int sfb) {
    for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; ++i) {
        if (q[i] != 0) return false;
    }
    return true;
}

bool all_zero_short(const ScalefactorBandRow* bands, const int32_t* q, int sfb, int w) {
    for (int k = bands->short_start[sfb]; k < bands->short_start[sfb + 1]; ++k) {
        if (q[3 * k + w] != 0) return false;
    }
    return true;
}

}  // namespace

void compact_scalefactors(const EncoderConfig* config, int gr, int ch,
                          const int32_t quantized[2][2][576], SideInfo* side,
                          ScaleFactors scalefactors[2][2]) {
    const ScalefactorBandRow* bands = scalefactor_band_row(config);
    GranuleInfo* gi = &side->gr[gr][ch];
    const int32_t* q = quantized[gr][ch];
    ScaleFactors* sf = &scalefactors[gr][ch];

    // A band that quantized to nothing reconstructs to zero whatever its
    // scalefactor, so the scalefactor costs bits for nothing.
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) {
        if (sf->long_bands[sfb] > 0 && all_zero_long(bands, q, sfb)) sf->long_bands[sfb] = 0;
    }
    for (int w = 0; w < 3; ++w) {
        for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb) {
            if (sf->short_bands[sfb][w] > 0 && all_zero_short(bands, q, sfb, w)) {
                sf->short_bands[sfb][w] = 0;
            }
        }
    }

    gi->part2_3_length -= gi->part2_length;

    // All even: the coarse scale (step 2 instead of 2^0.5) halves every
    // scalefactor and reconstructs the same values.
    if (gi->scalefac_scale == 0 && gi->preflag == 0) {
        int32_t any = 0;
        for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) any |= sf->long_bands[sfb];
        for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb) {
            for (int w = 0; w < 3; ++w) any |= sf->short_bands[sfb][w];
        }
        if (any != 0 && (any & 1) == 0) {
            for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) sf->long_bands[sfb] /= 2;
            for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb) {
                for (int w = 0; w < 3; ++w) sf->short_bands[sfb][w] /= 2;
            }
            gi->scalefac_scale = 1;
            gi->part2_length = 99999999;
            const int over = config->granules_per_frame == 2 ? scalefactor_bits_mpeg1(sf, gi)
                                                             : scalefactor_bits_mpeg2(sf, gi);
            // The rate loop hands over scalefactors that fit their length
            // code, and halved values fit wherever the originals did.
            KREL_CHECK(over == 0);
        }
    }

    if (config->granules_per_frame == 2 && gr == 1 && side->gr[0][ch].block_type != SHORT_TYPE &&
        side->gr[1][ch].block_type != SHORT_TYPE &&
        side->gr[0][ch].scalefac_scale == side->gr[1][ch].scalefac_scale &&
        side->gr[0][ch].preflag == side->gr[1][ch].preflag) {
        share_granule_scalefactors(ch, side, scalefactors);
    }

    gi->part2_3_length += gi->part2_length;
}

}  // namespace krel
