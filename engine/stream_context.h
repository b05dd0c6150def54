// The state of one stream: its description and every unit's record, owned
// together. A stream begins in a fresh context: encoder_prepare resolves the
// description into it and runs every unit's setup once; any number of
// contexts may encode at once, each on its own thread or interleaved on one. What every stream
// shares (quantizer, window and transform tables, the model's tables per
// rate, the Huffman tables) is built once per process and only read.
//
// Within a stream each record has one owner. The caller's thread owns the
// input stage and the rate loop (rate, l3_side, quant, reservoir,
// progress); the analysis (analysis, filterbank, psy) and the writing
// (writing, bs, frame_encoder, assembly, vbrtag) are owned by the stream's
// workers while they run (engine/pipeline) and by the caller's thread when
// they do not. Frames cross between owners only through the pipeline's two
// rings: the input and analysis of a frame (FrameSlot) from the caller to
// the analysis and back, and a coded frame (CodedFrame) from the rate loop
// to the writing; the ring's counts order each hand-over. Between feeding
// calls no frame is in flight and every record is the caller's.
#pragma once

#include "engine/bitstream.h"
#include "engine/filterbank.h"
#include "engine/frame_assembly.h"
#include "engine/frame_driver.h"
#include "engine/frame_encoder.h"
#include "engine/krel.h"
#include "engine/pipeline.h"
#include "engine/psymodel.h"
#include "engine/quantize_pvt.h"
#include "engine/reservoir.h"
#include "engine/status.h"
#include "engine/vbrtag.h"

namespace krel {

struct StreamContext {
    EncoderConfig description{};  // written by encoder_prepare only, then read-only
    InputStage input{};           // the caller's: the input stage and the stream's course
    AnalysisState analysis{};     // the analysis's
    RateState rate{};             // the rate loop's
    WritingState writing{};       // the writing's
    BitStream bs{};               // the output buffer (allocated by encoder_prepare)
    SideInfo l3_side{};
    FilterbankState filterbank{};
    PsyState psy{};
    QuantizerState quant{};
    ReservoirState reservoir{};
    FrameEncoderState frame_encoder{};
    FrameAssemblyState assembly{};
    VbrTagState vbrtag{};
    PipelineState pipeline{};  // the analysis worker, when the stream has one
};

// Frees what the stream holds (bit stream buffer, part buffers, links, the
// VBR table) and leaves every record fresh.
void stream_context_release(StreamContext* ctx);

}  // namespace krel
