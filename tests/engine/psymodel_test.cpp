// The psychoacoustic model: derived tables per rate, and the analysis on
// generated signals (silence, tones, identical channels, attacks).
#include "engine/psymodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/fft.h"
#include "engine/frame_tables.h"
#include "engine/testing.h"

namespace krel {
namespace {

// The model's stream state; each test starts it afresh.
PsyState psy_state;

EncoderConfig make_config(int rate, int channel_mode) {
    EncoderConfig c;
    std::memset(&c, 0, sizeof c);
    c.output_rate_hz = rate;
    int version = 0;
    c.sampling_frequency_index = sample_rate_index(rate, &version);
    c.version_id = version;
    c.granules_per_frame = c.version_id == 1 ? 2 : 1;
    c.channel_mode = channel_mode;
    c.coded_channels = channel_mode == 3 ? 1 : 2;
    c.psy_model_on = 1;
    return c;
}

// ---------------------------------------------------------------- setup

struct RateCase {
    int rate;
    int long_parts, long_threshold_parts, short_parts, short_threshold_parts;
    int tonality_limit;
    int long_lines;  // lines the long partitions cover
};
// gtest prints the case by its name, not as a dump of its bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " Hz"; }
const RateCase RATE_CASES[] = {
    {48000, 62, 61, 38, 38, 189, 481}, {44100, 63, 62, 39, 39, 206, 465},
    {32000, 59, 59, 42, 42, 283, 488}, {24000, 60, 60, 45, 45, 378, 491},
    {22050, 60, 60, 45, 45, 412, 489}, {16000, 56, 56, 46, 46, 509, 509},
};

class PsySetup : public testing::TestWithParam<RateCase> {
  protected:
    void SetUp() override { psy_state = PsyState{}; }
};

TEST_P(PsySetup, DerivesCountsLimitsAndLineMap) {
    const RateCase& rc = GetParam();
    const EncoderConfig cfg = make_config(rc.rate, 1);
    psymodel_setup(&psy_state, &cfg);
    const PsyTables& t = *psy_state.tables;
    EXPECT_EQ(t.long_partition_count, rc.long_parts);
    EXPECT_EQ(t.long_threshold_partitions, rc.long_threshold_parts);
    EXPECT_EQ(t.short_partition_count, rc.short_parts);
    EXPECT_EQ(t.short_threshold_partitions, rc.short_threshold_parts);
    EXPECT_EQ(psy_state.tonality_line_limit, rc.tonality_limit);
    EXPECT_EQ(t.long_band_high[20], rc.long_threshold_parts - 1);
    EXPECT_EQ(t.short_band_high[11], rc.short_threshold_parts - 1);
    // The tonality walk never runs past the partitions.
    EXPECT_LE(psy_state.tonality_line_limit, rc.long_lines);

    // Lines map to partitions in order, each partition its own number of lines.
    int line = 0;
    for (int p = 0; p < t.long_partition_count; ++p)
        for (int i = 0; i < t.long_partition_lines[p]; ++i) ASSERT_EQ(t.line_partition[line++], p);
    EXPECT_EQ(line, rc.long_lines);
    for (; line < PSY_LONG_LINES; ++line) EXPECT_EQ(t.line_partition[line], -1);
    EXPECT_EQ(t.short_partition_lines[t.short_partition_count], -1);

    // Every threshold partition has a spreading range that holds its own
    // column; the long rows spread 10^-0.6 in total, the short rows their
    // partition's signal-to-mask ratio.
    for (int p = 0; p < t.long_threshold_partitions; ++p) {
        const int first = t.long_spreading_range[p][0], last = t.long_spreading_range[p][1];
        EXPECT_LE(first, p);
        EXPECT_GE(last, p);
        double sum = 0.0;
        for (int k = first; k <= last; ++k) sum += t.long_spreading[p][k];
        EXPECT_NEAR(sum, 0.2511886, 1e-7) << "row " << p;
        if (first > 0) {
            EXPECT_EQ(t.long_spreading[p][first - 1], 0.0);
        }
        if (last + 1 < t.long_partition_count) {
            EXPECT_EQ(t.long_spreading[p][last + 1], 0.0);
        }
    }
    for (int p = 0; p < t.short_threshold_partitions; ++p) {
        double sum = 0.0;
        for (int k = t.short_spreading_range[p][0]; k <= t.short_spreading_range[p][1]; ++k)
            sum += t.short_spreading[p][k];
        EXPECT_NEAR(sum, t.short_ratio[p], 1e-12 * t.short_ratio[p]) << "row " << p;
        EXPECT_GE(t.short_ratio[p], 0.14);
        EXPECT_LE(t.short_ratio[p], 0.41);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PsySetup, testing::ValuesIn(RATE_CASES),
                         [](const testing::TestParamInfo<RateCase>& i) {
                             return std::to_string(i.param.rate);
                         });

TEST(PsySetupDetails, TopBandsAreClampedWhereTheyReachPastThePartitions) {
    struct Clamp {
        int rate, long_high, short_high;
        bool long_clamped, short_clamped;
    };
    const Clamp cases[] = {
        {24000, 59, 44, true, true},   {22050, 59, 44, true, true},   {16000, 55, 45, false, true},
        {44100, 61, 38, false, false}, {48000, 60, 37, false, false}, {32000, 58, 41, false, false},
    };
    for (const Clamp& c : cases) {
        SCOPED_TRACE(c.rate);
        psy_state = PsyState{};
        const EncoderConfig cfg = make_config(c.rate, 1);
        psymodel_setup(&psy_state, &cfg);
        const PsyTables& t = *psy_state.tables;
        EXPECT_EQ(t.long_band_high[20], c.long_high);
        EXPECT_EQ(t.short_band_high[11], c.short_high);
        if (c.long_clamped) {
            EXPECT_EQ(t.long_band_w2[20], 1.0);
        }
        if (c.short_clamped) {
            EXPECT_EQ(t.short_band_w2[11], 1.0);
        }
    }
}

TEST(PsySetupDetails, RatiosLevelFactorsAndTonalityLimit) {
    psy_state = PsyState{};
    EncoderConfig cfg = make_config(44100, 1);
    psymodel_setup(&psy_state, &cfg);
    const PsyTables& t = *psy_state.tables;
    EXPECT_NEAR(t.short_ratio[0], 0.14997, 5e-6) << "-8.24 dB as a ratio";
    EXPECT_NEAR(t.ms_level_difference_long[0], 0.0031623, 5e-8);
    EXPECT_NEAR(t.ms_level_difference_short[0], 0.0031623, 5e-8);
    EXPECT_NEAR(t.ms_level_difference_long[20], 0.96836, 5e-6);
    EXPECT_NEAR(t.ms_level_difference_short[11], 0.90658, 5e-6);
    for (int i = 1; i < PSY_LONG_BANDS; ++i)
        EXPECT_GT(t.ms_level_difference_long[i], t.ms_level_difference_long[i - 1]);
    // 24.5 dB minimum value: the threshold stays 18.5 dB under the energy.
    EXPECT_NEAR(t.partition_min_ratio[0], std::pow(10.0, -1.85), 1e-9);
    EXPECT_EQ(t.long_quiet_threshold[0], 4.532);

    // MPEG-2 ratios are used as stored.
    psy_state = PsyState{};
    cfg = make_config(24000, 1);
    psymodel_setup(&psy_state, &cfg);
    const PsyTables& t24 = *psy_state.tables;
    for (int p = 0; p < t24.short_threshold_partitions; ++p) {
        EXPECT_GE(t24.short_ratio[p], 0.15f);
        EXPECT_LE(t24.short_ratio[p], 0.4f);
    }

    // Tonality up to 8.87 kHz, at most the 509 lines of the long partitions.
    struct Limit {
        int rate, limit;
    };
    for (const Limit& l :
         {Limit{32000, 283}, Limit{48000, 189}, Limit{22050, 412}, Limit{16000, 509}}) {
        cfg = make_config(l.rate, 1);
        psymodel_setup(&psy_state, &cfg);
        EXPECT_EQ(psy_state.tonality_line_limit, l.limit) << l.rate;
    }
}

TEST(PsySetupDetails, SpreadingFunctionShape) {
    EXPECT_NEAR(psy_spreading_function(5.0, 5.0), 1.0, 1e-7);
    // Masking spreads further upward (to the receiver above) than downward.
    // Falls off with distance on both sides of the spreading partition.
    double up_prev = 1.0, down_prev = 1.0;
    for (double d : {0.2, 0.5, 1.0, 2.0}) {
        const double up = psy_spreading_function(10.0 + d, 10.0);
        const double down = psy_spreading_function(10.0 - d, 10.0);
        EXPECT_LT(up, up_prev) << d;
        EXPECT_LT(down, down_prev) << d;
        EXPECT_GT(up, 0.0);
        up_prev = up;
        down_prev = down;
    }
    EXPECT_EQ(psy_spreading_function(20.0, 10.0), 0.0) << "60 dB down";
    EXPECT_EQ(psy_spreading_function(10.0, 20.0), 0.0);
}

// ---------------------------------------------------------------- analysis

// Runs the model over whole granules of a signal the way the frame driver
// does: granule g analyses the 1024 samples starting at 576 g.
struct ModelRun {
    EncoderConfig cfg;
    std::vector<int16_t> left, right;

    struct Call {
        double ms_ratio, ms_ratio_next, side_ratio;
        MaskingRecord masking[2], masking_ms[2];
        double pe[2], pe_ms[2];
        int block_type[2];
    };
    std::vector<Call> calls;

    ModelRun(int rate, int channel_mode) : cfg(make_config(rate, channel_mode)) {}

    size_t granules() const { return (left.size() - BLKSIZE) / 576 + 1; }

    void analyse() {
        psy_state = PsyState{};
        analyse_without_reset();
    }

    // The stream's setup (as encoder_prepare runs it), then every granule;
    // what the setup does not reset stays from the state's last run.
    void analyse_without_reset() {
        psymodel_setup(&psy_state, &cfg);
        calls.clear();
        MaskingRecord masking[2][2], masking_ms[2][2];
        for (size_t g = 0; g < granules(); ++g) {
            const int gr = int(g) % cfg.granules_per_frame;
            const int16_t* samples[2] = {left.data() + 576 * g,
                                         (right.empty() ? left : right).data() + 576 * g};
            Call call;
            std::memset(static_cast<void*>(&call), 0x5a, sizeof call);  // sentinel bytes
            std::memset(static_cast<void*>(masking), 0x5a, sizeof masking);
            std::memset(static_cast<void*>(masking_ms), 0x5a, sizeof masking_ms);
            analyze_granule_masking(&psy_state, &cfg, samples, gr, &call.ms_ratio,
                                    &call.ms_ratio_next, &call.side_ratio, masking, masking_ms,
                                    call.pe, call.pe_ms, call.block_type);
            for (int c = 0; c < 2; ++c) {
                call.masking[c] = masking[gr][c];
                call.masking_ms[c] = masking_ms[gr][c];
            }
            calls.push_back(call);
        }
    }
};

std::vector<int16_t> tone(size_t n, double freq, double amplitude, int rate) {
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = int16_t(std::lround(amplitude * std::sin(2.0 * M_PI * freq * double(i) / rate)));
    return x;
}

std::vector<int16_t> noise(size_t n, double amplitude, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<int16_t> x(n);
    for (auto& v : x) v = int16_t(std::lround(amplitude * u(gen)));
    return x;
}

bool all_bytes(const void* p, size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

double band_sum(const double* v, int lo, int hi, double w1, double w2) {
    double s = w1 * v[lo] + w2 * v[hi];
    for (int p = lo + 1; p < hi; ++p) s += v[p];
    return s;
}

TEST(PsyAnalysis, SilenceGivesQuietThresholdsAndNoEntropy) {
    ModelRun run(44100, 1);
    run.left.assign(576 * 6 + BLKSIZE, 0);
    run.analyse();
    const PsyTables& t = *psy_state.tables;
    ASSERT_GE(run.calls.size(), 4u);

    // The first call hands out the cleared records and the stop block.
    const ModelRun::Call& first = run.calls[0];
    for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(all_bytes(&first.masking[c], sizeof(MaskingRecord), 0));
        EXPECT_TRUE(all_bytes(&first.masking_ms[c], sizeof(MaskingRecord), 0));
        EXPECT_EQ(first.pe[c], 0.0);
        EXPECT_EQ(first.block_type[c], 3);
    }
    EXPECT_EQ(first.side_ratio, 0.25) << "a fresh stream's side-energy ratio";

    for (size_t i = 1; i < run.calls.size(); ++i) {
        const ModelRun::Call& call = run.calls[i];
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(call.block_type[c], 0) << i;
            EXPECT_EQ(call.pe[c], 0.0);
            EXPECT_EQ(call.pe_ms[c], 0.0);
            for (const MaskingRecord* m : {&call.masking[c], &call.masking_ms[c]}) {
                for (int sb = 0; sb < PSY_LONG_BANDS; ++sb) {
                    EXPECT_EQ(m->energy.long_bands[sb], 0.0);
                    EXPECT_DOUBLE_EQ(
                        m->threshold.long_bands[sb],
                        band_sum(t.long_quiet_threshold, t.long_band_low[sb], t.long_band_high[sb],
                                 t.long_band_w1[sb], t.long_band_w2[sb]));
                }
                for (int sb = 0; sb < PSY_SHORT_BANDS; ++sb)
                    for (int b = 0; b < 3; ++b) {
                        EXPECT_EQ(m->energy.short_bands[sb][b], 0.0);
                        EXPECT_DOUBLE_EQ(m->threshold.short_bands[sb][b],
                                         band_sum(t.short_quiet_threshold, t.short_band_low[sb],
                                                  t.short_band_high[sb], t.short_band_w1[sb],
                                                  t.short_band_w2[sb]));
                    }
                EXPECT_EQ(m->threshold.long_bands[21], 0.0);
                EXPECT_EQ(m->energy.short_bands[12][2], 0.0);
            }
        }
        EXPECT_EQ(call.ms_ratio_next, 0.0) << "equal thresholds: every term log10(1)";
        EXPECT_EQ(call.side_ratio, 0.0) << "no energy at all";
    }
}

TEST(PsyAnalysis, StationaryToneIsPredictedFromTheThirdGranule) {
    // Line 3 of the long transform: its energy sits in lines 2..4.
    const int rate = 44100;
    ModelRun run(rate, 3);
    run.left = tone(576 * 8 + BLKSIZE, 3.0 * rate / BLKSIZE, 20000.0, rate);
    psy_state = PsyState{};
    psymodel_setup(&psy_state, &run.cfg);
    MaskingRecord masking[2][2], masking_ms[2][2];
    for (size_t g = 0; g < run.granules(); ++g) {
        const int16_t* samples[2] = {run.left.data() + 576 * g, nullptr};
        double r0, r1, r2, pe[2], pe_ms[2];
        int bt[2];
        analyze_granule_masking(&psy_state, &run.cfg, samples, int(g % 2), &r0, &r1, &r2, masking,
                                masking_ms, pe, pe_ms, bt);
        const float* u = psy_state.unpredictability;
        for (int j = 0; j < PSY_LONG_LINES; ++j) {
            ASSERT_GE(u[j], 0.0f) << j;
            ASSERT_LE(u[j], 1.0f + 1e-6f) << j;
        }
        if (g >= 2) {
            for (int j = 2; j <= 4; ++j) EXPECT_LT(u[j], 1e-3f) << "granule " << g << " line " << j;
        } else {
            EXPECT_GT(u[3], 0.1f) << "no history yet, granule " << g;
        }
        for (int j = 206; j < PSY_LONG_LINES; ++j) ASSERT_EQ(u[j], 0.4f);
    }
}

TEST(PsyAnalysis, UnpredictabilityStaysBetweenZeroAndOne) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        ModelRun run(48000, 3);
        run.left = noise(576 * 4 + BLKSIZE, 30000.0, seed);
        psy_state = PsyState{};
        psymodel_setup(&psy_state, &run.cfg);
        MaskingRecord masking[2][2], masking_ms[2][2];
        for (size_t g = 0; g < run.granules(); ++g) {
            const int16_t* samples[2] = {run.left.data() + 576 * g, nullptr};
            double r0, r1, r2, pe[2], pe_ms[2];
            int bt[2];
            analyze_granule_masking(&psy_state, &run.cfg, samples, int(g % 2), &r0, &r1, &r2,
                                    masking, masking_ms, pe, pe_ms, bt);
            const float* u = psy_state.unpredictability;
            for (int j = 0; j < PSY_LONG_LINES; ++j) {
                ASSERT_GE(u[j], 0.0f) << j;
                ASSERT_LE(u[j], 1.0f + 1e-6f) << j;  // a prediction opposite to the value
            }
        }
    }
}

