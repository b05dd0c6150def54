// The control unit, the engine's entry: the configuration defaults, stream
// setup (resolution itself is engine/resolve), PCM input buffering, the frame
// driver and the flush. Every entry point takes the stream's context
// (engine/stream_context.h), which holds the stream's description once
// encoder_prepare has resolved it; the records are in engine/records.h, the
// statuses in engine/engine_status.h.
#pragma once

#include <cstdint>

#include "engine/engine_status.h"
#include "engine/records.h"

namespace krel {

// ---- Frame buffer geometry ---------------------------------------------------

// A decoder's output holds input sample i at output sample
// ENCODER_DELAY + DECODER_DELAY + i (at the output rate, at every rate and
// mode); the flush encodes frames until that covers the last input sample.
constexpr int ENCODER_DELAY = 800;  // the coded signal's lag behind the input
constexpr int DECODER_DELAY = 529;  // a standard decoder's synthesis delay

struct StreamContext;

// The control unit's state of one stream: the stream's course, the input
// stage and the frame driver. encoder_prepare sets it up from a fresh record.
struct DriverState {
    bool stream_open = false;
    bool bytes_held = false;         // a drain did not fit: the bytes pending lead the next output
    bool flush_started = false;      // the stream takes no more input
    bool frames_flushed = false;     // the flush completed every frame; only bytes remain
    int32_t frame_output_limit = 0;  // most bytes one frame (or the final completion) adds
    int32_t frame_bytes_max = 0;     // longest frame of the stream, padding included

    // A feeding call stopped part-way (the client left too many bytes untaken):
    // the same call repeated with more room goes on after the samples taken.
    // A call is known by the caller's arrays and count; interleaved input
    // that is resampled goes through copies, so it is known by the pairs.
    struct Resume {
        bool active = false;
        const int16_t* src0 = nullptr;
        const int16_t* src1 = nullptr;
        int stride = 0;  // 1 planar, 2 pairs, 3 pairs fed through planar copies
        int nsamples = 0;
        int consumed = 0;  // samples per channel already in the frame buffer
    } resume;
    int32_t flush_passes = 0;         // silence passes of the flush so far
    int32_t flush_pass_limit = 0;     // passes the frames still owed can need at most
    int64_t flush_target_frames = 0;  // frames the whole stream has once flushed
    int16_t silence[2 * 1152]{};      // the flush's input; stays zero (its down-mix is zero)

    // Input stage.
    int16_t sample_buffer[2][MFSIZE]{};
    int32_t mf_size = 0;
    int64_t input_samples = 0;  // per channel, taken from the client (not the flush's silence)
    double resample_position[2]{};
    int16_t resample_history[2][5]{};

    // Frame driver.
    double slot_fraction = 0.0;
    double slot_lag = 0.0;
    // Bits of all frames formatted so far. Kept in 64 bits for the information
    // frame of very long streams; the frame differences work modulo 2^32.
    uint64_t stream_bits = 0;
    int32_t last_frame_bits = 0;
    double mid_side_ratio[2]{};
    double side_energy_ratio[2]{};

    int64_t frames_coded = 0;     // audio frames so far; the next frame's number
    int64_t bytes_delivered = 0;  // bytes of the stream given to the client so far
};

// Writes the defaults into every field that has one. The caller zeroes the
// record first. Returns config.
EncoderConfig* encoder_set_defaults(EncoderConfig* config);

// Resolves the client's settings into the stream's description
// (resolve_configuration), kept in ctx and read-only from then on, and sets
// the stream up in ctx: whatever ctx held is released and its records start
// fresh (its ID3 tag is kept), then every stage's setup, the bit stream
// buffer and the VBR information frame. Prints the failure's message and
// answers its status: illegal_value, quality_zero, out_of_memory, or
// invariant_broken (a broken built-in table). On failure nothing stays
// allocated, and the description holds what resolution had reached.
Status encoder_prepare(StreamContext* ctx, const EncoderConfig* settings);

// The description of the stream encoder_prepare resolved last (what the
// client set, as resolution corrected it, and what it derived).
const EncoderConfig* encoder_stream_description(const StreamContext* ctx);

// Feeds nsamples samples per channel (right is read only for two coded
// channels; both arrays may be rewritten by the down-mix). *written = the
// bytes written to out (outsize 0 = no limit); 0 unless the status is ok.
// output_full: the call could not take all its samples because the client's
// buffers left too many bytes untaken (the bytes held from an earlier call do
// not fit in outsize, or this call would hold more than the bit stream buffer
// may). Repeating the same call (same arrays, same count) with more room goes
// on exactly where it stopped, so no sample and no byte is lost; any other
// call starts afresh. Bytes of a frame that do not fit the room left are held
// and lead the output of the next call.
// With nothing consumed: no_stream, stream_ending (encoder_flush has been
// called), bad_argument (a negative nsamples or outsize). out_of_memory and
// invariant_broken abandon the stream (as encoder_release_stream).
Status encoder_feed_pcm(StreamContext* ctx, int16_t* left, int16_t* right, int nsamples,
                        unsigned char* out, int outsize, int* written);

// The same for nsamples interleaved left/right pairs (one sample per frame
// for single-channel input). out_of_memory also when its temporary arrays
// cannot be had; the stream then goes on (nothing was consumed).
Status encoder_feed_interleaved(StreamContext* ctx, int16_t* samples, int nsamples,
                                unsigned char* out, int outsize, int* written);

// Ends the stream: encodes frames of silence until a decoder's output
// (ENCODER_DELAY + DECODER_DELAY behind the input) holds the last input
// sample, resampler contents included, and not a frame more (a stream given
// no samples keeps one silent frame); completes the open frames, copies
// every remaining byte to out and releases the bit stream buffer. *written =
// the total bytes. output_full when they do not fit in outsize (0 = no
// limit): then nothing is written, every byte is kept and a later call with
// room returns them (and only then is the buffer released). no_stream,
// bad_argument, out_of_memory and invariant_broken as for feeding.
Status encoder_flush(StreamContext* ctx, unsigned char* out, int outsize, int* written);

// An open stream is abandoned: frees what its context holds (the bit stream
// buffer, part buffers, the frame assembly's links, the VBR table); the
// context takes no more input. Harmless when no stream is open.
void encoder_release_stream(StreamContext* ctx);

// 1 between a successful encoder_prepare and the end of its stream (the
// flush delivered everything, encoder_release_stream, or a failure that
// abandoned it).
int encoder_stream_open(const StreamContext* ctx);

// Audio frames coded so far (an information frame not counted).
int64_t encoder_frames_coded(const StreamContext* ctx);

// Samples per channel taken from the client so far (the flush's silence not counted).
int64_t encoder_samples_taken(const StreamContext* ctx);

// A stream's sample accounting, final once encoder_flush has delivered its
// last bytes: the audio frames coded (an information frame not counted), the
// input's length at the output rate (samples per channel), the encoder delay
// (ENCODER_DELAY), the end padding, frames x framesize - delay - length,
// and the bytes delivered.
struct StreamFacts {
    int64_t frames;
    int64_t length;
    int32_t delay;
    int64_t padding;
    int64_t bytes;
};
StreamFacts encoder_stream_facts(const StreamContext* ctx);

}  // namespace krel
