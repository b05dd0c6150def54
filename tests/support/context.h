// A stream context owned by a test: created fresh, destroyed with its owner.
#pragma once

#include <memory>

#include "engine/stream_context.h"

namespace krel::test {

struct ContextDeleter {
    void operator()(StreamContext* ctx) const { stream_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<StreamContext, ContextDeleter>;

inline ContextPtr make_context() { return ContextPtr(stream_context_create()); }

}  // namespace krel::test