TEST(PsyAnalysis, IdenticalChannelsHaveNoSideEnergy) {
    ModelRun run(44100, 1);
    run.left = noise(576 * 6 + BLKSIZE, 8000.0, 7);
    run.right = run.left;
    run.analyse();
    const PsyTables& t = *psy_state.tables;
    EXPECT_EQ(run.calls[0].side_ratio, 0.25);
    for (size_t i = 1; i < run.calls.size(); ++i) {
        SCOPED_TRACE(i);
        const ModelRun::Call& call = run.calls[i];
        EXPECT_EQ(call.side_ratio, 0.0);
        EXPECT_EQ(call.ms_ratio, 0.0);
        EXPECT_EQ(call.ms_ratio_next, 0.0);
        EXPECT_EQ(call.pe[0], call.pe[1]);
        EXPECT_EQ(call.block_type[0], call.block_type[1]);
        const MaskingRecord& left = call.masking[0];
        const MaskingRecord& mid = call.masking_ms[0];
        const MaskingRecord& side = call.masking_ms[1];
        for (int sb = 0; sb < PSY_LONG_BANDS; ++sb) {
            EXPECT_EQ(side.energy.long_bands[sb], 0.0);
            // mid = sqrt 2 left: twice the energy.
            EXPECT_NEAR(mid.energy.long_bands[sb], 2.0 * left.energy.long_bands[sb],
                        1e-5 * left.energy.long_bands[sb]);
            // The side threshold is raised from quiet towards the mid level.
            const double quiet =
                band_sum(t.long_quiet_threshold, t.long_band_low[sb], t.long_band_high[sb],
                         t.long_band_w1[sb], t.long_band_w2[sb]);
            const double towards_mid =
                std::min(mid.threshold.long_bands[sb],
                         t.ms_level_difference_long[sb] * mid.energy.long_bands[sb]);
            EXPECT_DOUBLE_EQ(side.threshold.long_bands[sb], std::max(quiet, towards_mid));
        }
        for (int sb = 0; sb < PSY_SHORT_BANDS; ++sb)
            for (int b = 0; b < 3; ++b) EXPECT_EQ(side.energy.short_bands[sb][b], 0.0);
    }
}

