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
    int threads = 1;     // of the stream (PARAM_THREADS)
    // CRC protection (PARAM_CRC).
    int crc_protected = 0;
    std::string describe() const;

    // Setups for tables of test streams, each setting named: the defaults
    // above, then what differs, e.g.
    //   EncodeSetup().with_input_rate(22050).with_bitrate(32).with_mode(MONO)
    // Each returns a changed copy.
    EncodeSetup with_input_rate(int hz) const { return changed(&EncodeSetup::input_rate, hz); }
    EncodeSetup with_mono_input() const { return changed(&EncodeSetup::input_channels, 1); }
    // 0 = chosen by the encoder.
    EncodeSetup with_output_rate(int hz) const { return changed(&EncodeSetup::output_rate, hz); }
    // 0 = the version's default.
    EncodeSetup with_bitrate(int kbps) const { return changed(&EncodeSetup::bitrate, kbps); }
    EncodeSetup with_mode(int mode) const { return changed(&EncodeSetup::channel_mode, mode); }
    EncodeSetup with_quality(int q) const { return changed(&EncodeSetup::quality, q); }
    // VBR at vbr_quality, within [min, max] kbit/s (0 = the table's end).
    EncodeSetup with_vbr(int q, int min = 0, int max = 0) const {
        EncodeSetup s = *this;
        s.vbr = 1;
        s.vbr_quality = q;
        s.vbr_min = min;
        s.vbr_max = max;
        return s;
    }
    EncodeSetup with_threads(int n) const { return changed(&EncodeSetup::threads, n); }
    EncodeSetup with_crc() const { return changed(&EncodeSetup::crc_protected, 1); }
    // A VBR stream without its information frame (PARAM_VBR_INFO_FRAME 0).
    EncodeSetup without_info_frame() const { return changed(&EncodeSetup::vbr_info, 0); }
    // A CBR stream that reserves the information frame too (PARAM_INFO_FRAME 1).
    EncodeSetup with_cbr_info_frame() const { return changed(&EncodeSetup::info_frame, 1); }
    // Filter edges in Hz and widths (-1 = the encoder's own), 0 = no filter.
    EncodeSetup with_lowpass(int hz, int width = -1) const {
        return changed(&EncodeSetup::lowpass, hz).changed(&EncodeSetup::lowpass_width, width);
    }
    EncodeSetup with_highpass(int hz, int width = -1) const {
        return changed(&EncodeSetup::highpass, hz).changed(&EncodeSetup::highpass_width, width);
    }

  private:
    EncodeSetup changed(int EncodeSetup::*field, int value) const {
        EncodeSetup s = *this;
        s.*field = value;
        return s;
    }
};

// The channel modes (PARAM_CHANNEL_MODE), for with_mode.
enum : int { STEREO = 0, JOINT_STEREO = 1, DUAL_CHANNEL = 2, MONO = 3 };

// The positional forms of before, kept as thin wrappers over the setters
// for tables not yet written with them; new tables use the setters.
EncodeSetup setup_at(int input_rate, int output_rate = 0, int bitrate = 0, int mode = 1,
                     int quality = 5);
EncodeSetup with_vbr(EncodeSetup s, int vbr_quality, int min = 0, int max = 0);
EncodeSetup with_crc(EncodeSetup s);
EncodeSetup with_threads(EncodeSetup s, int threads);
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
