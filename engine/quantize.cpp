// The constant- and variable-bitrate rate loops. The carried search state
// (gain_search_start, gain_search_step, masking_offset) is quantize-pvt's;
// this unit keeps none of its own.
#include "engine/quantize.h"

#include <cmath>

#include "engine/assert.h"
#include "engine/reservoir.h"

namespace krel {

namespace {

// Perceptual entropy above 750 earns extra bits at 1 bit per 1.55.
constexpr double PE_EXTRA_THRESHOLD = 750.0;
constexpr double PE_BITS_PER_EXTRA = 1.55;
constexpr int SHORT_BLOCK_LEAST_EXTRA_BITS = 500;
// Below this side-channel target the mid/side rebalancing takes nothing more.
constexpr int SIDE_CHANNEL_FLOOR_BITS = 125;
constexpr int MID_SIDE_CAP_EXTRA_BITS = 1200;  // above granule_mean_bits / 2

// VBR budgets, in bits per granule and channel.
constexpr int VBR_LEAST_BITS = 125;
constexpr int VBR_SHORT_PE_FLOOR = 1100;
constexpr int VBR_SHORT_MIN_CAP = 1800;
constexpr int VBR_CEILING_EXTRA_BITS = 1200;
constexpr int VBR_CEILING_BITS = 2500;
constexpr int VBR_BISECTION_END_STEP = 10;

}  // namespace

// ---- Constant bitrate ----------------------------------------------------

void target_bits_from_pe(const EncoderConfig* config, const double pe[2][2],
                         const SideInfo* l3_side, int targets[2], int granule_mean_bits, int gr) {
    int target_bits = 0;
    int extra_bits = 0;
    reservoir_granule_budget(granule_mean_bits, &target_bits, &extra_bits);

    for (int ch = 0; ch < config->coded_channels; ++ch) {
        targets[ch] = target_bits / config->coded_channels;
        int add = static_cast<int>((pe[gr][ch] - PE_EXTRA_THRESHOLD) / PE_BITS_PER_EXTRA);
        if (l3_side->gr[gr][ch].block_type == SHORT_TYPE && add < SHORT_BLOCK_LEAST_EXTRA_BITS)
            add = SHORT_BLOCK_LEAST_EXTRA_BITS;
        if (add < 0) add = 0;
        if (add > extra_bits) add = extra_bits;
        // A share above the 12-bit limit makes add negative: the surplus goes
        // back to the pool.
        if (targets[ch] + add > MAX_PART2_3_LENGTH) add = MAX_PART2_3_LENGTH - targets[ch];
        targets[ch] += add;
        extra_bits -= add;
    }
}

void rebalance_mid_side_bits(int targets[2], double mid_side_ratio, int granule_mean_bits) {
    float fac = static_cast<float>(0.33 * (0.5 - mid_side_ratio) / 0.5);
    if (fac < 0.0f) fac = 0.0f;

    if (targets[1] >= SIDE_CHANNEL_FLOOR_BITS) {
        const double moved = static_cast<double>(targets[1]) * fac;
        if (targets[1] - moved > SIDE_CHANNEL_FLOOR_BITS) {
            const int mid = static_cast<int>(targets[0] + moved);
            const int side = static_cast<int>(targets[1] - moved);
            targets[0] = mid;
            targets[1] = side;
        } else {
            targets[0] += targets[1] - SIDE_CHANNEL_FLOOR_BITS;
            targets[1] = SIDE_CHANNEL_FLOOR_BITS;
        }
    }

    int limit = granule_mean_bits / 2 + MID_SIDE_CAP_EXTRA_BITS;
    if (limit > MAX_PART2_3_LENGTH) limit = MAX_PART2_3_LENGTH;
    if (targets[0] > limit) targets[0] = limit;
    if (targets[1] > limit) targets[1] = limit;
}

int is_better_quantization(int mode, const NoiseMeasure* best, const NoiseMeasure* current) {
    const int o = static_cast<int>(current->bands_over);
    const double x = current->max_noise_db;
    const double v = current->average_over_db;
    const double a = current->average_noise_db;
    const int O = static_cast<int>(best->bands_over);
    const double X = best->max_noise_db;
    const double V = best->average_over_db;
    const double A = best->average_noise_db;

    bool better = false;
    switch (mode) {
        case 0:
            better = o < O || (o == O && v <= V);
            break;
        case 1:
            better = x < X;
            break;
        case 2:
            better = a < A;
            break;
        case 3:
            better = a < A && x < X + 2;
            break;
        case 4:
            better = (x <= 0 && X > 2) || (x <= 0 && X < 0 && x < X + 2 && a < A) ||
                     (x <= 0 && X > 0 && x < X + 2 && a < A + V) ||
                     (x > 0 && X > -0.5 && x < X + 1 && a + v < A + V) ||
                     (x > 0 && X > -1 && x < X + 1.5 && a + 2 * v < A + 2 * V);
            break;
        case 5:
            better = v < V || (v == V && a < A);
            break;
        case 6:
            better = v < V || (v == V && (x < X || (x == X && a <= A)));
            break;
        default:
            better = false;
            break;
    }
    return better ? 1 : 0;
}

// ---- Variable bitrate ----------------------------------------------------

int is_acceptable_quantization(const NoiseMeasure* noise) {
    return (noise->bands_over == 0 && noise->max_noise_db <= 0 && noise->average_over_db <= 0 &&
            noise->average_noise_db <= 0)
               ? 1
               : 0;
}

int vbr_min_bits(int min_rate_share, int audible, int block_type, double pe) {
    int min_bits = min_rate_share > VBR_LEAST_BITS ? min_rate_share : VBR_LEAST_BITS;
    if (!audible) min_bits = VBR_LEAST_BITS;
    if (block_type == SHORT_TYPE) {
        const double floor_pe = pe > VBR_SHORT_PE_FLOOR ? pe : VBR_SHORT_PE_FLOOR;
        const double raised = min_bits + floor_pe;
        min_bits = raised > VBR_SHORT_MIN_CAP ? VBR_SHORT_MIN_CAP : static_cast<int>(raised);
    }
    return min_bits;
}

int vbr_max_bits(const EncoderConfig* config, int available_at_max_index, int min_bits) {
    int max_bits = available_at_max_index / (config->coded_channels * config->granules_per_frame) +
                   VBR_CEILING_EXTRA_BITS;
    if (max_bits > VBR_CEILING_BITS) max_bits = VBR_CEILING_BITS;
    if (max_bits < min_bits) max_bits = min_bits;
    return max_bits;
}

int search_vbr_budget(int min_bits, int max_bits, VbrBudgetTrial trial, void* context) {
    int step = (max_bits - min_bits) / 4;
    int this_bits = (max_bits + min_bits) / 2;
    int best_bits = max_bits + 1;
    do {
        KREL_ASSERT(this_bits >= min_bits);
        KREL_ASSERT(this_bits <= max_bits);
        if (this_bits >= best_bits) {
            // A budget at least as large as one that already succeeded.
            this_bits -= step;
        } else {
            int used = 0;
            if (trial(context, this_bits, &used)) {
                best_bits = used;
                this_bits -= step;
            } else {
                this_bits += step;
            }
        }
        step /= 2;
    } while (step > VBR_BISECTION_END_STEP);
    return best_bits;
}

int vbr_side_channel_bits(double mid_side_ratio, int mid_bits) {
    const double fac = 0.33 * (0.5 - mid_side_ratio) / 0.5;
    int side = static_cast<int>((1 - fac) / (1 + fac) * mid_bits);
    if (side < VBR_LEAST_BITS) side = VBR_LEAST_BITS;
    return side;
}

int choose_vbr_bitrate_index(const EncoderConfig* config, int silent_granule_seen,
                             int used_bits, const int available_bits[16]) {
    int index = silent_granule_seen ? 1 : config->vbr_min_index;
    while (index < config->vbr_max_index && used_bits > available_bits[index]) ++index;
    return index;
}

int scale_vbr_budgets(const EncoderConfig* config, int chosen_bits[2][2], int available,
                      int used_bits) {
    int sum = 0;
    for (int gr = 0; gr < config->granules_per_frame; ++gr) {
        for (int ch = 0; ch < config->coded_channels; ++ch) {
            chosen_bits[gr][ch] = static_cast<int>(static_cast<int64_t>(chosen_bits[gr][ch]) *
                                                   available / used_bits);
            sum += chosen_bits[gr][ch];
        }
    }
    return sum;
}

}  // namespace krel