// Low noise, then a loud noise burst in the left channel only.
TEST(PsyAnalysis, AttackInOneChannelSwitchesBothThroughStartShortStop) {
    ModelRun run(44100, 0);
    const size_t n = 576 * 14 + BLKSIZE;
    run.left = noise(n, 300.0, 11);
    run.right = noise(n, 300.0, 12);
    const std::vector<int16_t> burst = noise(400, 25000.0, 13);
    const size_t onset = 576 * 6 + 700;  // inside short block 2 of granule 6's window
    for (size_t i = 0; i < burst.size(); ++i) run.left[onset + i] = burst[i];
    run.analyse();
    std::vector<int> types[2];
    for (const auto& call : run.calls)
        for (int c = 0; c < 2; ++c) types[c].push_back(call.block_type[c]);
    EXPECT_EQ(types[0], types[1]) << "the channels switch together";
    // With empty noise histories the first two granules have an entropy far
    // above 3000, so the stream opens with short blocks: 2, 2, 2, 3. Then long
    // until the attack, start, short ones, stop, long.
    const std::vector<int> opening = {2, 2, 2, 3, 0, 0};
    EXPECT_EQ(std::vector<int>(types[0].begin(), types[0].begin() + 6), opening);
    size_t i = 6;
    EXPECT_EQ(types[0][i++], 1) << "the granule whose window holds the attack starts the switch";
    size_t shorts = 0;
    while (i < types[0].size() && types[0][i] == 2) ++i, ++shorts;
    EXPECT_GE(shorts, 1u);
    ASSERT_LT(i, types[0].size());
    EXPECT_EQ(types[0][i++], 3);
    ASSERT_LT(i, types[0].size());
    for (; i < types[0].size(); ++i) EXPECT_EQ(types[0][i], 0) << i;
}

