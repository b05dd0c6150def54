#include "engine/frame_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "engine/bitstream.h"
#include "engine/testing.h"
#include "tests/support/context.h"

namespace krel {
namespace {

// The assembly's stream state; each test starts from a fresh one.
FrameAssemblyState assembly_state;

using Bits = std::vector<int>;  // one 0/1 per bit, stream order

Bits to_bits(const std::vector<unsigned char>& bytes) {
    Bits bits;
    for (unsigned char b : bytes)
        for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
    return bits;
}

uint32_t read_bits(const Bits& bits, size_t pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(bits.at(pos + i));
    return v;
}

// A frame made of recognisable fields: the header is a 12-bit sync and a
// 20-bit frame number, every side-information byte holds the frame number's
// low byte, and the main data is a list of fields of any width.
struct FramePlan {
    int frame_bytes;
    int side_bytes;  // header included
    std::vector<std::pair<uint32_t, int>> main_fields;
};

// Owns the part buffers of one frame description, as the frame encoder does.
class FrameBuilder {
  public:
    FrameBuilder(int granules, int channels) : granules_(granules), channels_(channels) {
        for (PartBuffer*& b : all_) b = part_buffer_new(4);
    }
    ~FrameBuilder() {
        for (PartBuffer* b : all_) part_buffer_free(b);
    }
    FrameBuilder(const FrameBuilder&) = delete;
    FrameBuilder& operator=(const FrameBuilder&) = delete;

    // Side bytes: one in each channel and granule part, the rest in the frame
    // part. The main fields are cut at random points into the main-data
    // parts, in the order the assembly writes them.
    const FrameParts* build(int number, const FramePlan& plan, std::mt19937* rng) {
        for (PartBuffer* b : all_) b->part->count = 0;
        put(header(), 0xFFF, 12);
        put(header(), static_cast<uint32_t>(number), 20);
        const uint32_t mark = static_cast<uint32_t>(number) & 0xFF;
        int extra_side = plan.side_bytes - 4 - channels_ - granules_ * channels_;
        EXPECT_GE(extra_side, 0);
        for (int i = 0; i < extra_side; ++i) put(frame_side(), mark, 8);
        for (int ch = 0; ch < channels_; ++ch) put(channel(ch), mark, 8);
        for (int gr = 0; gr < granules_; ++gr)
            for (int ch = 0; ch < channels_; ++ch) put(granule(gr, ch), mark, 8);

        std::vector<PartBuffer**> main_slots;
        for (int gr = 0; gr < granules_; ++gr)
            for (int ch = 0; ch < channels_; ++ch) {
                main_slots.push_back(&all_[8 + gr * 2 + ch]);
                main_slots.push_back(&all_[12 + gr * 2 + ch]);
                main_slots.push_back(&all_[16 + gr * 2 + ch]);
            }
        main_slots.push_back(&all_[20]);
        size_t slot = 0;
        std::uniform_int_distribution<int> move_on(0, 3);
        for (const auto& field : plan.main_fields) {
            while (slot + 1 < main_slots.size() && move_on(*rng) == 0) ++slot;
            *main_slots[slot] = part_buffer_put(*main_slots[slot], field.first, field.second);
        }

        parts_ = FrameParts{};
        parts_.frame_length = plan.frame_bytes * 8;
        parts_.n_granules = granules_;
        parts_.n_channels = channels_;
        parts_.header_part = all_[0]->part;
        parts_.frame_side_part = all_[1]->part;
        for (int ch = 0; ch < channels_; ++ch) parts_.channel_side_parts[ch] = all_[2 + ch]->part;
        for (int gr = 0; gr < granules_; ++gr)
            for (int ch = 0; ch < channels_; ++ch) {
                parts_.granule_side_parts[gr][ch] = all_[4 + gr * 2 + ch]->part;
                parts_.scalefactor_parts[gr][ch] = all_[8 + gr * 2 + ch]->part;
                parts_.huffman_parts[gr][ch] = all_[12 + gr * 2 + ch]->part;
                parts_.extra_spectrum_parts[gr][ch] = all_[16 + gr * 2 + ch]->part;
            }
        parts_.ancillary_part = all_[20]->part;
        return &parts_;
    }

  private:
    PartBuffer** header() { return &all_[0]; }
    PartBuffer** frame_side() { return &all_[1]; }
    PartBuffer** channel(int ch) { return &all_[2 + ch]; }
    PartBuffer** granule(int gr, int ch) { return &all_[4 + gr * 2 + ch]; }
    static void put(PartBuffer** b, uint32_t v, int n) { *b = part_buffer_put(*b, v, n); }

