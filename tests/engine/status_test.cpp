#include "engine/status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace krel {
namespace {

TEST(Status, VersionTexts) {
    EXPECT_STREQ(engine_version_text(), "3.70");
    EXPECT_STREQ(model_version_text(), "0.77");
    // At most 20 characters copied, the terminator with them when it fits.
    char area[21];
    // With the buffer full of 'x', the comparison holds only if the copy writes its own
    // terminator.
    std::memset(area, 'x', sizeof area);
    copy_engine_version(0, area);
    EXPECT_STREQ(area, "3.70");
}

// The information frame's quality field is the VBR quality scaled to 0..100,
// and an out-of-range quality keeps the low 32 bits of its product.
TEST(Status, VbrFrameQualityScalesTheVbrQuality) {
    const struct {
        int32_t vbr_quality;
        int expected;
    } cases[] = {
        {0, 0},
        {1, 11},
        {4, 44},
        {8, 88},
        {9, 100},
        {-9, -100},
        {INT32_MAX,
         static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(INT32_MAX) * 100 / 9))}};
    for (const auto& c : cases) {
        EncoderConfig config{};
        config.vbr_quality = c.vbr_quality;
        EXPECT_EQ(vbr_frame_quality(&config), c.expected) << c.vbr_quality;
    }
}

}  // namespace
}  // namespace krel