std::vector<int16_t> sines(size_t n, int count, double lo_hz, double hi_hz, double amplitude,
                           int rate, uint32_t seed, size_t from = 0) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> freq(lo_hz, hi_hz), phase(0.0, 2.0 * M_PI);
    std::vector<double> x(n, 0.0);
    for (int m = 0; m < count; ++m) {
        const double f = freq(gen), ph = phase(gen);
        for (size_t i = from; i < n; ++i)
            x[i] += amplitude * std::sin(2.0 * M_PI * f * i / rate + ph);
    }
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = int16_t(std::lround(x[i]));
    return out;
}

// Many low tones appear under steady tones above 12 kHz: the upper short
// spectra stay level, but the entropy jumps past 3000.
TEST(PsyAnalysis, EntropyAbove3000AsksForShortBlocks) {
    const int rate = 44100;
    ModelRun run(rate, 3);
    const size_t n = 576 * 10 + BLKSIZE;
    const std::vector<int16_t> high = sines(n, 60, 12000.0, 20000.0, 300.0, rate, 5);
    const std::vector<int16_t> low = sines(n, 150, 50.0, 8000.0, 150.0, rate, 6, 576 * 5);
    run.left.resize(n);
    for (size_t i = 0; i < n; ++i) run.left[i] = int16_t(high[i] + low[i]);
    run.analyse();
    // pe of call g is handed out by call g + 1; the same call g decides the type.
    // (The first two granules, without noise history, are far above 3000.)
    int first_high = -1;
    for (size_t g = 3; g + 1 < run.calls.size(); ++g)
        if (run.calls[g + 1].pe[0] > 3000.0) {
            first_high = int(g);
            break;
        }
    ASSERT_EQ(first_high, 4) << "the onset drives the entropy past 3000";
    EXPECT_LE(run.calls[4].pe[0], 1000.0) << "steady before the onset";
    EXPECT_EQ(run.calls[3].block_type[0], 3);
    EXPECT_EQ(run.calls[first_high].block_type[0], 1);
}

