/*
 * Turns a table-style description of an encode into real encoder calls and gathers the resulting
 * bytes with an ok flag or an error text. A setup becomes either an engine configuration record or
 * a list of object parameters. Both paths then share the same feeding code: the signal is cut into
 * blocks, each block goes through a delivery step that provides the output buffer, and a finishing
 * call goes through that same step. The paths differ only in the callables they pass in, which
 * report a byte count or a negative number. Setup must succeed before feeding, and finishing comes
 * last.
 */
#include "tests/support/encode.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "tests/support/context.h"

namespace krel::test {

// Optional settings appear only when they are switched on, so a default setup reads "in 2ch 44100
// Hz, mode 1, out 0 Hz, 0 kbit/s, q5". Filter widths and the two information frame switches are
// not printed, so setups that differ only there give the same text.
std::string EncodeSetup::describe() const {
    std::ostringstream s;
    s << "in " << input_channels << "ch " << input_rate << " Hz, mode " << channel_mode << ", out "
      << output_rate << " Hz, " << bitrate << " kbit/s, q" << quality;
    if (vbr) s << ", VBR q" << vbr_quality << " [" << vbr_min << ", " << vbr_max << "]";
    if (crc_protected) s << ", CRC";
    if (threads != 1) s << ", threads " << threads;
    if (lowpass) s << ", lowpass " << lowpass;
    if (highpass) s << ", highpass " << highpass;
    return s.str();
}

EncodeSetup setup_at(int input_rate, int output_rate, int bitrate, int mode, int quality) {
    return EncodeSetup()
        .with_input_rate(input_rate)
        .with_output_rate(output_rate)
        .with_bitrate(bitrate)
        .with_mode(mode)
        .with_quality(quality);
}
EncodeSetup with_vbr(EncodeSetup s, int vbr_quality, int min, int max) {
    return s.with_vbr(vbr_quality, min, max);
}
EncodeSetup with_threads(EncodeSetup s, int threads) { return s.with_threads(threads); }
EncodeSetup with_crc(EncodeSetup s) { return s.with_crc(); }
EncodeSetup with_mono_input(EncodeSetup s) { return s.with_mono_input(); }
EncodeSetup without_info_frame(EncodeSetup s) { return s.without_info_frame(); }
// Both edges are written, so a filter that is not wanted has to be passed as 0: (s, 8000, -1, 0,
// -1) sets a lowpass alone.
EncodeSetup with_filters(EncodeSetup s, int lowpass, int lowpass_width, int highpass,
                         int highpass_width) {
    return s.with_lowpass(lowpass, lowpass_width).with_highpass(highpass, highpass_width);
}

namespace {

// Block sizes of a plan covering n samples.
std::vector<int> blocks_of(const FeedPlan& plan, size_t n) {
    std::vector<int> sizes;
    // One block even when n is 0, so an empty signal still makes one feeding call here. With
    // random blocks the loop below does not run for n = 0 and nothing is fed.
    if (plan.block <= 0) {
        sizes.push_back(static_cast<int>(n));
        return sizes;
    }
    // The standard fixes the sequence of mt19937, and a plain modulo keeps the sizes equal under
    // every standard library, so a seed reproduces its cuts.
    std::mt19937 rng(plan.seed);
    size_t done = 0;
    while (done < n) {
        // Draws 0 to block inclusive. A 0 is kept as an empty feeding call and does not advance
        // done.
        int b = static_cast<int>(rng() % static_cast<uint32_t>(plan.block + 1));
        // Cuts the last block so the sizes add up to n: for n = 1000, draws of 400, 350 and 400
        // become 400, 350 and 250.
        b = static_cast<int>(std::min<size_t>(static_cast<size_t>(b), n - done));
        sizes.push_back(b);
        done += static_cast<size_t>(b);
    }
    return sizes;
}

// Runs one feeding or finishing call of `samples` input samples with the
// plan's room, retrying with more room when the engine answers -1; appends
// the bytes. Room 0 promises the engine room for all it writes: the buffer
// then holds 1 MiB (the bit stream buffer and a flush) and 16 bytes per
// input sample, more than any rate and resampling ratio makes of it.
template <typename Call>
bool deliver(const FeedPlan& plan, size_t samples, std::vector<unsigned char>* out,
             std::string* error, Call call) {
    const int room = plan.outsize > 0 ? plan.outsize : 0;
    const size_t promised = (size_t{1} << 20) + 16 * samples;
    std::vector<unsigned char> buffer(room > 0 ? static_cast<size_t>(room) : promised);
    // With no outsize the callee is told room 0 although the buffer has the promised size.
    int n = call(buffer.data(), room);
    // Only -1 with a limited room is tried again, once, with the same input. For 1000 samples the
    // second buffer holds 1048576 + 16000 = 1064576 bytes.
    if (n == -1 && room > 0) {
        buffer.assign(promised, 0);
        n = call(buffer.data(), static_cast<int>(buffer.size()));
    }
    if (n < 0) {
        *error = "output did not fit even with " + std::to_string(promised) + " bytes of room";
        return false;
    }
    // The buffer is usually larger than the output, so only the first n bytes are kept.
    out->insert(out->end(), buffer.begin(), buffer.begin() + n);
    return true;
}

// Feeds a copy of the signal in the plan's blocks through feed(left, right,
// count, out, room), collecting the bytes; false (with the error) when a
// call could not deliver.
template <typename Feed>
bool feed_blocks(const FeedPlan& plan, const StereoSignal& signal, Encoded* e, Feed feed) {
    // The calls take non-const pointers, so they get copies and the caller's signal stays
    // unchanged for further encodes. Block sizes come from the left channel, so right must be at
    // least as long.
    std::vector<int16_t> left = signal.left, right = signal.right;
    // An empty signal is fed as a count of 0 with valid arrays.
    left.reserve(1);
    right.reserve(1);
    size_t at = 0;
    for (int b : blocks_of(plan, left.size())) {
        int16_t* l = left.data() + at;
        int16_t* r = right.data() + at;
        if (!deliver(plan, static_cast<size_t>(b), &e->bytes, &e->error,
                     [&](unsigned char* out, int room) { return feed(l, r, b, out, room); })) {
            return false;
        }
        at += static_cast<size_t>(b);
    }
    return true;
}

}  // namespace

EncoderConfig engine_config(const EncodeSetup& setup) {
    EncoderConfig config{};
    // Has to come before the assignments, which would otherwise be overwritten by the defaults.
    encoder_set_defaults(&config);
    config.input_channels = setup.input_channels;
    config.input_rate_hz = setup.input_rate;
    config.channel_mode = setup.channel_mode;
    config.output_rate_hz = setup.output_rate;
    config.bitrate_kbps = setup.bitrate;
    config.lowpass_hz = setup.lowpass;
    config.lowpass_width_hz = setup.lowpass_width;
    config.highpass_hz = setup.highpass;
    config.highpass_width_hz = setup.highpass_width;
    config.quality_level = setup.quality;
    config.vbr_enabled = setup.vbr;
    config.write_vbr_info = setup.vbr_info;
    config.write_info_frame = setup.info_frame;
    config.vbr_quality = setup.vbr_quality;
    config.vbr_min_kbps = setup.vbr_min;
    config.vbr_max_kbps = setup.vbr_max;
    config.crc_protected = setup.crc_protected;
    config.threads = setup.threads;
    return config;
}

Encoded encode_with_engine(const EncodeSetup& setup, const StereoSignal& signal,
                           const FeedPlan& plan) {
    Encoded e;
    EncoderConfig config = engine_config(setup);
    const ContextPtr context = make_context();
    StreamContext* ctx = context.get();
    // The null test comes first so that encoder_prepare never receives a null context.
    if (ctx == nullptr || encoder_prepare(ctx, &config) != Status::ok) {
        e.error = "encoder_prepare failed";
        return e;
    }
    // Copies the record by value, so it stays valid after the context is destroyed on return.
    e.resolved = *encoder_stream_description(ctx);
    if (!feed_blocks(plan, signal, &e,
                     [&](int16_t* l, int16_t* r, int n, unsigned char* out, int room) {
                         return feed_pcm(ctx, l, r, n, out, room);
                     })) {
        encoder_release_stream(ctx);
        return e;
    }
    // No input samples go with the flush, so its promised buffer is exactly 1 MiB.
    if (!deliver(plan, 0, &e.bytes, &e.error,
                 [&](unsigned char* out, int room) { return flush_bytes(ctx, out, room); })) {
        encoder_release_stream(ctx);
        return e;
    }
    // Read after the flush so that frames coded by it are included, and while the context still
    // exists.
    e.frames_encoded = static_cast<int32_t>(encoder_frames_coded(ctx));
    e.ok = true;
    return e;
}

std::vector<std::pair<uint32_t, int32_t>> object_parameters(const EncodeSetup& setup) {
    return {
        {PARAM_INPUT_CHANNELS, setup.input_channels},
        {PARAM_INPUT_RATE, setup.input_rate},
        {PARAM_CHANNEL_MODE, setup.channel_mode},
        {PARAM_OUTPUT_RATE, setup.output_rate},
        {PARAM_BITRATE, setup.bitrate},
        {PARAM_LOWPASS_FREQ, setup.lowpass},
        {PARAM_LOWPASS_WIDTH, setup.lowpass_width},
        {PARAM_HIGHPASS_FREQ, setup.highpass},
        {PARAM_HIGHPASS_WIDTH, setup.highpass_width},
        {PARAM_QUALITY, setup.quality},
        {PARAM_VBR, setup.vbr},
        {PARAM_VBR_INFO_FRAME, setup.vbr_info},
        {PARAM_VBR_QUALITY, setup.vbr_quality},
        {PARAM_VBR_MIN_BITRATE, setup.vbr_min},
        {PARAM_VBR_MAX_BITRATE, setup.vbr_max},
        {PARAM_INFO_FRAME, setup.info_frame},
        {PARAM_THREADS, setup.threads},
        {PARAM_CRC, setup.crc_protected},
    };
}

// The encoder stays the caller's and is not released here. The resolved configuration and frame
// count keep their initial values on this path.
Encoded encode_with_object(IKrelEncoder* encoder, const EncodeSetup& setup,
                           const StereoSignal& signal, const FeedPlan& plan) {
    Encoded e;
    const std::vector<std::pair<uint32_t, int32_t>> params = object_parameters(setup);
    for (const auto& p : params) {
        // Stops at the first refused parameter, leaving those before it set on the encoder.
        if (encoder->SetParameter(p.first, p.second) != S_OK) {
            e.error = "SetParameter failed";
            return e;
        }
    }
    if (encoder->Initialize() != S_OK) {
        e.error = "Initialize failed";
        return e;
    }
    if (!feed_blocks(plan, signal, &e,
                     [&](int16_t* l, int16_t* r, int n, unsigned char* out, int room) {
                         int32_t count = 0;
                         if (encoder->EncodeBuffer(l, r, n, out, room, &count) != S_OK) return -2;
                         return static_cast<int>(count);
                     })) {
        return e;
    }
    if (!deliver(plan, 0, &e.bytes, &e.error, [&](unsigned char* out, int room) {
            int32_t count = 0;
            const HRESULT hr = encoder->EncodeFinish(out, room, &count);
            // A full buffer maps to -1, the one answer that deliver repeats with more room; other
            // failures give -2 and end the encode at once.
            if (hr == KREL_E_INSUFFICIENT_BUFFER) return -1;
            if (hr != S_OK) return -2;
            return static_cast<int>(count);
        })) {
        return e;
    }
    e.ok = true;
    return e;
}

}  // namespace krel::test