    int granules_;
    int channels_;
    PartBuffer* all_[21] = {};
    FrameParts parts_{};
};

// Splits `bits` into fields of random width 1..32.
std::vector<std::pair<uint32_t, int>> cut_fields(const Bits& bits, std::mt19937* rng) {
    std::vector<std::pair<uint32_t, int>> fields;
    std::uniform_int_distribution<int> width(1, 32);
    size_t pos = 0;
    while (pos < bits.size()) {
        const int n = std::min<int>(width(*rng), static_cast<int>(bits.size() - pos));
        fields.emplace_back(read_bits(bits, pos, n), n);
        pos += static_cast<size_t>(n);
    }
    return fields;
}

class FrameAssemblyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        frame_assembly_release(&assembly_state);
        ASSERT_EQ(bitstream_init(&bs_), 0);
        reset_frame_assembly(&assembly_state);
    }
    void TearDown() override {
        frame_assembly_release(&assembly_state);
        bitstream_release(&bs_);
    }

    // Moves every complete byte written so far into out_.
    void drain() {
        std::vector<unsigned char> tmp(BITSTREAM_BUFFER_SIZE);
        const int n = bitstream_drain(tmp.data(), 0, &bs_);
        ASSERT_GE(n, 0);
        out_.insert(out_.end(), tmp.begin(), tmp.begin() + n);
    }

    int assemble(const FrameParts* parts) {
        FrameOutcome outcome{};
        assemble_frame(&assembly_state, &bs_, parts, &outcome);
        drain();
        return outcome.next_main_data_begin;
    }

    void flush() {
        FrameOutcome outcome{};
        outcome.next_main_data_begin = -1;
        flush_frames(&assembly_state, &bs_, &outcome);
        EXPECT_EQ(outcome.next_main_data_begin, 0);
        drain();
        EXPECT_EQ(bs_.buf_free_bits, 8) << "the stream must end on a byte";
    }

    BitStream bs_{};
    std::vector<unsigned char> out_;
};

// Walks the output with the known frame layout: a header at every frame
// start, the side bytes marked, and the main-data regions joined in order.
// Returns the joined main data.
Bits walk_frames(const std::vector<unsigned char>& out, const std::vector<FramePlan>& frames,
                 int first_number) {
    const Bits bits = to_bits(out);
    Bits main_data;
    size_t pos = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "frame " << k);
        EXPECT_LE(pos + frames[k].frame_bytes * 8u, bits.size());
        if (pos + frames[k].frame_bytes * 8u > bits.size()) break;
        EXPECT_EQ(read_bits(bits, pos, 12), 0xFFFu);
        EXPECT_EQ(read_bits(bits, pos + 12, 20), static_cast<uint32_t>(first_number + k));
        for (int i = 4; i < frames[k].side_bytes; ++i)
            EXPECT_EQ(read_bits(bits, pos + 8 * i, 8), (first_number + k) & 0xFF)
                << "side byte " << i;
        main_data.insert(main_data.end(),
                         bits.begin() + static_cast<long>(pos) + 8 * frames[k].side_bytes,
                         bits.begin() + static_cast<long>(pos) + 8 * frames[k].frame_bytes);
        pos += 8u * static_cast<size_t>(frames[k].frame_bytes);
    }
    EXPECT_EQ(pos, bits.size()) << "bytes after the last frame";
    return main_data;
}