TEST(PsyAnalysis, MonoWritesOnlyChannelZero) {
    ModelRun run(32000, 3);
    run.left = noise(576 * 4 + BLKSIZE, 5000.0, 3);
    run.analyse();
    for (size_t i = 0; i < run.calls.size(); ++i) {
        const ModelRun::Call& call = run.calls[i];
        EXPECT_TRUE(all_bytes(&call.masking[1], sizeof(MaskingRecord), 0x5a)) << i;
        EXPECT_TRUE(all_bytes(&call.masking_ms[0], 2 * sizeof(MaskingRecord), 0x5a)) << i;
        EXPECT_TRUE(all_bytes(&call.pe[1], sizeof(double), 0x5a));
        EXPECT_TRUE(all_bytes(call.pe_ms, sizeof call.pe_ms, 0x5a));
        EXPECT_TRUE(all_bytes(&call.block_type[1], sizeof(int), 0x5a));
        EXPECT_EQ(call.ms_ratio, 0.0);
        EXPECT_EQ(call.ms_ratio_next, 0.0);
        EXPECT_EQ(call.side_ratio, 0.0);
        if (i > 0) {
            EXPECT_GT(call.masking[0].energy.long_bands[5], 0.0);
        }
    }
}

// Results are handed out one call late, and a reset makes a stream
// independent of what the process analysed before.
TEST(PsyAnalysis, ResultsComeOneCallLateAndStreamsStartFresh) {
    ModelRun run(48000, 1);
    run.left = noise(576 * 6 + BLKSIZE, 6000.0, 21);
    run.right = noise(576 * 6 + BLKSIZE, 3000.0, 22);
    run.analyse();
    const std::vector<ModelRun::Call> fresh = run.calls;

    // Noise reaches the windows from granule 4 on; call 4 still hands out
    // the silence of call 3, call 5 the noise of call 4.
    ModelRun late(48000, 3);
    late.left.assign(576 * 6 + BLKSIZE, 0);
    const std::vector<int16_t> burst = noise(576 * 6 + BLKSIZE, 6000.0, 25);
    for (size_t i = 576 * 3 + BLKSIZE; i < late.left.size(); ++i) late.left[i] = burst[i];
    late.analyse();
    EXPECT_EQ(late.calls[4].masking[0].energy.long_bands[10], 0.0);
    EXPECT_GT(late.calls[5].masking[0].energy.long_bands[10], 0.0);
    EXPECT_EQ(late.calls[4].pe[0], 0.0);
    EXPECT_GT(late.calls[5].pe[0], 0.0);

    // A second stream in the same process, after a joint-stereo stream that
    // left non-zero ratios and histories behind.
    ModelRun other(48000, 1);
    other.left = noise(576 * 6 + BLKSIZE, 20000.0, 23);
    other.right = noise(576 * 6 + BLKSIZE, 100.0, 24);
    other.analyse();
    psy_state = PsyState{};
    run.analyse_without_reset();
    ASSERT_EQ(run.calls.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i)
        EXPECT_EQ(std::memcmp(&run.calls[i], &fresh[i], sizeof(ModelRun::Call)), 0) << "call " << i;

    // Without the reset the carried entropies and ratios would leak through.
    other.analyse();
    run.analyse_without_reset();
    bool differs = false;
    for (size_t i = 0; i < fresh.size(); ++i)
        differs |= std::memcmp(&run.calls[i], &fresh[i], sizeof(ModelRun::Call)) != 0;
    EXPECT_TRUE(differs);
}

