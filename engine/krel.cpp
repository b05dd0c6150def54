// The control unit: configuration defaults, stream setup, the input stage
// (down-mix, resampling, frame buffer), the frame driver and the flush.
#include "engine/krel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "engine/assert.h"
#include "engine/bitstream.h"
#include "engine/filterbank.h"
#include "engine/frame_encoder.h"
#include "engine/frame_tables.h"
#include "engine/memory.h"
#include "engine/psymodel.h"
#include "engine/quantize.h"
#include "engine/quantize_pvt.h"
#include "engine/resolve.h"
#include "engine/status.h"
#include "engine/stream_context.h"
#include "engine/testing.h"
#include "engine/vbrtag.h"
#include "krelcom/krelparams.h"

namespace krel {

namespace {

// Resume.stride of interleaved input fed through planar copies.
constexpr int RESUME_COPIED_PAIRS = 3;

// Where the bytes of a delivery may go: into the caller's buffer (bytes
// left, 0 = full), without limit, or nowhere: every byte is held in the bit
// stream buffer.
struct Room {
    enum class Kind { limited, unlimited, hold };
    Kind kind;
    int bytes;  // limited: bytes left in the caller's buffer
};
constexpr Room UNLIMITED_ROOM{Room::Kind::unlimited, 0};
constexpr Room HOLD_ROOM{Room::Kind::hold, 0};
// The room of a client's buffer of outsize bytes (0 = no limit).
constexpr Room room_of_buffer(int outsize) {
    return outsize == 0 ? UNLIMITED_ROOM : Room{Room::Kind::limited, outsize};
}

// Feeding keeps at most half of the bit stream buffer for bytes a client
// could not take, so that the flush always finds room for its last frames.
constexpr int FEED_HOLD_BYTES = BITSTREAM_BUFFER_SIZE / 2;

// Bytes the frame assembly may still write for frames already begun (their
// main-data space behind the back-pointer and queued side information),
// above the decoder's 960-byte window that bounds it.
constexpr int ASSEMBLY_BACKLOG_BYTES = 1024;

// Most bytes a feeding call of nsamples can add to the bit stream: the frames
// it can complete at their longest, plus the assembly's backlog.
int64_t call_output_bound(const StreamContext* ctx, const EncoderConfig* c, int nsamples) {
    const double produced = c->rate_ratio == 1.0f
                                ? nsamples
                                : std::ceil(nsamples / static_cast<double>(c->rate_ratio)) + 2;
    const double frames =
        std::floor((ctx->driver.mf_size + produced - INITIAL_FILL) / c->framesize);
    return static_cast<int64_t>(frames > 0 ? frames : 0) * ctx->driver.frame_bytes_max +
           ASSEMBLY_BACKLOG_BYTES;
}

// What the caller was given: the bytes delivered, or nothing because they did
// not fit, or because a feeding call stopped part-way (kept: every byte stays
// in the bit stream). The engine's operations answer -1 for the latter.
struct Delivery {
    int bytes;
    bool kept;
};
constexpr Delivery NOTHING_DELIVERED{0, true};
constexpr Delivery delivered(int bytes) { return {bytes, false}; }
// The status and bytes of a delivery, as the entry points answer.
Status answer(Delivery d, int* written) {
    *written = d.kept ? 0 : d.bytes;
    return d.kept ? Status::output_full : Status::ok;
}

Delivery drain_into(StreamContext* ctx, unsigned char* out, Room room) {
    if (room.kind == Room::Kind::hold || (room.kind == Room::Kind::limited && room.bytes == 0)) {
        return bitstream_pending_bytes(&ctx->bs) > 0 ? NOTHING_DELIVERED : delivered(0);
    }
    const int n =
        bitstream_drain(out, room.kind == Room::Kind::unlimited ? 0 : room.bytes, &ctx->bs);
    if (n < 0) return NOTHING_DELIVERED;
    vbr_frame_note_delivered(&ctx->vbrtag, ctx->driver.bytes_delivered, out, n);
    ctx->driver.bytes_delivered += n;
    return delivered(n);
}

Room room_left(Room room_total, int written) {
    if (room_total.kind != Room::Kind::limited) return room_total;
    return Room{Room::Kind::limited, room_total.bytes - written};
}

// Where the bytes of a call's frames go, and what came of them: the frame
// writing (on the caller's thread or the writer's) drains each frame there.
struct CallOutput {
    unsigned char* out;
    Room room;
    int total;  // bytes delivered into out so far
    bool held;  // a drain did not fit: the bytes stay pending
};

int encode_frame(StreamContext* ctx, const int16_t* channel0, const int16_t* channel1, int mf_size,
                 unsigned char* out, Room room);
void submit_frame(StreamContext* ctx, int mf_needed);
void analyze_slot(void* context, FrameSlot* slot);
void write_slot(void* context, CodedFrame* f);
void code_oldest_frame(StreamContext* ctx, int mf_size, CallOutput* call);

// Whether a feeding call of nsamples can run its frames through the
// pipeline: only when the single-thread path could never stop it part-way,
// since that path decides to stop before each frame from the bytes the
// frame before left pending, which a pipelined call knows only later.
// Either every frame's bytes go out (no limit, or room for all the call can
// make), or all of them together stay below what may be held.
bool call_runs_pipelined(const StreamContext* ctx, int nsamples, Room room, int hold_limit) {
    if (!pipeline_running(&ctx->pipeline) || room.kind == Room::Kind::hold) return false;
    if (ctx->driver.frame_output_limit > hold_limit) return false;
    if (room.kind == Room::Kind::unlimited) return true;
    const int64_t bound =
        bitstream_pending_bytes(&ctx->bs) + call_output_bound(ctx, &ctx->description, nsamples);
    return bound <= room.bytes || bound + ctx->driver.frame_output_limit <= hold_limit;
}

// The input stage shared by the planar and the interleaved entries. stride 1:
// src0/src1 are the two channels; stride 2: src0 holds pairs. hold_limit: the
// bit stream fill above which no further frame may be encoded while bytes
// are held.
Delivery feed_core(StreamContext* ctx, int16_t* src0, int16_t* src1, int stride, int nsamples,
                   unsigned char* out, Room room_total, int hold_limit) {
    const EncoderConfig* c = &ctx->description;
    KREL_CHECK(nsamples >= 0);
    KREL_CHECK(ctx->bs.buf != nullptr);
    int32_t& mf_size = ctx->driver.mf_size;
    const int mf_needed = BLKSIZE + c->framesize - FFTOFFSET;
    const bool silence = src0 == ctx->driver.silence;
    KREL_CHECK_TEXT(MFSIZE >= mf_needed, "MFSIZE>=mf_needed");

    // The repeat of a call that stopped part-way: its samples were already
    // down-mixed and the first `consumed` of them are in the frame buffer.
    const bool repeat = ctx->driver.resume.active && ctx->driver.resume.src0 == src0 &&
                        ctx->driver.resume.src1 == src1 && ctx->driver.resume.stride == stride &&
                        ctx->driver.resume.nsamples == nsamples;
    const int skip = repeat ? ctx->driver.resume.consumed : 0;

    // A call answered -1 must not have delivered anything: the client drops
    // that output and repeats the call. So a call whose output could outgrow
    // both the client's room and what may be held delivers nothing on the
    // way; its frames are held and go out together when it completes.
    Room room = room_total;
    if (room_total.kind == Room::Kind::limited) {
        const int64_t bound =
            bitstream_pending_bytes(&ctx->bs) + call_output_bound(ctx, c, nsamples - skip);
        if (bound > room_total.bytes && bound + ctx->driver.frame_output_limit > hold_limit)
            room = HOLD_ROOM;
    }

    const bool pipelined = call_runs_pipelined(ctx, nsamples - skip, room, hold_limit);

    // Bytes a client could not take last time come first; if they still do
    // not fit, nothing of this call is consumed, so repeating it is safe.
    int total = 0;
    if (ctx->driver.bytes_held && room.kind != Room::Kind::hold) {
        const Delivery held = drain_into(ctx, out, room);
        if (held.kept) return NOTHING_DELIVERED;
        ctx->driver.bytes_held = false;
        total = held.bytes;
    }

    int16_t* const first0 = src0;
    int16_t* const first1 = src1;
    const int requested = nsamples;
    if (repeat) {
        src0 += static_cast<ptrdiff_t>(skip) * stride;
        if (src1 != nullptr) src1 += skip;
        nsamples -= skip;
    }
    ctx->driver.resume = DriverState::Resume{};

    // A repeat's samples were down-mixed by the call that stopped.
    if (c->input_channels == 2 && c->coded_channels == 1 && !repeat) {
        for (int i = 0; i < nsamples; ++i) {
            if (stride == 1) {
                src0[i] = static_cast<int16_t>((src0[i] + src1[i]) / 2);
                src1[i] = 0;
            } else {
                src0[2 * i] = static_cast<int16_t>((src0[2 * i] + src0[2 * i + 1]) / 2);
                src0[2 * i + 1] = 0;
            }
        }
    }

    // A pipelined call's frames are coded in order as the worker finishes
    // their analysis, and all of them are written before the call returns.
    CallOutput call{out, room, total, false};
    auto code_oldest = [&] { code_oldest_frame(ctx, mf_needed, &call); };
    int16_t* src[2] = {src0, src1};
    // A failure stops the workers before this call's records go: the frames
    // being written point at `call`.
    struct StopWorkersOnFailure {
        PipelineState* pipeline;
        int uncaught = std::uncaught_exceptions();
        ~StopWorkersOnFailure() {
            if (std::uncaught_exceptions() > uncaught) pipeline_stop(pipeline);
        }
    } stop_on_failure{&ctx->pipeline};
    for (;;) {
        if (mf_size >= mf_needed && pipelined) {
            if (pipeline_full(&ctx->pipeline)) code_oldest();
            submit_frame(ctx, mf_needed);
            mf_size -= c->framesize;
            for (int ch = 0; ch < c->coded_channels; ++ch) {
                memmove(ctx->driver.sample_buffer[ch], ctx->driver.sample_buffer[ch] + c->framesize,
                        sizeof(int16_t) * static_cast<size_t>(mf_size));
            }
            if (silence && ctx->driver.frames_coded + pipeline_in_flight(&ctx->pipeline) >=
                               ctx->driver.flush_target_frames)
                nsamples = 0;
        } else if (mf_size >= mf_needed) {
            if (bitstream_pending_bytes(&ctx->bs) + ctx->driver.frame_output_limit > hold_limit) {
                // The client has left more bytes untaken than the buffer may
                // hold: stop consuming rather than overrun it, and remember how
                // far this call got so that its repeat with room goes on there.
                ctx->driver.resume.active = true;
                ctx->driver.resume.src0 = first0;
                ctx->driver.resume.src1 = first1;
                ctx->driver.resume.stride = stride;
                ctx->driver.resume.nsamples = requested;
                ctx->driver.resume.consumed = requested - nsamples;
                return NOTHING_DELIVERED;
            }
            const int n =
                encode_frame(ctx, ctx->driver.sample_buffer[0], ctx->driver.sample_buffer[1],
                             mf_size, out + total, room_left(room, total));
            if (n < 0) {
                ctx->driver.bytes_held = true;
            } else {
                total += n;
            }
            mf_size -= c->framesize;
            for (int ch = 0; ch < c->coded_channels; ++ch) {
                memmove(ctx->driver.sample_buffer[ch], ctx->driver.sample_buffer[ch] + c->framesize,
                        sizeof(int16_t) * static_cast<size_t>(mf_size));
            }
            // The flush's last frame: the rest of its silence is not needed.
            if (silence && ctx->driver.frames_coded >= ctx->driver.flush_target_frames)
                nsamples = 0;
        }
        if (nsamples == 0) break;

        int consumed = 0;
        int produced = 0;
        if (stride == 2) {
            const int n = nsamples < c->framesize ? nsamples : c->framesize;
            for (int i = 0; i < n; ++i) {
                ctx->driver.sample_buffer[0][mf_size + i] = src0[2 * i];
                ctx->driver.sample_buffer[1][mf_size + i] = src0[2 * i + 1];
            }
            src0 += 2 * n;
            consumed = produced = n;
        } else {
            for (int ch = 0; ch < c->coded_channels; ++ch) {
                int16_t* dest = ctx->driver.sample_buffer[ch] + mf_size;
                if (c->rate_ratio == 1.0f) {
                    produced = consumed = nsamples < c->framesize ? nsamples : c->framesize;
                    memcpy(dest, src[ch], sizeof(int16_t) * static_cast<size_t>(produced));
                } else {
                    produced = resample_channel(&ctx->driver, c, dest, c->framesize, src[ch],
                                                nsamples, &consumed, ch);
                }
                src[ch] += consumed;
            }
        }
        nsamples -= consumed;
        if (!silence) ctx->driver.input_samples += consumed;
        mf_size += produced;
        KREL_CHECK_TEXT(mf_size <= MFSIZE, "mf_size<=MFSIZE");
    }
    if (pipelined) {
        while (pipeline_in_flight(&ctx->pipeline) > 0) code_oldest();
        pipeline_finish_writes(&ctx->pipeline);
        total = call.total;
        if (call.held) ctx->driver.bytes_held = true;
    }
    KREL_CHECK_TEXT(nsamples == 0, "nsamples==0");
    if (room.kind == Room::Kind::hold && room_total.kind == Room::Kind::limited) {
        // Held for the whole call: deliver it now if it fits, else keep it
        // to lead the next call.
        const Delivery whole = drain_into(ctx, out, room_total);
        ctx->driver.bytes_held = whole.kept;
        if (whole.bytes > 0) total = whole.bytes;
    }
    return delivered(total);
}

// Input samples of one silence pass. When resampling up, a frame's worth
// of input yields 1 / rate_ratio frames; at extreme ratios that is thousands
// of frames of silence (and megabytes the caller must take at once). A pass
// feeds about one frame of buffer samples instead, so that the flush stops
// soon after the owed samples are covered.
int silence_pass_samples(const EncoderConfig* c) {
    const int samples = c->granules_per_frame * 576;
    if (c->rate_ratio >= 1.0f) return samples;
    const double one_frame = std::ceil(samples * static_cast<double>(c->rate_ratio));
    return one_frame < 1 ? 1 : static_cast<int>(one_frame);
}

// The input's length at the output rate: the output samples k whose input
// position k * rate_ratio lies before the input's end n, that is
// ceil(n / rate_ratio). The resampler steps by the float ratio exactly
// (its positions are sums of integers and multiples of the ratio, all
// representable), so this counts in integers from the float's mantissa
// and exponent: ratio = mantissa * 2^-shift.
int64_t input_at_output_rate(const EncoderConfig* c, int64_t n) {
    if (c->rate_ratio == 1.0f || n <= 0) return n;
    int exponent = 0;
    const double fraction = std::frexp(static_cast<double>(c->rate_ratio), &exponent);
    const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 24));  // exact: 24 bits
    const int shift = 24 - exponent;
    __extension__ typedef unsigned __int128 Wide;
    const Wide scaled = shift >= 0 ? static_cast<Wide>(n) << shift : static_cast<Wide>(n) >> -shift;
    return static_cast<int64_t>((scaled + mantissa - 1) / mantissa);
}

