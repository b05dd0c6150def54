// The engine's entry points: configuration defaults, stream setup, the
// feeding call (take input, code each frame, deliver), the flush and what a
// client may know of the stream.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "engine/assert.h"
#include "engine/bitstream.h"
#include "engine/filterbank.h"
#include "engine/frame_driver.h"
#include "engine/frame_encoder.h"
#include "engine/frame_tables.h"
#include "engine/krel.h"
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
    const double frames = std::floor((ctx->input.mf_size + produced - INITIAL_FILL) / c->framesize);
    return static_cast<int64_t>(frames > 0 ? frames : 0) * ctx->input.frame_bytes_max +
           ASSEMBLY_BACKLOG_BYTES;
}

// The status and bytes of a delivery, as the entry points answer.
Status answer(Delivery d, int* written) {
    *written = d.kept ? 0 : d.bytes;
    return d.kept ? Status::output_full : Status::ok;
}

// Whether a feeding call of nsamples can run its frames through the
// pipeline: only when the single-thread path could never stop it part-way,
// since that path decides to stop before each frame from the bytes the
// frame before left pending, which a pipelined call knows only later.
// Either every frame's bytes go out (no limit, or room for all the call can
// make), or all of them together stay below what may be held.
bool call_runs_pipelined(const StreamContext* ctx, int nsamples, Room room, int hold_limit) {
    if (!pipeline_running(&ctx->pipeline) || room.kind == Room::Kind::hold) return false;
    if (ctx->input.frame_output_limit > hold_limit) return false;
    if (room.kind == Room::Kind::unlimited) return true;
    const int64_t bound =
        bitstream_pending_bytes(&ctx->bs) + call_output_bound(ctx, &ctx->description, nsamples);
    return bound <= room.bytes || bound + ctx->input.frame_output_limit <= hold_limit;
}

// One feeding call as its caller made it: the caller's arrays (stride 1:
// src0/src1 are the two channels; stride 2: src0 holds pairs), the count,
// the room of its output and hold_limit, the bit stream fill above which no
// further frame may be encoded while bytes are held.
struct FeedCall {
    int16_t* src0;
    int16_t* src1;
    int stride;
    int nsamples;
    unsigned char* out;
    Room room;
    int hold_limit;
};

// The input of a call not yet taken into the frame buffer.
struct CallInput {
    int16_t* src[MAX_CHANNELS];
    int remaining;  // samples per channel
    bool silence;   // the flush's silence: not counted as the client's input
};

// Takes the next step of the call's input into the frame buffer: at most a
// frame's worth per channel, resampled when the rates differ.
void take_input(InputStage* input, const EncoderConfig* c, int stride, CallInput* in) {
    int32_t& mf_size = input->mf_size;
    int consumed = 0;
    int produced = 0;
    if (stride == 2) {
        const int16_t* pairs = in->src[0];
        const int n = in->remaining < c->framesize ? in->remaining : c->framesize;
        for (int i = 0; i < n; ++i) {
            input->sample_buffer[0][mf_size + i] = pairs[2 * i];
            input->sample_buffer[1][mf_size + i] = pairs[2 * i + 1];
        }
        in->src[0] += 2 * n;
        consumed = produced = n;
    } else {
        for (int ch = 0; ch < c->coded_channels; ++ch) {
            int16_t* dest = input->sample_buffer[ch] + mf_size;
            if (c->rate_ratio == 1.0f) {
                produced = consumed = in->remaining < c->framesize ? in->remaining : c->framesize;
                memcpy(dest, in->src[ch], sizeof(int16_t) * static_cast<size_t>(produced));
            } else {
                produced = resample_channel(&input->resampler, c, dest, c->framesize, in->src[ch],
                                            in->remaining, &consumed, ch);
            }
            in->src[ch] += consumed;
        }
    }
    in->remaining -= consumed;
    if (!in->silence) input->input_samples += consumed;
    mf_size += produced;
    KREL_CHECK_TEXT(mf_size <= MFSIZE, "mf_size<=MFSIZE");
}

