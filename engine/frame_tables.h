// Frame tables: the Layer III bitrates, the sample-rate codes and the bits
// of one frame and one granule.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/records.h"

namespace krel {

// Layer III bitrates in kbit/s, [version_id][bitrate_index]; entry 0 is the
// free-format code.
extern const int32_t BITRATE_TABLE[2][15];

// Sample-rate code (0..2) of rate; sets *version (1 MPEG-1, 0 MPEG-2).
// Any other rate: message on stderr, -1, *version = 0.
[[nodiscard]] int sample_rate_index(long rate, int* version);

// The coded rate of a resolved stream (version_id and
// sampling_frequency_index in range: checked).
[[nodiscard]] CodedRate coded_rate(const EncoderConfig* config);

// First index of row `version` whose entry equals kbps (0 matches index 0);
// otherwise message on stderr and -1. rate is only used in the message.
[[nodiscard]] int find_bitrate_index(int kbps, int version, int rate);

// The legal sample rates and bitrates of both versions, as text.
void print_rate_tables(FILE* stream);

// All bits of the frame (header to padding, at its bitrate_index and
// padding_bit) and the main-data bits of one granule at the nominal rate.
void compute_frame_bits(const EncoderConfig* config, const FrameRecord* frame, int* frame_bits,
                        int* granule_mean_bits);

}  // namespace krel