// Frames of the whole stream: a decoder's output, which lags the input by
// the encoder's delay and its own, holds the last input sample, and not a
// frame more. A stream that was given no samples keeps one silent frame.
int64_t flush_target_frames(const StreamContext* ctx) {
    const EncoderConfig* c = &ctx->description;
    if (ctx->driver.input_samples == 0) return 1;
    const int64_t covered =
        input_at_output_rate(c, ctx->driver.input_samples) + ENCODER_DELAY + DECODER_DELAY;
    return (covered + c->framesize - 1) / c->framesize;
}

Delivery silence_pass(StreamContext* ctx, unsigned char* out, Room room_total, int hold_limit) {
    return feed_core(ctx, ctx->driver.silence, ctx->driver.silence + 1152, 1,
                     silence_pass_samples(&ctx->description), out, room_total, hold_limit);
}

}  // namespace

EncoderConfig* encoder_set_defaults(EncoderConfig* c) {
    // The object's parameters take the defaults of their list.
#define KREL_PARAMETER_DEFAULT(name, id, field, default_value, meaning) c->field = default_value;
    KREL_PARAMETER_LIST(KREL_PARAMETER_DEFAULT)
#undef KREL_PARAMETER_DEFAULT
    c->sample_count_hint = 0xFFFFFFFFu;
    c->analysis_mode = 0;
    c->quiet = 0;
    c->channel_mode_locked = 0;
    c->always_mid_side = 0;
    c->copyright = 0;
    c->original_home = 1;
    c->crc_protected = 0;
    c->padding_policy = 2;
    c->private_bit = 0;
    c->reservoir_off = 0;
    c->compare_mode = 0;
    c->scalefac_scale_retry = 0;
    c->subblock_gain_on = 0;
    c->input_name = nullptr;
    c->output_name = nullptr;
    c->ath_only = 0;
    c->ath_lowered = 0;
    c->tonality_limit_khz = 0.0f;
    c->independent_block_types = 0;
    c->long_blocks_only = 0;
    c->emphasis = 0;
    c->threads = 1;
    c->frames_estimate = 0;
    c->version_id = 1;
    c->vbr_min_index = 1;
    c->vbr_max_index = 13;
    c->rate_ratio = 1.0f;
    c->lowpass_start = 0.0f;
    c->lowpass_end = 0.0f;
    c->highpass_start = 0.0f;
    c->highpass_end = 0.0f;
    c->lowpass_cut_band = 32;
    c->highpass_cut_band = -1;
    c->subband_filter_off = 0;
    return c;
}

