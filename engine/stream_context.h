// The state of one stream: its description and every unit's record, owned
// together. A stream begins in a fresh context: encoder_prepare resolves the
// description into it and runs every unit's setup once; any number of
// contexts may encode at once, each on its own thread or interleaved on one. What every stream
// shares (quantizer, window and transform tables, the model's tables per
// rate, the Huffman tables) is built once per process and only read.
#pragma once

#include "engine/bitstream.h"
#include "engine/filterbank.h"
#include "engine/frame_assembly.h"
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
    DriverState driver{};         // input stage, frame driver, the stream's course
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

// A fresh context on the heap, or null (after "Unable to allocate context"
// on stderr) when memory cannot be had.
[[nodiscard]] StreamContext* stream_context_create();

// Frees what the stream holds and the context itself. Null is harmless.
void stream_context_destroy(StreamContext* ctx);

// Frees what the stream holds (bit stream buffer, part buffers, links, the
// VBR table) and leaves every record fresh.
void stream_context_release(StreamContext* ctx);

}  // namespace krel