// The spreading sums run four receivers to a vector where wide vectors are
// allowed and two where not: every rate's results are the same to the last
// bit either way (loud noise with a burst, a quiet tone, a mono stream).
TEST(PsyAnalysis, WideAndNarrowPathsGiveTheSameResults) {
    for (const RateCase& rc : RATE_CASES) {
        SCOPED_TRACE(std::to_string(rc.rate) + " Hz");
        for (int mode : {1, 3}) {
            ModelRun run(rc.rate, mode);
            run.left = noise(576 * 8 + BLKSIZE, 200.0, 31);
            const std::vector<int16_t> burst = noise(576 * 8 + BLKSIZE, 30000.0, 32);
            for (size_t i = 576 * 4 + 300; i < 576 * 5; ++i) run.left[i] = burst[i];
            run.right = tone(576 * 8 + BLKSIZE, 1000.0, 3.0, rc.rate);
            std::vector<ModelRun::Call> calls[2];
            for (int wide = 0; wide < 2; ++wide) {
                cpu_allow_wide_vectors(wide);
                run.analyse();
                calls[wide] = run.calls;
            }
            cpu_allow_wide_vectors(1);
            ASSERT_EQ(calls[0].size(), calls[1].size());
            for (size_t i = 0; i < calls[0].size(); ++i)
                EXPECT_EQ(std::memcmp(&calls[0][i], &calls[1][i], sizeof(ModelRun::Call)), 0)
                    << "mode " << mode << " call " << i;
        }
    }
}