namespace {

// Every stage's setup of a new stream, in one place: the only beginning a
// stream has. The context's records are fresh; the description is resolved.
void begin_stream(StreamContext* ctx) {
    const EncoderConfig* c = &ctx->description;

    // The input stage: the frame buffer starts with INITIAL_FILL zeros.
    ctx->driver.mf_size = INITIAL_FILL;

    // The frame driver: the average frame length in slots (bytes) and the
    // running lag that padding policy 2 holds at it.
    const double average =
        (static_cast<double>(c->bitrate_kbps) * c->framesize) / (8.0 * c->output_rate_hz / 1000.0);
    ctx->driver.slot_fraction = average - std::floor(average + 1e-9);
    if (std::fabs(ctx->driver.slot_fraction) < 1e-9) ctx->driver.slot_fraction = 0;
    ctx->driver.slot_lag = -ctx->driver.slot_fraction;

    // Bytes one frame can add to the bit stream: its own length (padding
    // included, at the largest bitrate it may use) plus the reservoir space
    // of earlier frames that its main data may fill.
    const int top_index = c->vbr_enabled ? 14 : c->bitrate_index;
    const double kbps = BITRATE_TABLE[c->version_id][top_index];
    const int frame_bytes =
        static_cast<int>(c->framesize / (c->output_rate_hz / 1000.0) * (kbps / 8)) + 1;
    ctx->driver.frame_bytes_max = frame_bytes;
    ctx->driver.frame_output_limit = frame_bytes + (c->version_id == 1 ? 512 : 256);

    // The stages' own setups.
    filterbank_begin(&ctx->filterbank, c);
    if (c->psy_model_on != 0) psymodel_setup(&ctx->psy, c);
    quantizer_begin(&ctx->quant, c);
    frame_encoder_begin(&ctx->frame_encoder);
}

// Sets up the stream of a resolved description in fresh records: every
// stage, the output buffer and the reserved VBR information frame.
Status set_up_stream(StreamContext* ctx, ResolveResult resolution) {
    const EncoderConfig* c = &ctx->description;
    // 22. The output buffer (alloc_zeroed has printed the message).
    if (bitstream_init(&ctx->bs) != 0) return Status::out_of_memory;
    if (resolution == ResolveResult::quality_zero) return Status::quality_zero;

    // 25. The reserved information frame. Resolution leaves a legal rate
    // code, so its refusal is a broken invariant.
    if (c->write_vbr_info != 0) {
        KREL_CHECK(vbr_frame_reserve(&ctx->vbrtag, &ctx->bs, c) == 0);
    }
    begin_stream(ctx);
    return Status::ok;
}

// The stream is given up after a failure inside it: what it holds is freed
// and the context takes no more input.
void abandon_stream(StreamContext* ctx) { stream_context_release(ctx); }

// Runs one entry point's work. A broken invariant or an allocation the work
// could not go on without ends up here: the stream is abandoned and the
// entry answers the status. Nothing is thrown past an entry point.
template <typename Work>
Status guarded(StreamContext* ctx, Work work) {
    try {
        return work();
    } catch (const InvariantBroken&) {
        abandon_stream(ctx);
        return Status::invariant_broken;
    } catch (const OutOfMemory&) {
        abandon_stream(ctx);
        return Status::out_of_memory;
    } catch (const std::bad_alloc&) {
        abandon_stream(ctx);
        return Status::out_of_memory;
    }
}

}  // namespace

