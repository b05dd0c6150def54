// Hours of audio through the encoder object: a VBR stream held at 320 kbit/s
// whose bit count passes 2^32 (512 MB, some 3.7 hours) a sixth of the way
// before its end, so that a sixth of the information frame's table of
// contents lies past it. Every frame passes the stream checker, and the
// completed information frame counts the stream's frames and bytes, and its
// table of contents points into the stream where the playing time says.
//
// 32 kHz carries 320 kbit/s with the fewest samples. Two channels coded
// apart: a single channel's share of a 320 kbit/s minimum at 32 kHz would be
// more than the 4095 bits one granule can carry.
//
// Under AddressSanitizer (make asan) the same test runs on 5 minutes of
// audio: hours take far too long there. The wrap is covered there by the
// unit tests of the bit writer and of the VBR accounting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/vbrtag.h"
#include "krelcom/krelcom.h"
#include "krelcom/krelobject.h"
#include "tests/support/reference.h"
#include "tests/support/stream_checker.h"

namespace krel::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int SOAK_SECONDS = 5 * 60;
constexpr bool PASSES_THE_WRAP = false;
#else
constexpr int SOAK_SECONDS = 16200;  // 4 h 30 min: 648 MB, the last sixth past 512 MB
constexpr bool PASSES_THE_WRAP = true;
#endif
constexpr int RATE = 32000;

// One second of the signal, generated from its position: a tone gliding
// through the band, a slow second partial and a little noise, so that the
// frames never fall silent.
void second_of_signal(int64_t second, std::vector<int16_t>* block) {
    uint32_t noise = static_cast<uint32_t>(second) * 2654435761u + 1u;
    for (int i = 0; i < RATE; ++i) {
        const double t = static_cast<double>(second) + static_cast<double>(i) / RATE;
        const double glide = 200.0 + 3000.0 * (0.5 + 0.5 * std::sin(2 * M_PI * t / 97.0));
        noise = noise * 1664525u + 1013904223u;
        const double v = 9000 * std::sin(2 * M_PI * glide * t) +
                         4000 * std::sin(2 * M_PI * 440.0 * t + std::sin(t)) +
                         static_cast<double>(static_cast<int32_t>(noise >> 20) - 2048);
        (*block)[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v));
    }
}

TEST(Soak, HoursAtThreeHundredTwentyKbitStayExact) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    auto* object = new krelcom::KrelObject();
    object->AddRef();
    const std::unique_ptr<IUnknown, void (*)(IUnknown*)> hold(static_cast<IKrelEncoder*>(object),
                                                              [](IUnknown* u) { u->Release(); });
    IKrelEncoder* encoder = object;
    const std::pair<uint32_t, int32_t> params[] = {
        {PARAM_INPUT_CHANNELS, 2}, {PARAM_CHANNEL_MODE, 0},      {PARAM_INPUT_RATE, RATE},
        {PARAM_OUTPUT_RATE, RATE}, {PARAM_QUALITY, 9},           {PARAM_VBR, 1},
        {PARAM_VBR_QUALITY, 0},    {PARAM_VBR_MIN_BITRATE, 320}, {PARAM_VBR_MAX_BITRATE, 320},
        {PARAM_VBR_INFO_FRAME, 1},
    };
    for (const auto& p : params) ASSERT_EQ(encoder->SetParameter(p.first, p.second), S_OK);
    ASSERT_EQ(encoder->Initialize(), S_OK);

    CheckOptions options;
    options.leading_zero_bytes = static_cast<size_t>(VBR_FRAME_BYTES[2]);  // 32 kHz
    StreamWalk walk(options, false);
    std::vector<int64_t> frame_ends;  // stream offset after each audio frame
    walk.on_frame([&](const CheckedFrame& f) {
        if (!f.info_frame) frame_ends.push_back(static_cast<int64_t>(f.offset) + f.frame_bytes);
    });

    std::vector<int16_t> block(RATE), right(RATE);
    std::vector<uint8_t> out(1 << 18);
    int64_t total = 0;
    for (int64_t second = 0; second < SOAK_SECONDS; ++second) {
        second_of_signal(second, &block);
        right = block;
        int32_t count = 0;
        ASSERT_EQ(encoder->EncodeBuffer(block.data(), right.data(), RATE, out.data(),
                                        static_cast<int32_t>(out.size()), &count),
                  S_OK);
        ASSERT_GE(count, 0);
        walk.feed(out.data(), static_cast<size_t>(count));
        total += count;
    }
    int32_t count = 0;
    ASSERT_EQ(encoder->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count), S_OK);
    walk.feed(out.data(), static_cast<size_t>(count));
    total += count;

    const StreamCheck check = walk.finish();
    ASSERT_TRUE(check.ok) << check.describe();
    if (PASSES_THE_WRAP) {
        ASSERT_GT(total * 8, int64_t{1} << 32);
    }
    const auto frames = static_cast<int64_t>(frame_ends.size());
    EXPECT_EQ(frames, walk.audio_frames());
    EXPECT_EQ(frame_ends.back(), total);

    IKrelStreamInfo* info = nullptr;
    ASSERT_EQ(encoder->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
    const std::unique_ptr<IUnknown, void (*)(IUnknown*)> hold_info(
        info, [](IUnknown* u) { u->Release(); });
    uint8_t head[288];  // the largest reserved frame
    int32_t head_bytes = 0;
    ASSERT_EQ(info->GetInfoFrame(head, sizeof head, &head_bytes), S_OK);
    ASSERT_EQ(head_bytes, VBR_FRAME_BYTES[2]);
    int32_t facts_frames = 0, facts_bytes = 0, delay = 0, padding = 0;
    ASSERT_EQ(info->GetStreamFacts(&facts_frames, &facts_bytes, &delay, &padding), S_OK);

    // The information frame holds the stream's frames and bytes, and entry
    // i of its table the stream position of i % of the frames (in 256ths).
    VbrFrameInfo tag{};
    ASSERT_EQ(vbr_frame_parse(&tag, head, static_cast<size_t>(head_bytes)), 1);
    EXPECT_EQ(tag.flags, VBR_HAS_FRAMES | VBR_HAS_BYTES | VBR_HAS_TOC | VBR_HAS_QUALITY);
    EXPECT_EQ(tag.frame_count, frames);
    EXPECT_EQ(static_cast<uint32_t>(tag.byte_count), static_cast<uint64_t>(total));
    EXPECT_EQ(tag.seek_table[0], 0);
    for (int i = 1; i < 100; ++i) {
        const int64_t at = frame_ends[static_cast<size_t>(frames * i / 100)];
        EXPECT_NEAR(tag.seek_table[i], 256.0 * static_cast<double>(at) / total, 1.0) << i;
    }
    EXPECT_EQ(facts_frames, frames);
    EXPECT_EQ(facts_bytes, total);
}

}  // namespace
}  // namespace krel::test
