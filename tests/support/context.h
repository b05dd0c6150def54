// A stream context owned by a test: created fresh, destroyed with its owner.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/assert.h"
#include "engine/krel.h"

namespace krel::test {

struct ContextDeleter {
    void operator()(StreamContext* ctx) const { stream_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<StreamContext, ContextDeleter>;

inline ContextPtr make_context() { return ContextPtr(stream_context_create()); }

}  // namespace krel::test

namespace krel::test {

// The engine's feeding and finishing calls as most tests make them: the
// bytes delivered, or -1 for any status but ok (a test that cares which
// status it is calls the engine itself).
inline int bytes_or_fail(Status status, int written) { return status == Status::ok ? written : -1; }
inline int feed_pcm(StreamContext* ctx, int16_t* left, int16_t* right, int nsamples,
                    unsigned char* out, int outsize) {
    int written = 0;
    const Status status = encoder_feed_pcm(ctx, left, right, nsamples, out, outsize, &written);
    return bytes_or_fail(status, written);
}
inline int feed_pairs(StreamContext* ctx, int16_t* samples, int nsamples, unsigned char* out,
                      int outsize) {
    int written = 0;
    const Status status = encoder_feed_interleaved(ctx, samples, nsamples, out, outsize, &written);
    return bytes_or_fail(status, written);
}
inline int flush_bytes(StreamContext* ctx, unsigned char* out, int outsize) {
    int written = 0;
    const Status status = encoder_flush(ctx, out, outsize, &written);
    return bytes_or_fail(status, written);
}

}  // namespace krel::test

// Runs `statement`, expecting a failed engine check: it throws
// InvariantBroken (which only the engine's entry points catch) after
// printing "Assertion failed: <text>, ..." with a text matching `pattern`.
#define EXPECT_CHECK_FAILS(statement, pattern)                                   \
    do {                                                                         \
        testing::internal::CaptureStderr();                                      \
        bool check_failed_ = false;                                              \
        try {                                                                    \
            statement;                                                           \
        } catch (const ::krel::InvariantBroken&) {                               \
            check_failed_ = true;                                                \
        }                                                                        \
        const std::string check_text_ = testing::internal::GetCapturedStderr();  \
        EXPECT_TRUE(check_failed_) << #statement;                                \
        EXPECT_THAT(check_text_, testing::ContainsRegex(pattern)) << #statement; \
    } while (0)
