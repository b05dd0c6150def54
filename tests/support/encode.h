// Encoding test signals, through the engine directly (where record-only
// switches such as the CRC can be set) or through an IKrelEncoder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/krel.h"
#include "krelcom/krelcom.h"
#include "tests/support/signals.h"

namespace krel::test {

struct EncodeSetup {
    int input_channels = 2;
    int input_rate = 44100;
    int channel_mode = 1;
    int output_rate = 0;
    int bitrate = 0;
    int lowpass = 0;
    int lowpass_width = -1;
    int highpass = 0;
    int highpass_width = -1;
    int quality = 5;
    int vbr = 0;
    int vbr_info = 1;
    int vbr_quality = 4;
    int vbr_min = 0;
    int vbr_max = 0;
    int info_frame = 0;  // PARAM_INFO_FRAME
    // Record-only switches (not reachable through the object's parameters).
    int crc_protected = 0;
    std::string describe() const;
};

// Setups for tables of test streams: a base at a rate, then what differs.
// output_rate 0 = chosen by the encoder; bitrate 0 = the version's default.
EncodeSetup setup_at(int input_rate, int output_rate = 0, int bitrate = 0, int mode = 1,
                     int quality = 5);
EncodeSetup with_vbr(EncodeSetup s, int vbr_quality, int min = 0, int max = 0);
EncodeSetup with_crc(EncodeSetup s);
EncodeSetup with_mono_input(EncodeSetup s);
EncodeSetup without_info_frame(EncodeSetup s);
EncodeSetup with_filters(EncodeSetup s, int lowpass, int lowpass_width, int highpass,
                         int highpass_width);

struct Encoded {
    bool ok = false;
    std::string error;
    std::vector<unsigned char> bytes;
    EncoderConfig resolved{};    // after encoder_prepare (engine path)
    int32_t frames_encoded = 0;  // audio frames coded (engine path)
};

// Feeds the whole signal in one call (block 0) or in blocks of random sizes
// from 0 to block (seeded), with output buffers of exactly outsize bytes
// (0 = unlimited) — calls that answer -1 are repeated with more room.
struct FeedPlan {
    int block = 0;
    uint32_t seed = 1;
    int outsize = 0;
};

// The engine's configuration record for setup (defaults, then the setup's
// fields; quiet).
EncoderConfig engine_config(const EncodeSetup& setup);

// The setup as the object's parameters (the record-only switches are not).
std::vector<std::pair<uint32_t, int32_t>> object_parameters(const EncodeSetup& setup);

Encoded encode_with_engine(const EncodeSetup& setup, const StereoSignal& signal,
                           const FeedPlan& plan = {});
Encoded encode_with_object(IKrelEncoder* encoder, const EncodeSetup& setup,
                           const StereoSignal& signal, const FeedPlan& plan = {});

}  // namespace krel::test
