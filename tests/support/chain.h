// The chain most stream tests run: encode through the engine, check every
// frame with the stream checker against what the resolved configuration
// implies, decode with libmpg123.
#pragma once

#include <string>
#include <vector>

#include "engine/krel.h"
#include "tests/support/decoder.h"
#include "tests/support/encode.h"
#include "tests/support/stream_checker.h"

namespace krel::test {

// What a resolved configuration implies of its stream: version, rate, mode,
// protection, the bitrate (or the VBR bounds) and the reserved information
// frame at the head.
CheckOptions expected_stream(const EncoderConfig& resolved);

struct Chain {
    Encoded encoded;
    StreamCheck check;
    Decoded decoded;
    // Empty when the stream encoded, checked and decoded; else the first
    // link that failed and why.
    std::string failure() const;
};

// The stream checked with expected_stream(resolved) (or with the options
// given) and decoded.
Chain check_and_decode(Encoded encoded);
Chain check_and_decode(Encoded encoded, const CheckOptions& options);

// encode_with_engine, then check_and_decode.
Chain encode_check_decode(const EncodeSetup& setup, const StereoSignal& signal,
                          const FeedPlan& plan = {});

}  // namespace krel::test
