// Configuration resolution on its own: a function of the client's record,
// with no stream behind it. (The resolved values themselves are checked
// through encoder_prepare in krel_test.)
#include "engine/resolve.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/krel.h"
#include "tests/support/context.h"

namespace krel {
namespace {

EncoderConfig client(void (*change)(EncoderConfig*)) {
    EncoderConfig c;
    std::memset(&c, 0, sizeof c);
    encoder_set_defaults(&c);
    change(&c);
    return c;
}

struct Case {
    const char* name;
    void (*change)(EncoderConfig*);
};

const Case CASES[] = {
    {"defaults", [](EncoderConfig*) {}},
    {"mono 22.05 kHz input",
     [](EncoderConfig* c) {
         c->input_channels = 1;
         c->input_rate_hz = 22050;
     }},
    {"vbr with bounds",
     [](EncoderConfig* c) {
         c->vbr_enabled = 1;
         c->vbr_min_kbps = 64;
         c->vbr_max_kbps = 192;
     }},
    {"low bitrate lowers the rate", [](EncoderConfig* c) { c->bitrate_kbps = 32; }},
    {"filters",
     [](EncoderConfig* c) {
         c->lowpass_hz = 12000;
         c->highpass_hz = 120;
         c->highpass_width_hz = 80;
     }},
};

// Resolution gives exactly the record encoder_prepare leaves: the stream's
// setup adds nothing to the configuration, and resolving needs no context.
TEST(Resolution, EqualsWhatPrepareLeavesAndTouchesOnlyItsRecord) {
    for (const Case& c : CASES) {
        const EncoderConfig in = client(c.change);
        const EncoderConfig before = in;
        EncoderConfig resolved;
        std::memset(&resolved, 0x5A, sizeof resolved);
        ASSERT_EQ(resolve_configuration(&in, &resolved), ResolveResult::resolved) << c.name;
        EXPECT_EQ(std::memcmp(&in, &before, sizeof in), 0) << c.name << ": client record changed";

        const test::ContextPtr ctx = test::make_context();
        ASSERT_EQ(encoder_prepare(ctx.get(), &in), Status::ok) << c.name;
        EXPECT_EQ(std::memcmp(encoder_stream_description(ctx.get()), &resolved, sizeof resolved), 0)
            << c.name;
        encoder_release_stream(ctx.get());

        // The same client record resolves the same way every time.
        EncoderConfig again;
        std::memset(&again, 0, sizeof again);
        ASSERT_EQ(resolve_configuration(&in, &again), ResolveResult::resolved) << c.name;
        EXPECT_EQ(std::memcmp(&again, &resolved, sizeof again), 0) << c.name;
    }
}

TEST(Resolution, RefusalsAreNamedResults) {
    EncoderConfig out;
    testing::internal::CaptureStderr();
    const EncoderConfig bad_rate = client([](EncoderConfig* c) { c->input_rate_hz = 0; });
    EXPECT_EQ(resolve_configuration(&bad_rate, &out), ResolveResult::illegal_value);
    const EncoderConfig bad_bitrate = client([](EncoderConfig* c) { c->bitrate_kbps = 100; });
    EXPECT_EQ(resolve_configuration(&bad_bitrate, &out), ResolveResult::illegal_value);
    (void)testing::internal::GetCapturedStderr();
    // Level 0 is refused after its switches are set.
    const EncoderConfig zero = client([](EncoderConfig* c) { c->quality_level = 0; });
    EXPECT_EQ(resolve_configuration(&zero, &out), ResolveResult::quality_zero);
    EXPECT_EQ(out.subband_filter_off, 1);
    EXPECT_EQ(out.noise_measure_on, 3);
    EXPECT_EQ(out.region_search_mode, 2);
}

}  // namespace
}  // namespace krel