Status encoder_prepare(StreamContext* ctx, const EncoderConfig* settings) {
    // Every stream starts from fresh records, whatever the context held.
    stream_context_release(ctx);
    const Status status = guarded(ctx, [&] {
        const ResolveResult resolution = resolve_configuration(settings, &ctx->description);
        if (resolution == ResolveResult::illegal_value) return Status::illegal_value;
        return set_up_stream(ctx, resolution);
    });
    if (status != Status::ok) {
        // A refused configuration leaves nothing allocated.
        stream_context_release(ctx);
        return status;
    }
    // Workers for the analysis and the frame writing when the client asked
    // for threads; without them (none could be had) the stream is coded on
    // fewer threads, the caller's alone at the least, with the same bytes.
    (void)pipeline_start(&ctx->pipeline, pipeline_threads_for(ctx->description.threads),
                         analyze_slot, write_slot, ctx);
    ctx->driver.stream_open = true;
    return Status::ok;
}

const EncoderConfig* encoder_stream_description(const StreamContext* ctx) {
    return &ctx->description;
}

namespace {

// A feeding call the engine cannot take: nothing is consumed and nothing is
// written.
Status feed_refusal(const StreamContext* ctx, int nsamples, int outsize) {
    if (!ctx->driver.stream_open) return Status::no_stream;
    if (ctx->driver.flush_started) return Status::stream_ending;
    if (nsamples < 0 || outsize < 0) return Status::bad_argument;
    return Status::ok;
}

}  // namespace

Status encoder_feed_pcm(StreamContext* ctx, int16_t* left, int16_t* right, int nsamples,
                        unsigned char* out, int outsize, int* written) {
    *written = 0;
    const Status refusal = feed_refusal(ctx, nsamples, outsize);
    if (refusal != Status::ok) return refusal;
    return guarded(ctx, [&] {
        return answer(
            feed_core(ctx, left, right, 1, nsamples, out, room_of_buffer(outsize), FEED_HOLD_BYTES),
            written);
    });
}