// The frame buffer moves on by the frame just coded.
void advance_frame_buffer(InputStage* input, const EncoderConfig* c) {
    input->mf_size -= c->framesize;
    for (int ch = 0; ch < c->coded_channels; ++ch) {
        memmove(input->sample_buffer[ch], input->sample_buffer[ch] + c->framesize,
                sizeof(int16_t) * static_cast<size_t>(input->mf_size));
    }
}

// The two-channel input of a one-channel stream becomes its average.
void down_mix(int16_t* src0, int16_t* src1, int stride, int nsamples) {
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

// A test's observer of the end of every feeding call's frame work.
std::atomic<CallEndObserver> call_end_observer{nullptr};

// Reports to that observer once the call's frame work is over, on every way
// out of it (declared before the workers' stop, so it sees what that left).
struct CallEnd {
    const StreamContext* ctx;
    bool pipelined;
    ~CallEnd() {
        const CallEndObserver observer = call_end_observer.load(std::memory_order_relaxed);
        if (observer != nullptr) observer(ctx, pipelined ? 1 : 0, encoder_workers_running(ctx));
    }
};

// A failure stops the workers before the call's records go: the frames
// being written point at the call's output record.
struct StopWorkersOnFailure {
    PipelineState* pipeline;
    int uncaught = std::uncaught_exceptions();
    ~StopWorkersOnFailure() {
        if (std::uncaught_exceptions() > uncaught) pipeline_stop(pipeline);
    }
};

// One feeding call (the planar and the interleaved entries and the flush's
// silence passes): take input, code each frame the frame buffer completes,
// deliver its bytes. A pipelined call hands each frame to the analysis
// worker and codes the ones analysed; every frame of the call is written
// before it returns.
Delivery feed_core(StreamContext* ctx, const FeedCall& fc) {
    const EncoderConfig* c = &ctx->description;
    InputStage* input = &ctx->input;
    KREL_CHECK(fc.nsamples >= 0);
    KREL_CHECK(ctx->bs.buf != nullptr);
    const int mf_needed = BLKSIZE + c->framesize - FFTOFFSET;
    KREL_CHECK_TEXT(MFSIZE >= mf_needed, "MFSIZE>=mf_needed");

    // The repeat of a call that stopped part-way: its samples were already
    // down-mixed and the first `consumed` of them are in the frame buffer.
    const InputStage::Resume& resume = input->resume;
    const bool repeat = resume.active && resume.src0 == fc.src0 && resume.src1 == fc.src1 &&
                        resume.stride == fc.stride && resume.nsamples == fc.nsamples;
    const int skip = repeat ? resume.consumed : 0;

    // A call answered -1 must not have delivered anything: the client drops
    // that output and repeats the call. So a call whose output could outgrow
    // both the client's room and what may be held delivers nothing on the
    // way; its frames are held and go out together when it completes.
    Room room = fc.room;
    if (fc.room.kind == Room::Kind::limited) {
        const int64_t bound =
            bitstream_pending_bytes(&ctx->bs) + call_output_bound(ctx, c, fc.nsamples - skip);
        if (bound > fc.room.bytes && bound + input->frame_output_limit > fc.hold_limit)
            room = HOLD_ROOM;
    }
    const bool pipelined = call_runs_pipelined(ctx, fc.nsamples - skip, room, fc.hold_limit);

    // Bytes a client could not take last time come first; if they still do
    // not fit, nothing of this call is consumed, so repeating it is safe.
    CallOutput call{fc.out, room, 0, false};
    if (input->bytes_held && room.kind != Room::Kind::hold) {
        const Delivery held = drain_into(ctx, fc.out, room);
        if (held.kept) return NOTHING_DELIVERED;
        input->bytes_held = false;
        call.total = held.bytes;
    }

    CallInput in{{fc.src0 + static_cast<ptrdiff_t>(skip) * fc.stride,
                  fc.src1 != nullptr ? fc.src1 + skip : nullptr},
                 fc.nsamples - skip,
                 fc.src0 == input->silence};
    input->resume = InputStage::Resume{};
    // A repeat's samples were down-mixed by the call that stopped.
    if (c->input_channels == 2 && c->coded_channels == 1 && !repeat)
        down_mix(in.src[0], in.src[1], fc.stride, in.remaining);

    const CallEnd call_end{ctx, pipelined};
    StopWorkersOnFailure stop_on_failure{&ctx->pipeline};
    for (;;) {
        if (input->mf_size >= mf_needed) {
            if (pipelined) {
                if (pipeline_full(&ctx->pipeline)) code_oldest_frame(ctx, mf_needed, &call);
                submit_frame(ctx, input->sample_buffer, mf_needed);
            } else {
                if (bitstream_pending_bytes(&ctx->bs) + input->frame_output_limit > fc.hold_limit) {
                    // The client has left more bytes untaken than the buffer
                    // may hold: stop consuming rather than overrun it, and
                    // remember how far this call got so that its repeat with
                    // room goes on there.
                    if (call.held) input->bytes_held = true;
                    input->resume = InputStage::Resume{
                        true, fc.src0, fc.src1, fc.stride, fc.nsamples, fc.nsamples - in.remaining};
                    return NOTHING_DELIVERED;
                }
                encode_frame(ctx, input->sample_buffer[0], input->sample_buffer[1], input->mf_size,
                             &call);
            }
            advance_frame_buffer(input, c);
            // The flush's last frame, counting those still in flight: the
            // rest of its silence is not needed.
            if (in.silence && ctx->rate.frames_coded + pipeline_in_flight(&ctx->pipeline) >=
                                  input->flush_target_frames)
                in.remaining = 0;
        }
        if (in.remaining == 0) break;
        take_input(input, c, fc.stride, &in);
    }
    if (pipelined) {
        while (pipeline_in_flight(&ctx->pipeline) > 0) code_oldest_frame(ctx, mf_needed, &call);
        pipeline_finish_writes(&ctx->pipeline);
    }
    if (call.held) input->bytes_held = true;
    KREL_CHECK_TEXT(in.remaining == 0, "nsamples==0");
    int total = call.total;
    if (room.kind == Room::Kind::hold && fc.room.kind == Room::Kind::limited) {
        // Held for the whole call: deliver it now if it fits, else keep it
        // to lead the next call.
        const Delivery whole = drain_into(ctx, fc.out, fc.room);
        input->bytes_held = whole.kept;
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

// Frames of the whole stream: a decoder's output, which lags the input by
// the encoder's delay and its own, holds the last input sample, and not a
// frame more. A stream that was given no samples keeps one silent frame.
int64_t flush_target_frames(const StreamContext* ctx) {
    const EncoderConfig* c = &ctx->description;
    if (ctx->input.input_samples == 0) return 1;
    const int64_t covered =
        input_at_output_rate(c, ctx->input.input_samples) + ENCODER_DELAY + DECODER_DELAY;
    return (covered + c->framesize - 1) / c->framesize;
}

Delivery silence_pass(StreamContext* ctx, unsigned char* out, Room room_total, int hold_limit) {
    return feed_core(
        ctx, FeedCall{ctx->input.silence, ctx->input.silence + 1152, 1,
                      silence_pass_samples(&ctx->description), out, room_total, hold_limit});
}

}  // namespace

EncoderConfig* encoder_set_defaults(EncoderConfig* c) {
    // The object's parameters take the defaults of their list.
#define KREL_PARAMETER_DEFAULT(name, id, field, default_value, meaning) c->field = default_value;
    KREL_PARAMETER_LIST(KREL_PARAMETER_DEFAULT)
#undef KREL_PARAMETER_DEFAULT
    c->crc_protected = 0;
    c->threads = 1;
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
    ctx->input.mf_size = INITIAL_FILL;

    // The frame driver: the average frame length in slots (bytes) and the
    // running lag that padding policy 2 holds at it.
    const double average =
        (static_cast<double>(c->bitrate_kbps) * c->framesize) / (8.0 * c->output_rate_hz / 1000.0);
    ctx->rate.slot_fraction = average - std::floor(average + 1e-9);
    if (std::fabs(ctx->rate.slot_fraction) < 1e-9) ctx->rate.slot_fraction = 0;
    ctx->rate.slot_lag = -ctx->rate.slot_fraction;

    // Bytes one frame can add to the bit stream: its own length (padding
    // included, at the largest bitrate it may use) plus the reservoir space
    // of earlier frames that its main data may fill.
    const int top_index = c->vbr_enabled ? 14 : c->bitrate_index;
    const double kbps = BITRATE_TABLE[c->version_id][top_index];
    const int frame_bytes =
        static_cast<int>(c->framesize / (c->output_rate_hz / 1000.0) * (kbps / 8)) + 1;
    ctx->input.frame_bytes_max = frame_bytes;
    ctx->input.frame_output_limit = frame_bytes + (c->version_id == 1 ? 512 : 256);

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
        // A refused configuration leaves nothing allocated; its description
        // (no allocation of its own) stays, so the client can name the value.
        const EncoderConfig refused = ctx->description;
        stream_context_release(ctx);
        ctx->description = refused;
        return status;
    }
    // Workers for the analysis and the frame writing when the client asked
    // for threads; without them (none could be had) the stream is coded on
    // fewer threads, the caller's alone at the least, with the same bytes.
    (void)pipeline_start(&ctx->pipeline, pipeline_threads_for(ctx->description.threads),
                         analyze_slot, write_slot, ctx);
    ctx->input.stream_open = true;
    return Status::ok;
}

const EncoderConfig* encoder_stream_description(const StreamContext* ctx) {
    return &ctx->description;
}

namespace {

// A feeding call the engine cannot take: nothing is consumed and nothing is
// written.
Status feed_refusal(const StreamContext* ctx, int nsamples, int outsize) {
    if (!ctx->input.stream_open) return Status::no_stream;
    if (ctx->input.flush_started) return Status::stream_ending;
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
        return answer(feed_core(ctx, FeedCall{left, right, 1, nsamples, out,
                                              room_of_buffer(outsize), FEED_HOLD_BYTES}),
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
        const InputStage::Resume earlier = ctx->input.resume;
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
            ctx->input.resume = InputStage::Resume{};  // the copies are never a repeat
            result = encoder_feed_pcm(ctx, left, right, count, out, outsize, written);
            if (result == Status::output_full) {
                // Stopped part-way, or the held bytes did not fit (nothing taken).
                const int taken = ctx->input.resume.active ? ctx->input.resume.consumed : 0;
                ctx->input.resume = InputStage::Resume{};
                ctx->input.resume.active = true;
                ctx->input.resume.src0 = samples;
                ctx->input.resume.stride = RESUME_COPIED_PAIRS;
                ctx->input.resume.nsamples = nsamples;
                ctx->input.resume.consumed = skip + taken;
            }
        }
        alloc_free(left);
        alloc_free(right);
        return result;
    }
    return guarded(ctx, [&] {
        return answer(feed_core(ctx, FeedCall{samples, nullptr, 2, nsamples, out,
                                              room_of_buffer(outsize), FEED_HOLD_BYTES}),
                      written);
    });
}

Status encode_one_frame(StreamContext* ctx, const int16_t* channel0, const int16_t* channel1,
                        int mf_size, unsigned char* out, int outsize, int* written) {
    *written = 0;
    return guarded(ctx, [&] {
        CallOutput call{out, room_of_buffer(outsize), 0, false};
        encode_frame(ctx, channel0, channel1, mf_size, &call);
        return answer(call.held ? NOTHING_DELIVERED : delivered(call.total), written);
    });
}

namespace {

// The flush's work (encoder_flush checks the call first).
Delivery flush_stream(StreamContext* ctx, unsigned char* out, int outsize) {
    const EncoderConfig* config = &ctx->description;
    const Room room_total = room_of_buffer(outsize);
    int total = 0;
    if (!ctx->input.flush_started) {
        ctx->input.resume = InputStage::Resume{};  // input never completed by its caller stays out
        ctx->input.flush_target_frames = flush_target_frames(ctx);
        // A pass yields about its samples / rate_ratio buffer samples, and the
        // frames still to come need at most framesize of them each. Bound the
        // passes by that (and a margin for rounding), so that a broken count
        // can never keep the flush going for ever.
        const double per_pass =
            silence_pass_samples(config) / static_cast<double>(config->rate_ratio);
        const double frames_owed =
            static_cast<double>(ctx->input.flush_target_frames - ctx->rate.frames_coded);
        const double needed = std::ceil((frames_owed * config->framesize + 4) / per_pass);
        ctx->input.flush_passes = 0;
        ctx->input.flush_pass_limit =
            static_cast<int32_t>(needed < (1 << 26) ? needed : (1 << 26)) + 4;
    }
    ctx->input.flush_started = true;
    if (!ctx->input.frames_flushed) {
        // Silence until every owed sample is covered. The frames are held in
        // the bit stream buffer, so that the output is delivered whole or not
        // at all. Only when they could outgrow it are they delivered as they
        // come, and then only into room enough for all of them: a call
        // answered output_full must not have delivered anything.
        const int hold_limit =
            BITSTREAM_BUFFER_SIZE - ctx->input.frame_output_limit - ASSEMBLY_BACKLOG_BYTES;
        const double frames_left =
            static_cast<double>(ctx->input.flush_target_frames - ctx->rate.frames_coded);
        const double bound = bitstream_pending_bytes(&ctx->bs) +
                             frames_left * ctx->input.frame_bytes_max + ASSEMBLY_BACKLOG_BYTES;
        const bool deliver =
            bound + ctx->input.frame_output_limit > hold_limit &&
            (room_total.kind == Room::Kind::unlimited || bound <= room_total.bytes);
        // A pass stopped by a full buffer is finished first: it stopped before
        // the frame it was to complete, and a pass ends at the last frame.
        while (ctx->rate.frames_coded < ctx->input.flush_target_frames ||
               ctx->input.resume.active) {
            const Delivery n = silence_pass(
                ctx, out + total, deliver ? room_left(room_total, total) : HOLD_ROOM, hold_limit);
            // Not even the held bytes fit: the pass goes on in the next call.
            if (n.kept) return NOTHING_DELIVERED;
            total += n.bytes;
            if (++ctx->input.flush_passes > ctx->input.flush_pass_limit) break;
        }
        finish_frame_bits(&ctx->frame_encoder, &ctx->assembly, &ctx->bs);
        KREL_CHECK(bitstream_overflow_bits(&ctx->bs) == 0);
        ctx->input.frames_flushed = true;
        if (config->write_vbr_info != 0) {
            const StreamFacts facts = encoder_stream_facts(ctx);
            vbr_frame_set_gapless(&ctx->vbrtag, facts.delay, facts.padding);
        }
    }
    const Delivery n = drain_into(ctx, out + total, room_left(room_total, total));
    if (n.kept) return NOTHING_DELIVERED;  // every byte is kept for the next call
    total += n.bytes;
    ctx->input.bytes_held = false;
    bitstream_release(&ctx->bs);
    pipeline_stop(&ctx->pipeline);
    ctx->input.stream_open = false;
    return delivered(total);
}

}  // namespace

Status encoder_flush(StreamContext* ctx, unsigned char* out, int outsize, int* written) {
    *written = 0;
    if (!ctx->input.stream_open) return Status::no_stream;
    if (outsize < 0) return Status::bad_argument;
    return guarded(ctx, [&] { return answer(flush_stream(ctx, out, outsize), written); });
}

void encoder_release_stream(StreamContext* ctx) { stream_context_release(ctx); }

int encoder_stream_open(const StreamContext* ctx) { return ctx->input.stream_open ? 1 : 0; }

int64_t encoder_frames_coded(const StreamContext* ctx) { return ctx->rate.frames_coded; }

int64_t encoder_samples_taken(const StreamContext* ctx) { return ctx->input.input_samples; }

StreamFacts encoder_stream_facts(const StreamContext* ctx) {
    const EncoderConfig* config = &ctx->description;
    StreamFacts f{};
    f.frames = ctx->rate.frames_coded;
    f.delay = ENCODER_DELAY;
    f.length = input_at_output_rate(config, ctx->input.input_samples);
    f.padding = f.frames * config->framesize - f.delay - f.length;
    f.bytes = ctx->writing.bytes_delivered;
    return f;
}

int64_t encoder_length_at_output_rate(const EncoderConfig* config, int64_t n) {
    return input_at_output_rate(config, n);
}

void encoder_set_counts(StreamContext* ctx, int64_t input_samples, int64_t frames_coded,
                        int64_t bytes_delivered) {
    ctx->input.input_samples = input_samples;
    ctx->rate.frames_coded = frames_coded;
    ctx->writing.bytes_delivered = bytes_delivered;
}

int32_t encoder_info_frame_size(const StreamContext* ctx) {
    return ctx->description.write_vbr_info != 0 ? ctx->vbrtag.vbr_frame_size : 0;
}

void encoder_set_track_gain(StreamContext* ctx, double gain_db) {
    vbr_frame_set_radio_gain(&ctx->vbrtag, gain_db);
}

int encoder_build_info_frame(const StreamContext* ctx, unsigned char* frame,
                             const unsigned char first_header[4], int64_t stream_bytes, int quality,
                             int mpeg2, const char* version_text) {
    return vbr_frame_build(&ctx->vbrtag, frame, first_header, stream_bytes, quality, mpeg2,
                           version_text);
}

int64_t encoder_pending_bytes(const StreamContext* ctx) {
    return ctx->bs.buf != nullptr ? bitstream_pending_bytes(&ctx->bs) : 0;
}

int encoder_holds_output_buffer(const StreamContext* ctx) { return ctx->bs.buf != nullptr ? 1 : 0; }

void encoder_observe_call_ends(CallEndObserver observer) {
    call_end_observer.store(observer, std::memory_order_relaxed);
}

int encoder_workers_running(const StreamContext* ctx) {
    return pipeline_running(&ctx->pipeline) + pipeline_writing(&ctx->pipeline);
}

void encoder_fail_at_frame(StreamContext* ctx, int64_t frame_number) {
    ctx->rate.fail_at_frame = frame_number;
}

void encoder_skew_reservoir(StreamContext* ctx, int reservoir_bytes, int back_pointer_bytes) {
    ctx->reservoir.resv_size += 8 * reservoir_bytes;
    ctx->l3_side.main_data_begin += back_pointer_bytes;
}

RateState* encoder_rate_state(StreamContext* ctx) { return &ctx->rate; }

ResampleState* encoder_resampler(StreamContext* ctx) { return &ctx->input.resampler; }

DriverView encoder_driver_view(const StreamContext* ctx) {
    DriverView v{};
    v.mf_size = ctx->input.mf_size;
    v.sample_buffer[0] = ctx->input.sample_buffer[0];
    v.sample_buffer[1] = ctx->input.sample_buffer[1];
    v.resample_position[0] = ctx->input.resampler.position[0];
    v.resample_position[1] = ctx->input.resampler.position[1];
    v.slot_fraction = ctx->rate.slot_fraction;
    v.slot_lag = ctx->rate.slot_lag;
    v.stream_bits = static_cast<int32_t>(static_cast<uint32_t>(ctx->writing.stream_bits));
    v.last_frame_bits = ctx->writing.last_frame_bits;
    v.mid_side_ratio[0] = ctx->analysis.mid_side_ratio[0];
    v.mid_side_ratio[1] = ctx->analysis.mid_side_ratio[1];
    v.resume_consumed = ctx->input.resume.active ? ctx->input.resume.consumed : -1;
    return v;
}

}  // namespace krel