TEST_F(FrameAssemblyTest, FirstFrameWritesHeaderSideThenMainData) {
    std::mt19937 rng(1);
    FrameBuilder builder(1, 1);
    const FramePlan frame{100, 9, {{0xAB, 8}, {0xCDEF, 16}, {0x12345678, 32}}};
    EXPECT_EQ(assemble(builder.build(0, frame, &rng)), 100 - 9 - 7);
    const std::vector<unsigned char> expected = {0xFF, 0xF0, 0x00, 0x00, 0,    0,    0,    0,
                                                 0,    0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(out_, expected);
    const FrameAssemblyCounters c = frame_assembly_counters(&assembly_state);
    EXPECT_EQ(c.this_frame_size, 800);
    EXPECT_EQ(c.bit_count, 16 * 8);
    EXPECT_EQ(c.bits_remaining, 800 - 128);
    EXPECT_EQ(c.side_queue_length, 0);
}

TEST_F(FrameAssemblyTest, MainDataFillsTheOpenFrameBeforeTheNextHeader) {
    std::mt19937 rng(2);
    FrameBuilder builder(1, 1);
    // Frame 0 leaves 3 bytes free; frame 1 carries 5 bytes.
    const FramePlan f0{12, 6, {{0x11, 8}, {0x22, 8}, {0x33, 8}}};
    const FramePlan f1{12, 6, {{0xA1A2A3, 24}, {0xA4A5, 16}}};
    EXPECT_EQ(assemble(builder.build(0, f0, &rng)), 3);
    EXPECT_EQ(assemble(builder.build(1, f1, &rng)), 4);
    const std::vector<unsigned char> expected = {
        0xFF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0xA1, 0xA2, 0xA3,  // frame 0
        0xFF, 0xF0, 0x00, 0x01, 0x01, 0x01, 0xA4, 0xA5};                         // frame 1
    EXPECT_EQ(out_, expected);
}

TEST_F(FrameAssemblyTest, FieldMeetingAFrameBoundaryWithFiveBitsLeft) {
    std::mt19937 rng(3);
    FrameBuilder builder(1, 1);
    // 20-byte frames, 8 side bytes: 96 bits of main-data space each.
    const FramePlan f0{20, 8, {{0, 32}, {0, 32}, {0, 24}}};  // leaves 8 bits
    const FramePlan f1{20, 8, {{0x5, 3}, {0xDEADBEEF, 32}, {0x1F, 5}}};
    EXPECT_EQ(assemble(builder.build(0, f0, &rng)), 1);
    EXPECT_EQ(assemble(builder.build(1, f1, &rng)), 8);
    const Bits bits = to_bits(out_);
    ASSERT_EQ(bits.size(), 2u * 20 * 8 - 64);
    // The last byte of frame 0: the 3-bit field, then the top 5 bits of the
    // 32-bit field.
    EXPECT_EQ(read_bits(bits, 152, 3), 0x5u);
    EXPECT_EQ(read_bits(bits, 155, 5), 0xDEADBEEFu >> 27);
    // Frame 1's header and side information come next, then the low 27 bits.
    EXPECT_EQ(read_bits(bits, 160, 12), 0xFFFu);
    EXPECT_EQ(read_bits(bits, 172, 20), 1u);
    EXPECT_EQ(read_bits(bits, 160 + 64, 27), 0xDEADBEEFu & 0x7FFFFFF);
    EXPECT_EQ(read_bits(bits, 160 + 64 + 27, 5), 0x1Fu);
}

TEST_F(FrameAssemblyTest, FrameWithoutMainDataStaysQueued) {
    std::mt19937 rng(4);
    FrameBuilder builder(2, 2);
    const FramePlan f0{50, 17, {{0xCAFE, 16}}};
    const FramePlan f1{60, 17, {}};
    EXPECT_EQ(assemble(builder.build(0, f0, &rng)), 50 - 17 - 2);
    const size_t after_first = out_.size();
    EXPECT_EQ(assemble(builder.build(1, f1, &rng)), 31 + 60 - 17);
    EXPECT_EQ(out_.size(), after_first) << "frame 1's header is written only when data reaches it";
    const FrameAssemblyCounters c = frame_assembly_counters(&assembly_state);
    EXPECT_EQ(c.side_queue_length, 1);
    EXPECT_EQ(c.queued_links, 1);
    EXPECT_EQ(c.queued_frame_bits, 480);
    EXPECT_EQ(c.queued_side_bits, 17 * 8);
}

TEST_F(FrameAssemblyTest, FlushCompletesTheOpenFrame) {
    std::mt19937 rng(5);
    FrameBuilder builder(1, 2);
    // 200 bits free after the main data.
    const FramePlan f0{60, 10, {{0, 32}, {0x77, 8}, {0, 32}, {0, 32}, {0, 32}, {0, 32}, {0, 32}}};
    ASSERT_EQ(60 * 8 - 80 - 200, 200);
    EXPECT_EQ(assemble(builder.build(0, f0, &rng)), 25);
    const size_t before = out_.size();
    flush();
    EXPECT_EQ(out_.size(), before + 25);
    for (size_t i = before; i < out_.size(); ++i) EXPECT_EQ(out_[i], 0);
    const FrameAssemblyCounters c = frame_assembly_counters(&assembly_state);
    EXPECT_EQ(c.this_frame_size, 0);
    EXPECT_EQ(c.bit_count, 0);
    EXPECT_EQ(c.bits_remaining, 0);
    EXPECT_EQ(c.side_queue_length, 0);
    EXPECT_EQ(c.free_links_length, 0);
}

TEST_F(FrameAssemblyTest, FlushEmitsAndCompletesQueuedFramesInOrder) {
    std::mt19937 rng(6);
    FrameBuilder builder(1, 1);
    const std::vector<FramePlan> frames = {{30, 9, {{0x99, 8}}}, {40, 9, {}}, {35, 9, {}}};
    for (size_t k = 0; k < frames.size(); ++k)
        (void)assemble(builder.build(static_cast<int>(k), frames[k], &rng));
    flush();
    const Bits main_data = walk_frames(out_, frames, 0);
    ASSERT_EQ(main_data.size(), 8u * (21 + 31 + 26));
    EXPECT_EQ(read_bits(main_data, 0, 8), 0x99u);
    for (size_t i = 8; i < main_data.size(); ++i) ASSERT_EQ(main_data[i], 0) << "bit " << i;
}

TEST_F(FrameAssemblyTest, FlushOfAnEmptyStreamWritesNothing) {
    flush();
    EXPECT_TRUE(out_.empty());
}

// Frames whose main-data space is smaller than one field: the field runs
// over two boundaries (MPEG-2 at 8 kbit/s, 24 kHz, stereo has 24 bits).
TEST_F(FrameAssemblyTest, FieldSpanningMoreThanOneFrame) {
    std::mt19937 rng(7);
    FrameBuilder builder(1, 1);
    const std::vector<FramePlan> frames = {
        {9, 6, {}}, {9, 6, {}}, {9, 6, {{0x5, 3}, {0xABCD, 16}, {0x89ABCDEF, 32}, {0x15, 5}}}};
    EXPECT_EQ(assemble(builder.build(0, frames[0], &rng)), 3);
    EXPECT_EQ(assemble(builder.build(1, frames[1], &rng)), 6);
    EXPECT_EQ(assemble(builder.build(2, frames[2], &rng)), 2);
    flush();
    const Bits main_data = walk_frames(out_, frames, 0);
    ASSERT_EQ(main_data.size(), 72u);
    EXPECT_EQ(read_bits(main_data, 0, 3), 0x5u);
    EXPECT_EQ(read_bits(main_data, 3, 16), 0xABCDu);
    EXPECT_EQ(read_bits(main_data, 19, 32), 0x89ABCDEFu);
    EXPECT_EQ(read_bits(main_data, 51, 5), 0x15u);
    EXPECT_EQ(read_bits(main_data, 56, 16), 0u);
}

// Random streams: every frame starts where the previous one's length says,
// the main data comes out in order, and each reported back-pointer is the
// distance from the frame's main-data region back to where its data begins.
TEST_F(FrameAssemblyTest, RandomStreamsKeepFramesAndBackPointers) {
    for (int run = 0; run < 12; ++run) {
        const unsigned seed = 1000u + static_cast<unsigned>(run);
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        TearDown();
        SetUp();
        out_.clear();
        const int granules = 1 + run % 2;
        const int channels = 1 + (run / 2) % 2;
        FrameBuilder builder(granules, channels);
        const int side_bytes = 4 + 4 + channels + granules * channels;

        std::vector<FramePlan> frames;
        Bits main_stream;  // every main-data bit written, in order
        int main_data_begin = 0;
        int region_bytes = 0;  // main-data space of the frames before this one
        int data_bytes = 0;    // main data of the frames before this one
        std::uniform_int_distribution<int> frame_len(side_bytes, side_bytes + 300);
        std::uniform_int_distribution<int> shape(0, 3);
        std::uniform_int_distribution<int> bit(0, 1);
        for (int k = 0; k < 150; ++k) {
            FramePlan plan{frame_len(rng), side_bytes, {}};
            const int space = plan.frame_bytes - side_bytes;
            const int available = main_data_begin + space;
            // Keep the backlog bounded, as the reservoir cap does.
            const int least = std::max(0, available - 2000);
            int main_bytes = 0;
            switch (shape(rng)) {
                case 0:
                    main_bytes = least;
                    break;
                case 1:
                    main_bytes = available;
                    break;
                default:
                    main_bytes = std::uniform_int_distribution<int>(least, available)(rng);
                    break;
            }
            EXPECT_EQ(main_data_begin, region_bytes - data_bytes);
            Bits bits(static_cast<size_t>(main_bytes) * 8);
            for (int& b : bits) b = bit(rng);
            main_stream.insert(main_stream.end(), bits.begin(), bits.end());
            plan.main_fields = cut_fields(bits, &rng);
            frames.push_back(plan);
            main_data_begin = assemble(builder.build(k, plan, &rng));
            region_bytes += space;
            data_bytes += main_bytes;
            ASSERT_EQ(main_data_begin, region_bytes - data_bytes) << "frame " << k;
            const FrameAssemblyCounters c = frame_assembly_counters(&assembly_state);
            ASSERT_EQ(c.bit_count + c.bits_remaining, c.this_frame_size);
            ASSERT_EQ(c.bits_remaining % 8, 0);
        }
        flush();
        const Bits main_data = walk_frames(out_, frames, 0);
        ASSERT_EQ(main_data.size(), static_cast<size_t>(region_bytes) * 8);
        for (size_t i = 0; i < main_stream.size(); ++i)
            ASSERT_EQ(main_data[i], main_stream[i]) << "bit " << i;
        for (size_t i = main_stream.size(); i < main_data.size(); ++i)
            ASSERT_EQ(main_data[i], 0) << "bit " << i;
        EXPECT_EQ(frame_assembly_counters(&assembly_state).side_queue_length, 0);
        EXPECT_EQ(frame_assembly_counters(&assembly_state).free_links_length, 0);
    }
}

TEST_F(FrameAssemblyTest, LinksAreRecycledInTheSteadyState) {
    std::mt19937 rng(8);
    FrameBuilder builder(2, 2);
    // Every other frame carries no data of its own and the next one carries
    // the data of both, so one header is waiting half of the time; the number
    // of links must not grow with the stream.
    std::vector<std::pair<uint32_t, int>> both(11, {0u, 32});
    both.emplace_back(0u, 16);  // 46 bytes: the space of two frames
    int links_at_50 = 0;
    for (int k = 0; k < 100; ++k) {
        const FramePlan plan{40, 17, k % 2 == 0 ? std::vector<std::pair<uint32_t, int>>{} : both};
        (void)assemble(builder.build(k, plan, &rng));
        const FrameAssemblyCounters c = frame_assembly_counters(&assembly_state);
        if (k == 50) links_at_50 = c.side_queue_length + c.free_links_length;
        if (k > 50) {
            ASSERT_EQ(c.side_queue_length + c.free_links_length, links_at_50) << "frame " << k;
        }
    }
    EXPECT_LE(links_at_50, 3);
}

TEST(PartBufferTest, AppendGrowsPastTheNeedAndKeepsElements) {
    PartBuffer* b = part_buffer_new(2);
    b = part_buffer_put(b, 1, 1);
    b = part_buffer_put(b, 0, 0);  // ignored
    b = part_buffer_put(b, 2, 2);
    EXPECT_EQ(b->capacity, 2);
    b = part_buffer_put(b, 0xFFFFFFFF, 32);
    EXPECT_EQ(b->capacity, 2 + 1 + 8);
    ASSERT_EQ(b->part->count, 3u);
    EXPECT_EQ(b->part->element[0].value, 1u);
    EXPECT_EQ(b->part->element[1].value, 2u);
    EXPECT_EQ(b->part->element[2].value, 0xFFFFFFFFu);
    EXPECT_EQ(b->part->element[2].length, 32);
    EXPECT_EQ(part_bit_length(b->part), 35);

    PartBuffer* copy = part_buffer_new(0);
    copy = part_buffer_load(copy, b->part);
    ASSERT_EQ(copy->part->count, 3u);
    EXPECT_EQ(part_bit_length(copy->part), 35);
    copy = part_buffer_load(copy, b->part);  // reloading replaces, does not add
    EXPECT_EQ(copy->part->count, 3u);

    PartBuffer* shrunk = part_buffer_resize(copy, 2);
    EXPECT_EQ(shrunk->part->count, 2u);
    EXPECT_EQ(part_bit_length(shrunk->part), 3);
    part_buffer_free(shrunk);
    part_buffer_free(b);
}

using FrameAssemblyCheckTest = FrameAssemblyTest;

TEST_F(FrameAssemblyCheckTest, MainDataBeyondTheQueuedFramesStops) {
    std::mt19937 rng(9);
    FrameBuilder builder(1, 1);
    const FramePlan frame{10, 6, {{0, 32}, {0, 8}}};  // 5 bytes in 4 of space
    EXPECT_CHECK_FAILS((void)assemble(builder.build(0, frame, &rng)), "Assertion failed: l,");
}

TEST_F(FrameAssemblyCheckTest, UnalignedEndOfMainDataStops) {
    std::mt19937 rng(10);
    FrameBuilder builder(1, 1);
    const FramePlan frame{10, 6, {{0, 3}}};
    EXPECT_CHECK_FAILS((void)assemble(builder.build(0, frame, &rng)),
                       "\\(BitsRemaining % 8\\) == 0");
}

TEST_F(FrameAssemblyCheckTest, FieldOver32BitsStops) {
    EXPECT_CHECK_FAILS(put_main_data_bits(&assembly_state, &bs_, 0, 33), "nbits <= 32");
}

}  // namespace
}  // namespace krel
