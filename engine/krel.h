// The control unit, the engine's entry: the configuration defaults, stream
// setup (resolution itself is engine/resolve), PCM input buffering, the frame
// driver and the flush. Every entry point takes the stream's context
// (engine/stream_context.h); the configuration record is in engine/records.h.
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace krel {

// ---- Frame buffer geometry ---------------------------------------------------

constexpr int INITIAL_PENDING = 1088;  // samples owed to the output when a stream starts
// A decoder's output holds input sample i at output sample
// ENCODER_DELAY + DECODER_DELAY + i (at the output rate, at every rate and
// mode); the flush encodes frames until that covers the last input sample.
constexpr int ENCODER_DELAY = 800;  // the coded signal's lag behind the input
constexpr int DECODER_DELAY = 529;  // a standard decoder's synthesis delay

// Room argument of encode_one_frame: no limit on the caller's buffer.
constexpr int ROOM_UNLIMITED = -1;

struct BitStream;
struct SideInfo;
struct StreamContext;

// The control unit's state of one stream: the stream's course, the input
// stage and the frame driver. A fresh record starts a stream.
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
    int32_t flush_passes = 0;            // silence passes of the flush so far
    int32_t flush_pass_limit = 0;        // passes the frames still owed can need at most
    int32_t flush_target_frames = 0;     // frames the whole stream has once flushed
    bool prepare_out_of_memory = false;  // the last encoder_prepare could not have its buffer
    int16_t silence[2 * 1152]{};         // the flush's input; stays zero (its down-mix is zero)

    // Input stage.
    int16_t sample_buffer[2][MFSIZE]{};
    int32_t mf_size = 0;
    int32_t pending_samples = 0;
    int64_t input_samples = 0;  // per channel, taken from the client (not the flush's silence)
    bool buffer_armed[2]{};     // encoder_feed_pcm, encoder_feed_interleaved
    double resample_position[2]{};
    int16_t resample_history[2][5]{};
    bool resampler_armed[2]{};

    // Frame driver.
    uint32_t slot_bits = 0;
    double slot_fraction = 0.0;
    double slot_lag = 0.0;
    // Bits of all frames formatted so far. Kept in 64 bits for the information
    // frame of very long streams; the frame differences work modulo 2^32.
    uint64_t stream_bits = 0;
    int32_t last_frame_bits = 0;
    double mid_side_ratio[2]{};
    double side_energy_ratio[2]{};

    int64_t frames_coded = 0;     // audio frames (frames_done ends the flush one lower)
    int64_t bytes_delivered = 0;  // bytes of the stream given to the client so far
};

// Writes the defaults into every field that has one. The caller zeroes the
// record first. Returns config.
EncoderConfig* encoder_set_defaults(EncoderConfig* config);

// Resolves the client's parameters into a complete stream description
// (resolve_configuration) and sets up the stream in ctx: whatever ctx held
// is released and its records start fresh (its ID3 tag is kept), then the
// bit stream buffer and the VBR information frame. Prints the failure's
// message and returns its status instead of ending the process: 0 ok; 1
// illegal output rate, bitrate or VBR bound, or no memory for the buffer;
// -99 quality level 0. On failure nothing stays allocated and config is as
// the client set it.
[[nodiscard]] int encoder_prepare(StreamContext* ctx, EncoderConfig* config);

// 1 when the last encoder_prepare of ctx failed because memory could not be
// had (its status is then 1, as for illegal values).
[[nodiscard]] int encoder_prepare_out_of_memory(const StreamContext* ctx);