Status encoder_feed_interleaved(StreamContext* ctx, int16_t* samples, int nsamples,
                                unsigned char* out, int outsize, int* written) {
    *written = 0;
    const Status refusal = feed_refusal(ctx, nsamples, outsize);
    if (refusal != Status::ok) return refusal;
    const EncoderConfig* config = &ctx->description;
    if (config->input_channels == 1)
        return encoder_feed_pcm(ctx, samples, nullptr, nsamples, out, outsize, written);
    if (config->rate_ratio != 1.0f) {
        // The planar stage resamples copies. A call stopped part-way is known
        // by the caller's pairs, not by the copies' addresses: its repeat
        // copies only the pairs not yet taken (and down-mixes them afresh).
        const DriverState::Resume earlier = ctx->driver.resume;
        int skip = 0;
        if (earlier.active && earlier.src0 == samples && earlier.src1 == nullptr &&
            earlier.stride == RESUME_COPIED_PAIRS && earlier.nsamples == nsamples) {
            skip = earlier.consumed;
        }
        const int count = nsamples - skip;
        const size_t bytes = sizeof(int16_t) * static_cast<size_t>(count > 0 ? count : 1);
        auto* left = static_cast<int16_t*>(alloc_zeroed(bytes, nullptr));
        auto* right = static_cast<int16_t*>(alloc_zeroed(bytes, nullptr));
        Status result = Status::out_of_memory;  // nothing taken: the stream goes on
        if (left && right) {
            for (int i = 0; i < count; ++i) {
                left[i] = samples[2 * (skip + i)];
                right[i] = samples[2 * (skip + i) + 1];
            }
            ctx->driver.resume = DriverState::Resume{};  // the copies are never a repeat
            result = encoder_feed_pcm(ctx, left, right, count, out, outsize, written);
            if (result == Status::output_full) {
                // Stopped part-way, or the held bytes did not fit (nothing taken).
                const int taken = ctx->driver.resume.active ? ctx->driver.resume.consumed : 0;
                ctx->driver.resume = DriverState::Resume{};
                ctx->driver.resume.active = true;
                ctx->driver.resume.src0 = samples;
                ctx->driver.resume.stride = RESUME_COPIED_PAIRS;
                ctx->driver.resume.nsamples = nsamples;
                ctx->driver.resume.consumed = skip + taken;
            }
        }
        alloc_free(left);
        alloc_free(right);
        return result;
    }
    return guarded(ctx, [&] {
        return answer(feed_core(ctx, samples, nullptr, 2, nsamples, out, room_of_buffer(outsize),
                                FEED_HOLD_BYTES),
                      written);
    });
}

int resample_channel(DriverState* driver, const EncoderConfig* config, int16_t* dest, int dest_max,
                     const int16_t* src, int src_count, int* consumed, int channel) {
    const double ratio = config->rate_ratio;
    const double position = driver->resample_position[channel];
    const int16_t* history = driver->resample_history[channel];
    // Input sample i of this call; the five before it come from the history.
    auto s = [&](int i) -> double { return i >= 0 ? src[i] : history[5 + i]; };
    const bool near_integer = std::fabs(ratio - std::floor(ratio + 0.5)) < 0.0001;

    int k = 0;
    int j = -2;
    for (; k < dest_max; ++k) {
        const double x = k * ratio;
        j = static_cast<int>(std::floor(x - position));
        if (j + 2 >= src_count) break;
        const double t = x - (j + position);
        if (near_integer) {
            // Integral ratios land on input samples: t is 0, no interpolation.
            dest[k] = static_cast<int16_t>(std::floor(s(j + 1) * t - s(j) * (t - 1) + 0.5));
        } else {
            // Four-point Lagrange interpolation through j-1 .. j+2.
            double v = -s(j - 1) * t * (t - 1) * (t - 2) / 6;
            v += 0.5;
            v += s(j) * (t + 1) * (t - 1) * (t - 2) / 2;
            v -= s(j + 1) * (t + 1) * t * (t - 2) / 2;
            v += s(j + 2) * (t + 1) * t * (t - 1) / 6;
            v = std::floor(v);
            if (v > 32767) v = 32767;
            if (v < -32767) v = -32767;
            dest[k] = static_cast<int16_t>(v);
        }
    }
    int used = j + 2 < src_count ? j + 2 : src_count;
    if (used < 0) used = 0;
    *consumed = used;
    driver->resample_position[channel] = position + used - k * ratio;

    // Keep the last five samples consumed (older history fills in).
    int16_t next[5];
    for (int i = 0; i < 5; ++i) {
        const int idx = used - 5 + i;
        next[i] = idx >= 0 ? src[idx] : history[5 + idx];
    }
    memcpy(driver->resample_history[channel], next, sizeof next);
    return k;
}

void decide_frame_padding(DriverState* driver, const EncoderConfig* c, FrameRecord* frame) {
    frame->padding_bit = 0;
    switch (c->padding_policy) {
        case 0:
            break;
        case 1:
            frame->padding_bit = 1;
            break;
        default:
            if (c->vbr_enabled != 0 || c->reservoir_off != 0) {
                frame->padding_bit = 0;
            } else if (driver->slot_fraction != 0) {
                // Pad whenever the frames sent fall a slot behind the
                // average, so that the long-run length equals it.
                if (driver->slot_fraction - 1 < driver->slot_lag) {
                    driver->slot_lag -= driver->slot_fraction;
                    frame->padding_bit = 0;
                } else {
                    frame->padding_bit = 1;
                    driver->slot_lag += 1 - driver->slot_fraction;
                }
            }
            break;
    }
}

int decide_mode_extension(const EncoderConfig* c, const FrameRecord* frame,
                          const double mid_side_ratio[2], double mid_side_ratio_prev,
                          double mid_side_ratio_next) {
    int mode_extension = 0;
    if (c->channel_mode == 1 && frame->block_type[0][0] == frame->block_type[0][1] &&
        frame->block_type[1][0] == frame->block_type[1][1]) {
        const double average =
            (mid_side_ratio[0] + mid_side_ratio[1] + mid_side_ratio_prev + mid_side_ratio_next) *
            0.25;
        if (average < 0.35) mode_extension = 2;
    }
    if (c->always_mid_side != 0) mode_extension = 2;
    return mode_extension;
}

