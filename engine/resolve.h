// Configuration resolution: from the client's parameters to the complete
// description of a stream (rates, version, frame geometry, bitrate codes,
// channel mode, resampling ratio, VBR bounds, filters, quality switches).
// It touches nothing but the record it fills; setting the stream up is the
// driver's (encoder_prepare).
#pragma once

#include "engine/records.h"

namespace krel {

// The lowest input rate: below it a stream holds no audio worth coding (less
// than 500 Hz of bandwidth) and resampling blows each input second up into
// at least 16 times as many output samples; a header stating 1 Hz would make
// hours of output from seconds of data.
constexpr int MIN_INPUT_RATE_HZ = 1000;

enum class ResolveResult {
    resolved,       // *resolved describes the stream
    illegal_value,  // an illegal rate, bitrate, mode or VBR bound; its message is printed
    quality_zero,   // quality level 0, refused once its switches are set (*resolved holds them)
};

// Copies *client into *resolved and resolves it there. Messages of refused
// values go to stderr, as do the listing of legal rates and the warning of a
// highpass filter too low to place.
[[nodiscard]] ResolveResult resolve_configuration(const EncoderConfig* client,
                                                  EncoderConfig* resolved);

}  // namespace krel