// ---------------------------------------------------------------- oracles

// Squared magnitudes |X[k]|^2, k = 0..n/2, of the discrete Fourier transform
// of the Hann-windowed (half-integer points) block x[0..n-1], in double
// precision, by the direct sum.
std::vector<double> direct_power(const std::vector<double>& x, size_t from, int n) {
    std::vector<double> c(n), s(n), w(n);
    for (int m = 0; m < n; ++m) {
        c[m] = std::cos(2.0 * M_PI * m / n);
        s[m] = std::sin(2.0 * M_PI * m / n);
        w[m] = 0.5 * (1.0 - std::cos(2.0 * M_PI * (m + 0.5) / n));
    }
    std::vector<double> power(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (int m = 0; m < n; ++m) {
            const double v = w[m] * x[from + m];
            const int phase = int((long(m) * k) % n);
            re += v * c[phase];
            im -= v * s[phase];
        }
        power[k] = re * re + im * im;
    }
    return power;
}

// Band energies of one analysis window, from the direct transform through
// the partitions and the band weights of the setup.
MaskingRecord direct_band_energies(const std::vector<double>& x, size_t from, const PsyTables& t) {
    MaskingRecord r;
    std::memset(&r, 0, sizeof r);
    const std::vector<double> line = direct_power(x, from, BLKSIZE);
    std::vector<double> part(PSY_MAX_PARTITIONS, 0.0);
    for (int p = 0, j = 0; p < t.long_partition_count; ++p)
        for (int i = 0; i < t.long_partition_lines[p]; ++i) part[p] += line[j++];
    for (int sb = 0; sb < PSY_LONG_BANDS; ++sb)
        r.energy.long_bands[sb] = band_sum(part.data(), t.long_band_low[sb], t.long_band_high[sb],
                                           t.long_band_w1[sb], t.long_band_w2[sb]);
    for (int b = 0; b < 3; ++b) {
        const std::vector<double> sline = direct_power(x, from + 192 * (b + 1), SHORT_BLKSIZE);
        std::fill(part.begin(), part.end(), 0.0);
        for (int p = 0, j = 0; p < t.short_partition_count; ++p)
            for (int i = 0; i <= t.short_partition_lines[p]; ++i) part[p] += sline[j++];
        for (int sb = 0; sb < PSY_SHORT_BANDS; ++sb)
            r.energy.short_bands[sb][b] =
                band_sum(part.data(), t.short_band_low[sb], t.short_band_high[sb],
                         t.short_band_w1[sb], t.short_band_w2[sb]);
    }
    return r;
}

double total_power(const std::vector<double>& x, size_t from) {
    double sum = 0.0;
    for (double v : direct_power(x, from, BLKSIZE)) sum += v;
    return sum;
}

// Single-precision transforms: each band within 1e-4 of its value or of a
// millionth of the block's largest band.
void expect_band_energies(const MaskingRecord& got, const MaskingRecord& want) {
    double top = 0.0;
    for (double v : want.energy.long_bands) top = std::max(top, v);
    for (int sb = 0; sb < PSY_LONG_BANDS; ++sb) {
        const double w = want.energy.long_bands[sb];
        EXPECT_NEAR(got.energy.long_bands[sb], w, 1e-4 * w + 1e-6 * top) << "long band " << sb;
    }
    top = 0.0;
    for (const auto& band : want.energy.short_bands)
        for (double v : band) top = std::max(top, v);
    for (int sb = 0; sb < PSY_SHORT_BANDS; ++sb)
        for (int b = 0; b < 3; ++b) {
            const double w = want.energy.short_bands[sb][b];
            EXPECT_NEAR(got.energy.short_bands[sb][b], w, 1e-4 * w + 1e-6 * top)
                << "short band " << sb << " block " << b;
        }
}