Status encode_one_frame(StreamContext* ctx, const int16_t* channel0, const int16_t* channel1,
                        int mf_size, unsigned char* out, int outsize, int* written) {
    *written = 0;
    return guarded(ctx, [&] {
        const int n = encode_frame(ctx, channel0, channel1, mf_size, out, room_of_buffer(outsize));
        return answer(n < 0 ? NOTHING_DELIVERED : delivered(n), written);
    });
}

namespace {

// The analysis of one frame: the model per granule (its histories and the
// mid/side ratios carried in mid_side_ratio), the block types, the MDCT
// spectra and the mid/side choice. It reads only the frame's input, the
// description and its own state, never what the rate loop or the bit stream
// did, so it may run ahead of the coding of earlier frames.
void analyze_frame(FilterbankState* filterbank, PsyState* psy, double mid_side_ratio[2],
                   double side_energy_ratio[2], const EncoderConfig* c, const int16_t* channel0,
                   const int16_t* channel1, FrameAnalysis* a) {
    memset(a, 0, sizeof *a);
    // Only the block types of these records are read here.
    FrameRecord frame{};
    SideInfo side{};
    double mid_side_ratio_next = 0;
    double mid_side_ratio_prev = 0;
    if (c->psy_model_on != 0) {
        mid_side_ratio_prev = mid_side_ratio[c->granules_per_frame - 1];
        for (int gr = 0; gr < c->granules_per_frame; ++gr) {
            // The model's 1024-sample window for granule gr starts 304 samples in.
            // Mono callers may pass no second channel; the model never reads it then.
            const int16_t* samples[2] = {channel0 + 576 * gr + 304,
                                         channel1 != nullptr ? channel1 + 576 * gr + 304 : nullptr};
            int block_types[2] = {};
            analyze_granule_masking(psy, c, samples, gr, &mid_side_ratio[gr], &mid_side_ratio_next,
                                    &side_energy_ratio[gr], a->masking, a->masking_ms,
                                    a->perceptual_entropy[gr], a->perceptual_entropy_ms[gr],
                                    block_types);
            for (int ch = 0; ch < c->coded_channels; ++ch) a->block_type[gr][ch] = block_types[ch];
        }
    } else {
        // Without the model: long blocks and a fixed entropy.
        for (int gr = 0; gr < c->granules_per_frame; ++gr) {
            for (int ch = 0; ch < c->coded_channels; ++ch) {
                a->block_type[gr][ch] = NORM_TYPE;
                a->perceptual_entropy[gr][ch] = a->perceptual_entropy_ms[gr][ch] = 700.0;
            }
        }
    }
    for (int gr = 0; gr < c->granules_per_frame; ++gr) {
        for (int ch = 0; ch < c->coded_channels; ++ch) {
            frame.block_type[gr][ch] = a->block_type[gr][ch];
            side.gr[gr][ch].block_type = a->block_type[gr][ch];
        }
    }

    compute_frame_spectrum(filterbank, c, channel0, channel1, a->spectrum, &side);

    a->mode_extension =
        decide_mode_extension(c, &frame, mid_side_ratio, mid_side_ratio_prev, mid_side_ratio_next);
    a->mid_side_ratio[0] = mid_side_ratio[0];
    a->mid_side_ratio[1] = mid_side_ratio[1];
}

// The analysis of a slot on the stream's worker.
void analyze_slot(void* context, FrameSlot* slot) {
    StreamContext* ctx = static_cast<StreamContext*>(context);
    analyze_frame(&ctx->filterbank, &ctx->psy, ctx->driver.mid_side_ratio,
                  ctx->driver.side_energy_ratio, &ctx->description, slot->samples[0],
                  slot->samples[1], &slot->analysis);
}

// The rate loop of an analysed frame: its record (number, padding, the
// analysis's block types and mid/side choice), the progress line, and what
// its writing reads, in f. The rate loop transforms a's spectrum in place
// (mid/side). The frame's back-pointer is the one the reservoir left; the
// next one is what it leaves now (the writing checks the assembly agrees).
void rate_frame(StreamContext* ctx, FrameAnalysis* a, int mf_size, CodedFrame* f) {
    const EncoderConfig* c = &ctx->description;
    memset(f->quantized, 0, sizeof f->quantized);
    memset(f->scalefactors, 0, sizeof f->scalefactors);

    // This frame's record: the driver's, handed down to the stages.
    FrameRecord& frame = f->frame;
    frame = FrameRecord{};
    frame.number = ctx->driver.frames_coded;
    frame.bitrate_index = c->bitrate_index;
    frame.mode_extension = 0;

    SideInfo* side = &ctx->l3_side;
    KREL_CHECK_TEXT(mf_size >= BLKSIZE + c->framesize - FFTOFFSET,
                    "mf_size>=(BLKSIZE+gfp->framesize-FFTOFFSET)");
    decide_frame_padding(&ctx->driver, c, &frame);

    if (c->analysis_mode == 0 && c->quiet == 0 &&
        frame.number % (c->version_id == 1 ? 50 : 200) == 0) {
        print_progress(&ctx->progress, c->output_rate_hz, static_cast<int>(frame.number),
                       c->frames_estimate, c->framesize);
    }

    for (int gr = 0; gr < c->granules_per_frame; ++gr) {
        for (int ch = 0; ch < c->coded_channels; ++ch) {
            frame.block_type[gr][ch] = a->block_type[gr][ch];
            GranuleInfo* gi = &side->gr[gr][ch];
            gi->block_type = frame.block_type[gr][ch];
            gi->mixed_block_flag = 0;
            gi->window_switching_flag = gi->block_type != NORM_TYPE ? 1 : 0;
        }
    }
    frame.mode_extension = a->mode_extension;
    const bool mid_side = frame.mode_extension == 2;
    const double(*pe)[2] = mid_side ? a->perceptual_entropy_ms : a->perceptual_entropy;
    const MaskingRecord(*mask)[2] = mid_side ? a->masking_ms : a->masking;
    if (c->vbr_enabled != 0) {
        rate_loop_vbr(c, &frame, &ctx->quant, &ctx->reservoir, pe, a->mid_side_ratio, a->spectrum,
                      mask, side, f->quantized, f->scalefactors);
    } else {
        rate_loop_cbr(c, &frame, &ctx->quant, &ctx->reservoir, pe, a->mid_side_ratio, a->spectrum,
                      mask, side, f->quantized, f->scalefactors);
    }

    int granule_mean_bits = 0;
    compute_frame_bits(c, &frame, &f->frame_bits, &granule_mean_bits);
    f->side = *side;
    side->main_data_begin = ctx->reservoir.resv_size / 8;
    f->next_main_data_begin = side->main_data_begin;
    ctx->driver.frames_coded += 1;
}

// The writing of a frame the rate loop finished: its bits, the stream's bit
// count, and the bytes drained into the call's output.
void write_frame(StreamContext* ctx, CodedFrame* f, CallOutput* call) {
    const EncoderConfig* c = &ctx->description;
    encode_frame_bits(&ctx->frame_encoder, &ctx->assembly, c, &f->frame, f->frame_bits,
                      f->quantized, &f->side, f->scalefactors, &ctx->bs);
    // The guard of the input stage keeps every frame within the buffer.
    KREL_CHECK(bitstream_overflow_bits(&ctx->bs) == 0);
    // The assembly reports the back-pointer from its own count of the bits.
    KREL_CHECK(f->side.main_data_begin == f->next_main_data_begin);

    // Bit counts wrap modulo 2^32 on very long streams; differences stay exact.
    const uint32_t frame_bits_sent =
        static_cast<uint32_t>(ctx->bs.total_bits) - static_cast<uint32_t>(ctx->driver.stream_bits);
    ctx->driver.last_frame_bits = static_cast<int32_t>(frame_bits_sent);
    if (frame_bits_sent % 8 != 0) {
        fprintf(stderr, "Sent %ld bits = %ld slots plus %ld\n", static_cast<long>(frame_bits_sent),
                static_cast<long>(frame_bits_sent / 8), static_cast<long>(frame_bits_sent % 8));
    }
    ctx->driver.stream_bits += frame_bits_sent;

    const Delivery n = drain_into(ctx, call->out + call->total, room_left(call->room, call->total));
    if (c->write_vbr_info != 0)
        vbr_frame_account(&ctx->vbrtag, static_cast<int64_t>(ctx->driver.stream_bits / 8));
    if (n.kept) {
        call->held = true;
    } else {
        call->total += n.bytes;
    }
}

// The writing of a coded frame on the stream's writer.
void write_slot(void* context, CodedFrame* f) {
    write_frame(static_cast<StreamContext*>(context), f, static_cast<CallOutput*>(f->output));
}

// The coding of an analysed frame on the caller's thread alone: the rate
// loop, then the writing into the call's output.
void code_frame(StreamContext* ctx, FrameAnalysis* a, int mf_size, CallOutput* call) {
    CodedFrame f;
    rate_frame(ctx, a, mf_size, &f);
    write_frame(ctx, &f, call);
}

int encode_frame(StreamContext* ctx, const int16_t* channel0, const int16_t* channel1, int mf_size,
                 unsigned char* out, Room room) {
    FrameAnalysis a;
    analyze_frame(&ctx->filterbank, &ctx->psy, ctx->driver.mid_side_ratio,
                  ctx->driver.side_energy_ratio, &ctx->description, channel0, channel1, &a);
    CallOutput call{out, room, 0, false};
    code_frame(ctx, &a, mf_size, &call);
    return call.held ? -1 : call.total;
}

// Hands the frame at the front of the frame buffer to the worker.
void submit_frame(StreamContext* ctx, int mf_needed) {
    FrameSlot* slot = pipeline_next_slot(&ctx->pipeline);
    KREL_CHECK(mf_needed <= FRAME_INPUT_SAMPLES);
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) {
        memcpy(slot->samples[ch], ctx->driver.sample_buffer[ch],
               sizeof(int16_t) * static_cast<size_t>(mf_needed));
    }
    pipeline_submit(&ctx->pipeline);
}

