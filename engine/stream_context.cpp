// Creation and release of a stream's context.
#include "engine/stream_context.h"

#include <new>

#include "engine/memory.h"

namespace krel {

StreamContext* stream_context_create() {
    void* block = alloc_zeroed(sizeof(StreamContext), "context");
    return block != nullptr ? new (block) StreamContext() : nullptr;
}

void stream_context_release(StreamContext* ctx) {
    pipeline_stop(&ctx->pipeline);
    bitstream_release(&ctx->bs);
    frame_encoder_release(&ctx->frame_encoder);
    frame_assembly_release(&ctx->assembly);
    vbrtag_release(&ctx->vbrtag);
    // Fresh records in place: a context is too large for a temporary.
    ctx->~StreamContext();
    new (ctx) StreamContext();
}

void stream_context_destroy(StreamContext* ctx) {
    if (ctx == nullptr) return;
    stream_context_release(ctx);
    ctx->~StreamContext();
    alloc_free(ctx);
}

}  // namespace krel
