// The engine's entry: the configuration defaults, stream setup (resolution
// itself is engine/resolve), feeding PCM and the flush, and what a client
// may know of a stream (its facts, its information frame). Implemented by
// engine/encoder.cpp over the input stage, the resampler (engine/resample)
// and the frame driver (engine/frame_driver). Every entry point takes the stream's context
// (engine/stream_context.h), which holds the stream's description once
// encoder_prepare has resolved it; the records are in engine/records.h, the
// statuses in engine/engine_status.h.
#pragma once

#include <cstdint>

#include "engine/engine_status.h"
#include "engine/records.h"
#include "engine/resample.h"

namespace krel {

// ---- Frame buffer geometry ---------------------------------------------------

// A decoder's output holds input sample i at output sample
// ENCODER_DELAY + DECODER_DELAY + i (at the output rate, at every rate and
// mode); the flush encodes frames until that covers the last input sample.
constexpr int ENCODER_DELAY = 800;  // the coded signal's lag behind the input
constexpr int DECODER_DELAY = 529;  // a standard decoder's synthesis delay

// A stream's context: opaque outside the engine (engine/stream_context.h).
struct StreamContext;

// A fresh context on the heap, or null (after "Unable to allocate context"
// on stderr) when memory cannot be had.
[[nodiscard]] StreamContext* stream_context_create();

// Frees what the stream holds and the context itself. Null is harmless.
void stream_context_destroy(StreamContext* ctx);

// Owner: the caller's thread (the input stage and the stream's course). The
// frame buffer the input stage fills and the frame driver codes from; what a
// frame's analysis reads of it is copied into the analysis ring when the
// stream has workers. encoder_prepare sets it up from a fresh record.
struct InputStage {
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

    int16_t sample_buffer[2][MFSIZE]{};
    int32_t mf_size = 0;
    int64_t input_samples = 0;  // per channel, taken from the client (not the flush's silence)
    ResampleState resampler;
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

// Bytes of the information frame the stream reserved at its head (0: it
// carries none).
int32_t encoder_info_frame_size(const StreamContext* ctx);

// The track gain in dB for the information frame's radio gain field; it
// takes effect when the frame is built at the end of the stream.
void encoder_set_track_gain(StreamContext* ctx, double gain_db);

// The completed information frame of the finished stream, written to frame
// (encoder_info_frame_size bytes); first_header is the first 4 bytes of the
// first audio frame and stream_bytes the whole stream's length. 0, or -1
// when the accounting lost an entry or nothing was recorded (as
// vbr_frame_build).
[[nodiscard]] int encoder_build_info_frame(const StreamContext* ctx, unsigned char* frame,
                                           const unsigned char first_header[4],
                                           int64_t stream_bytes, int quality, int mpeg2,
                                           const char* version_text);

}  // namespace krel