// Codes the oldest frame in flight once the worker has analysed it: its
// rate loop here, its writing on the writer when one runs.
void code_oldest_frame(StreamContext* ctx, int mf_size, CallOutput* call) {
    FrameSlot* slot = pipeline_wait_oldest(&ctx->pipeline);
    if (pipeline_writing(&ctx->pipeline)) {
        CodedFrame* f = pipeline_next_coded(&ctx->pipeline);
        rate_frame(ctx, &slot->analysis, mf_size, f);
        f->output = call;
        pipeline_submit_coded(&ctx->pipeline);
    } else {
        code_frame(ctx, &slot->analysis, mf_size, call);
    }
    pipeline_release_oldest(&ctx->pipeline);
}

// The flush's work (encoder_flush checks the call first).
Delivery flush_stream(StreamContext* ctx, unsigned char* out, int outsize) {
    const EncoderConfig* config = &ctx->description;
    const Room room_total = room_of_buffer(outsize);
    int total = 0;
    if (!ctx->driver.flush_started) {
        ctx->driver.resume =
            DriverState::Resume{};  // input never completed by its caller stays out
        ctx->driver.flush_target_frames = flush_target_frames(ctx);
        // A pass yields about its samples / rate_ratio buffer samples, and the
        // frames still to come need at most framesize of them each. Bound the
        // passes by that (and a margin for rounding), so that a broken count
        // can never keep the flush going for ever.
        const double per_pass =
            silence_pass_samples(config) / static_cast<double>(config->rate_ratio);
        const double frames_owed =
            static_cast<double>(ctx->driver.flush_target_frames - ctx->driver.frames_coded);
        const double needed = std::ceil((frames_owed * config->framesize + 4) / per_pass);
        ctx->driver.flush_passes = 0;
        ctx->driver.flush_pass_limit =
            static_cast<int32_t>(needed < (1 << 26) ? needed : (1 << 26)) + 4;
    }
    ctx->driver.flush_started = true;
    if (!ctx->driver.frames_flushed) {
        // Silence until every owed sample is covered. The frames are held in
        // the bit stream buffer, so that the output is delivered whole or not
        // at all. Only when they could outgrow it are they delivered as they
        // come, and then only into room enough for all of them: a call
        // answered output_full must not have delivered anything.
        const int hold_limit =
            BITSTREAM_BUFFER_SIZE - ctx->driver.frame_output_limit - ASSEMBLY_BACKLOG_BYTES;
        const double frames_left =
            static_cast<double>(ctx->driver.flush_target_frames - ctx->driver.frames_coded);
        const double bound = bitstream_pending_bytes(&ctx->bs) +
                             frames_left * ctx->driver.frame_bytes_max + ASSEMBLY_BACKLOG_BYTES;
        const bool deliver =
            bound + ctx->driver.frame_output_limit > hold_limit &&
            (room_total.kind == Room::Kind::unlimited || bound <= room_total.bytes);
        // A pass stopped by a full buffer is finished first: it stopped before
        // the frame it was to complete, and a pass ends at the last frame.
        while (ctx->driver.frames_coded < ctx->driver.flush_target_frames ||
               ctx->driver.resume.active) {
            const Delivery n = silence_pass(
                ctx, out + total, deliver ? room_left(room_total, total) : HOLD_ROOM, hold_limit);
            // Not even the held bytes fit: the pass goes on in the next call.
            if (n.kept) return NOTHING_DELIVERED;
            total += n.bytes;
            if (++ctx->driver.flush_passes > ctx->driver.flush_pass_limit) break;
        }
        if (config->analysis_mode == 0 && config->quiet == 0) {
            // The last progress line shows the number of the last frame.
            print_progress(&ctx->progress, config->output_rate_hz,
                           static_cast<int>(ctx->driver.frames_coded - 1), config->frames_estimate,
                           config->framesize);
            fprintf(stderr, "\n");
            fflush(stderr);
        }
        finish_frame_bits(&ctx->frame_encoder, &ctx->assembly, &ctx->bs);
        KREL_CHECK(bitstream_overflow_bits(&ctx->bs) == 0);
        ctx->driver.frames_flushed = true;
        if (config->write_vbr_info != 0) {
            const StreamFacts facts = encoder_stream_facts(ctx);
            vbr_frame_set_gapless(&ctx->vbrtag, facts.delay, facts.padding);
        }
    }
    const Delivery n = drain_into(ctx, out + total, room_left(room_total, total));
    if (n.kept) return NOTHING_DELIVERED;  // every byte is kept for the next call
    total += n.bytes;
    ctx->driver.bytes_held = false;
    bitstream_release(&ctx->bs);
    pipeline_stop(&ctx->pipeline);
    ctx->driver.stream_open = false;
    return delivered(total);
}

}  // namespace

