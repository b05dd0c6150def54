// Polyphase analysis filterbank and MDCT: the 576 spectral values of every
// granule and coded channel of a frame.
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace krel {

constexpr int SBLIMIT = 32;        // polyphase subbands
constexpr int SUBBAND_SLOTS = 18;  // time slots per granule

// The stream's filterbank state; a fresh record starts a stream.
struct FilterbankState {
    // [channel][slot][time slot][subband]; granule 0 writes slot 1 and reads
    // slot 0, granule 1 the other way round.
    double subband_history[2][2][SUBBAND_SLOTS][SBLIMIT];
    // Lowpass/highpass taper per subband, fixed for the stream.
    double subband_weight[SBLIMIT];
};

// The analysis window C[0..511] of the polyphase filterbank, as tabulated
// (nine decimals).
extern const double ANALYSIS_WINDOW[512];

// A stream's filterbank setup, once when it is prepared: the taper of the
// subbands in the lowpass and highpass transition bands.
void filterbank_begin(FilterbankState* state, const EncoderConfig* config);

// Fills spectrum[gr][ch][0..575] for gr < granules_per_frame, ch <
// coded_channels, from sample_buffer channel ch starting at sample 576 gr,
// with the block_type of l3_side->gr[gr][ch]. channel1 is read only for two
// coded channels. Values are those of input scaled to +-1. Carries the last
// granule of each channel in the subband history of *state.
void compute_frame_spectrum(FilterbankState* state, const EncoderConfig* config,
                            const int16_t* channel0, const int16_t* channel1,
                            double spectrum[2][2][GRANULE_LINES], const SideInfo* l3_side);

// One time slot: out32[k] = sum_{i<512} cos((2k+1)((i mod 64)-16) pi/64) C[i] X[i],
// X[i] = samples[511 - i] (X[0] the newest).
void polyphase_analysis(const int16_t* samples, double out32[SBLIMIT]);
// The same with at most `lanes` (4, 2 or 1) values per vector operation;
// every width gives the same values (polyphase_analysis takes the widest the
// processor has).
void polyphase_analysis_lanes(const int16_t* samples, double out32[SBLIMIT], int lanes);

// out18[m] = sum_{i<36} in[i] cos(pi/72 (2i+19)(2m+1)), m = 0..17. in holds the
// 36 windowed subband samples (window, 1/9 and 1/32768 already applied).
void mdct_long(double out18[18], const double in[36]);

// Three short transforms: out18[3m + j] = sum_{i<12} in[12j + i]
// cos(pi/24 (2i+7)(2m+1)), j = 0..2, m = 0..5 (window-interleaved). in holds
// the three sets of 12 windowed subband samples.
void mdct_short(double out18[18], const double in[36]);

}  // namespace krel
