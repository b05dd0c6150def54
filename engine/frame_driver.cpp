// The frame driver: a frame's analysis, rate loop and writing, and the
// hand-over of frames to the stream's workers.
#include "engine/frame_driver.h"

#include <cstdio>
#include <cstring>

#include "engine/assert.h"
#include "engine/bitstream.h"
#include "engine/filterbank.h"
#include "engine/frame_encoder.h"
#include "engine/frame_tables.h"
#include "engine/psymodel.h"
#include "engine/quantize.h"
#include "engine/status.h"
#include "engine/stream_context.h"
#include "engine/testing.h"
#include "engine/vbrtag.h"

namespace krel {

Delivery drain_into(StreamContext* ctx, unsigned char* out, Room room) {
    if (room.kind == Room::Kind::hold || (room.kind == Room::Kind::limited && room.bytes == 0)) {
        return bitstream_pending_bytes(&ctx->bs) > 0 ? NOTHING_DELIVERED : delivered(0);
    }
    const int n =
        bitstream_drain(out, room.kind == Room::Kind::unlimited ? 0 : room.bytes, &ctx->bs);
    if (n < 0) return NOTHING_DELIVERED;
    vbr_frame_note_delivered(&ctx->vbrtag, ctx->writing.bytes_delivered, out, n);
    ctx->writing.bytes_delivered += n;
    return delivered(n);
}

Room room_left(Room room_total, int written) {
    if (room_total.kind != Room::Kind::limited) return room_total;
    return Room{Room::Kind::limited, room_total.bytes - written};
}

void decide_frame_padding(RateState* rate, const EncoderConfig* c, FrameRecord* frame) {
    frame->padding_bit = 0;
    if (c->vbr_enabled != 0) return;
    if (rate->slot_fraction != 0) {
        // Pad whenever the frames sent fall a slot behind the average, so
        // that the long-run length equals it.
        if (rate->slot_fraction - 1 < rate->slot_lag) {
            rate->slot_lag -= rate->slot_fraction;
        } else {
            frame->padding_bit = 1;
            rate->slot_lag += 1 - rate->slot_fraction;
        }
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
    return mode_extension;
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

// The rate loop of an analysed frame: its record (number, padding, the
// analysis's block types and mid/side choice) and what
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
    frame.number = ctx->rate.frames_coded;
    frame.bitrate_index = c->bitrate_index;
    frame.mode_extension = 0;

    SideInfo* side = &ctx->l3_side;
    KREL_CHECK_TEXT(mf_size >= BLKSIZE + c->framesize - FFTOFFSET,
                    "mf_size>=(BLKSIZE+gfp->framesize-FFTOFFSET)");
    decide_frame_padding(&ctx->rate, c, &frame);
    // A test's stand-in for a broken invariant met in the rate loop.
    KREL_CHECK(frame.number != ctx->rate.fail_at_frame);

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
    ctx->rate.frames_coded += 1;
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
        static_cast<uint32_t>(ctx->bs.total_bits) - static_cast<uint32_t>(ctx->writing.stream_bits);
    ctx->writing.last_frame_bits = static_cast<int32_t>(frame_bits_sent);
    if (frame_bits_sent % 8 != 0) {
        fprintf(stderr, "Sent %ld bits = %ld slots plus %ld\n", static_cast<long>(frame_bits_sent),
                static_cast<long>(frame_bits_sent / 8), static_cast<long>(frame_bits_sent % 8));
    }
    ctx->writing.stream_bits += frame_bits_sent;

    const Delivery n = drain_into(ctx, call->out + call->total, room_left(call->room, call->total));
    if (c->write_vbr_info != 0)
        vbr_frame_account(&ctx->vbrtag, static_cast<int64_t>(ctx->writing.stream_bits / 8));
    if (n.kept) {
        call->held = true;
    } else {
        call->total += n.bytes;
    }
}

// The coding of an analysed frame on the caller's thread alone: the rate
// loop, then the writing into the call's output.
void code_frame(StreamContext* ctx, FrameAnalysis* a, int mf_size, CallOutput* call) {
    CodedFrame f;
    rate_frame(ctx, a, mf_size, &f);
    write_frame(ctx, &f, call);
}

}  // namespace

// The analysis of a slot on the stream's worker.
void analyze_slot(StreamContext* ctx, FrameSlot* slot) {
    analyze_frame(&ctx->filterbank, &ctx->psy, ctx->analysis.mid_side_ratio,
                  ctx->analysis.side_energy_ratio, &ctx->description, slot->samples[0],
                  slot->samples[1], &slot->analysis);
}

// The writing of a coded frame on the stream's writer.
void write_slot(StreamContext* ctx, CodedFrame* f) { write_frame(ctx, f, f->output); }

void encode_frame(StreamContext* ctx, const int16_t* channel0, const int16_t* channel1, int mf_size,
                  CallOutput* call) {
    FrameAnalysis a;
    analyze_frame(&ctx->filterbank, &ctx->psy, ctx->analysis.mid_side_ratio,
                  ctx->analysis.side_energy_ratio, &ctx->description, channel0, channel1, &a);
    code_frame(ctx, &a, mf_size, call);
}

// Hands the frame at the front of the frame buffer to the worker.
void submit_frame(StreamContext* ctx, const int16_t (*sample_buffer)[MFSIZE], int mf_needed) {
    FrameSlot* slot = pipeline_next_slot(&ctx->pipeline);
    KREL_CHECK(mf_needed <= FRAME_INPUT_SAMPLES);
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) {
        memcpy(slot->samples[ch], sample_buffer[ch],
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

}  // namespace krel