// The energies handed out by call g + 1 are those of the window call g
// analysed (samples 576 g ..), for left, right, mid = (l + r)/sqrt 2 and
// side = (l - r)/sqrt 2; so is the side share of the mid and side energy.
TEST(PsyAnalysis, BandEnergiesAndSideShareMatchTheDirectTransform) {
    const uint32_t seed = 31;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const int rate = 44100;
    ModelRun run(rate, 1);
    const size_t n = 576 * 3 + BLKSIZE;
    run.left = noise(n, 9000.0, seed);
    const std::vector<int16_t> hiss = noise(n, 2000.0, seed + 1);
    const std::vector<int16_t> hum = tone(n, 440.0, 12000.0, rate);
    run.right.resize(n);
    for (size_t i = 0; i < n; ++i) run.right[i] = int16_t(hiss[i] + hum[i]);
    run.analyse();
    const PsyTables& t = *psy_state.tables;

    std::vector<double> sig[4];
    for (auto& v : sig) v.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double l = run.left[i], r = run.right[i];
        sig[0][i] = l;
        sig[1][i] = r;
        sig[2][i] = (l + r) * std::sqrt(0.5);
        sig[3][i] = (l - r) * std::sqrt(0.5);
    }
    for (size_t g = 0; g + 1 < run.calls.size(); ++g) {
        SCOPED_TRACE(testing::Message() << "window of granule " << g);
        const ModelRun::Call& next = run.calls[g + 1];
        const MaskingRecord* got[4] = {&next.masking[0], &next.masking[1], &next.masking_ms[0],
                                       &next.masking_ms[1]};
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE(testing::Message() << "channel " << c);
            expect_band_energies(*got[c], direct_band_energies(sig[c], 576 * g, t));
        }
        const double side = total_power(sig[3], 576 * g), mid = total_power(sig[2], 576 * g);
        EXPECT_NEAR(next.side_ratio, side / (mid + side), 1e-5);
    }
}

double lr_term(double a, double b) {
    const double mn = std::min(a, b), mx = std::max(a, b);
    return 1000.0 * mn > mx ? std::log10(mx / mn) : 3.0;
}

// The mid/side ratios recomputed from the left and right thresholds that the
// next call hands out; mid_side_ratio arrives one call late, the short one
// when that call hands out short blocks for channel 0.
TEST(PsyAnalysis, MidSideRatiosFollowTheLeftRightThresholds) {
    const uint32_t seed = 41;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const int rate = 48000;
    ModelRun run(rate, 1);
    const size_t n = 576 * 8 + BLKSIZE;
    run.left = sines(n, 40, 100.0, 16000.0, 500.0, rate, seed);
    run.right = noise(n, 3000.0, seed + 1);
    for (size_t i = 0; i < n; ++i) run.right[i] = int16_t(run.right[i] / 2 + run.left[i] / 3);
    run.analyse();

    int long_checks = 0, short_checks = 0;
    double carried_long = 0.0, carried_short = 0.0;  // a fresh stream's ratios
    for (size_t g = 0; g + 1 < run.calls.size(); ++g) {
        SCOPED_TRACE(testing::Message() << "call " << g);
        const ModelRun::Call& call = run.calls[g];
        EXPECT_DOUBLE_EQ(call.ms_ratio, call.block_type[0] == 2 ? carried_short : carried_long);
        const MaskingRecord* lr = run.calls[g + 1].masking;
        double sum = 0.0;
        for (int sb = 5; sb < PSY_LONG_BANDS; ++sb)
            sum += lr_term(lr[0].threshold.long_bands[sb], lr[1].threshold.long_bands[sb]);
        const double ms_long = std::min(0.5, 0.7 * (sum / 16.0));
        sum = 0.0;
        for (int b = 0; b < 3; ++b)
            for (int sb = 3; sb < PSY_SHORT_BANDS; ++sb)
                sum +=
                    lr_term(lr[0].threshold.short_bands[sb][b], lr[1].threshold.short_bands[sb][b]);
        const double ms_short = std::min(0.5, 0.7 * (sum / 27.0));
        EXPECT_DOUBLE_EQ(call.ms_ratio_next, ms_long);
        if (g >= 2) {  // before, both thresholds are the thresholds in quiet
            EXPECT_GT(ms_long, 0.0);
            EXPECT_LT(ms_long, 0.5) << "some bands differ, none by a factor 1000";
        }
        if (g > 0) (call.block_type[0] == 2 ? short_checks : long_checks) += 1;
        carried_long = ms_long;
        carried_short = ms_short;
    }
    EXPECT_GT(long_checks, 0);
    EXPECT_GT(short_checks, 0) << "the opening short blocks carry the short ratio";
}

}  // namespace
}  // namespace krel