// Feeds nsamples samples per channel (right is read only for two coded
// channels; both arrays may be rewritten by the down-mix). Returns the bytes
// written to out (outsize 0 = no limit), or -1: the call could not take all
// its samples because the client's buffers left too many bytes untaken (the
// bytes held from an earlier call do not fit in outsize, or this call would
// hold more than the bit stream buffer may). A call answered -1 has written
// nothing to out. Repeating the same call (same arrays, same count) with
// more room goes on exactly where it stopped, so no sample and no byte is
// lost; any other call starts afresh. Bytes of a frame that do not fit the
// room left are held and lead the output of the next call.
// -1 also, with nothing consumed: no open stream, encoder_flush has been
// called (the stream takes no more input), or a negative nsamples or outsize.
[[nodiscard]] int encoder_feed_pcm(StreamContext* ctx, EncoderConfig* config, int16_t* left,
                                   int16_t* right, int nsamples, unsigned char* out, int outsize);

// The same for nsamples interleaved left/right pairs (one sample per frame
// for single-channel input). -1 also when temporary arrays cannot be had.
[[nodiscard]] int encoder_feed_interleaved(StreamContext* ctx, EncoderConfig* config,
                                           int16_t* samples, int nsamples, unsigned char* out,
                                           int outsize);

// One frame's worth (framesize samples per channel) of zeros through the
// input stage; pending_samples is left as it was. zeros: 2 x 1152 zeros.
[[nodiscard]] int feed_silence_frame(StreamContext* ctx, EncoderConfig* config, int16_t* zeros,
                                     unsigned char* out, int outsize);

// Sample-rate conversion of one channel by rate_ratio into dest (at most
// dest_max samples), carrying the channel's position and history in
// *driver; sets *consumed; returns the samples produced.
int resample_channel(DriverState* driver, const EncoderConfig* config, int16_t* dest, int dest_max,
                     const int16_t* src, int src_count, int* consumed, int channel);

// Copies min(dest_max, src_count) samples; returns the count.
int copy_channel(const EncoderConfig* config, int16_t* dest, int dest_max, const int16_t* src,
                 int src_count);

// Encodes one frame from the front of the frame buffer and drains the
// complete bytes into out. room: bytes left in the caller's buffer, or
// ROOM_UNLIMITED. Returns the bytes copied, or -1 when they did not fit
// (they stay in the bit stream buffer, the frame counts as done).
[[nodiscard]] int encode_one_frame(StreamContext* ctx, EncoderConfig* config,
                                   const int16_t* channel0, const int16_t* channel1, int mf_size,
                                   unsigned char* out, int room);

// Padding decision of the current frame (frames_done 0 arms the average).
void decide_frame_padding(DriverState* driver, EncoderConfig* config);

// 2 (mid/side) or 0 for the current frame, from the block types of l3_side,
// the granules' mid/side ratios and the neighbours' ratios.
int decide_mode_extension(const EncoderConfig* config, const SideInfo* l3_side,
                          const double mid_side_ratio[2], double mid_side_ratio_prev,
                          double mid_side_ratio_next);

// Ends the stream: encodes frames of silence until a decoder's output
// (ENCODER_DELAY + DECODER_DELAY behind the input) holds the last input
// sample, resampler contents included, and not a frame more (a stream given
// no samples keeps one silent frame); completes the open frames, copies
// every remaining byte to out and releases the bit stream buffer. Returns
// the total bytes, or -1 when they do not fit in outsize (0 = no limit);
// then nothing is written, every byte is kept and a later call with room
// returns them (and only then is the buffer released). -1 also when no
// stream is open or outsize is negative.
[[nodiscard]] int encoder_flush(StreamContext* ctx, EncoderConfig* config, unsigned char* out,
                                int outsize);

// An open stream is abandoned: frees what its context holds (the bit stream
// buffer, part buffers, the frame assembly's links, the VBR table); the
// context takes no more input. Harmless when no stream is open.
void encoder_release_stream(StreamContext* ctx, EncoderConfig* config);

// 1 between a successful encoder_prepare and the end of its stream (the
// flush delivered everything, or encoder_release_stream).
int encoder_stream_open(const StreamContext* ctx);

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
StreamFacts encoder_stream_facts(const StreamContext* ctx, const EncoderConfig* config);

}  // namespace krel