Status encoder_flush(StreamContext* ctx, unsigned char* out, int outsize, int* written) {
    *written = 0;
    if (!ctx->driver.stream_open) return Status::no_stream;
    if (outsize < 0) return Status::bad_argument;
    return guarded(ctx, [&] { return answer(flush_stream(ctx, out, outsize), written); });
}

void encoder_release_stream(StreamContext* ctx) { stream_context_release(ctx); }

int encoder_stream_open(const StreamContext* ctx) { return ctx->driver.stream_open ? 1 : 0; }

int64_t encoder_frames_coded(const StreamContext* ctx) { return ctx->driver.frames_coded; }

StreamFacts encoder_stream_facts(const StreamContext* ctx) {
    const EncoderConfig* config = &ctx->description;
    StreamFacts f{};
    f.frames = ctx->driver.frames_coded;
    f.delay = ENCODER_DELAY;
    f.length = input_at_output_rate(config, ctx->driver.input_samples);
    f.padding = f.frames * config->framesize - f.delay - f.length;
    f.bytes = ctx->driver.bytes_delivered;
    return f;
}

int64_t encoder_length_at_output_rate(const EncoderConfig* config, int64_t n) {
    return input_at_output_rate(config, n);
}

void encoder_set_counts(StreamContext* ctx, int64_t input_samples, int64_t frames_coded,
                        int64_t bytes_delivered) {
    ctx->driver.input_samples = input_samples;
    ctx->driver.frames_coded = frames_coded;
    ctx->driver.bytes_delivered = bytes_delivered;
}

DriverView encoder_driver_view(const StreamContext* ctx) {
    DriverView v{};
    v.mf_size = ctx->driver.mf_size;
    v.sample_buffer[0] = ctx->driver.sample_buffer[0];
    v.sample_buffer[1] = ctx->driver.sample_buffer[1];
    v.resample_position[0] = ctx->driver.resample_position[0];
    v.resample_position[1] = ctx->driver.resample_position[1];
    v.slot_fraction = ctx->driver.slot_fraction;
    v.slot_lag = ctx->driver.slot_lag;
    v.stream_bits = static_cast<int32_t>(static_cast<uint32_t>(ctx->driver.stream_bits));
    v.last_frame_bits = ctx->driver.last_frame_bits;
    v.mid_side_ratio[0] = ctx->driver.mid_side_ratio[0];
    v.mid_side_ratio[1] = ctx->driver.mid_side_ratio[1];
    v.resume_consumed = ctx->driver.resume.active ? ctx->driver.resume.consumed : -1;
    return v;
}

}  // namespace krel
