// The encoder object's third interface: the stream as resolved (and as far
// as a refused resolution went), progress, and the information frame's track
// gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/krel.h"
#include "engine/stream_context.h"
#include "engine/vbrtag.h"
#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"
#include "krelcom/krelobject.h"
#include "krelcom/krelobject_testing.h"

namespace {

// One object held through all three interfaces, released at the end of the scope.
struct Object {
    // Each of the three pointers holds a reference of its own to the one object, so its count is
    // three while nothing else is held.
    IKrelEncoder* e = nullptr;
    IKrelStreamInfo* info = nullptr;
    IKrelStreamDetails* details = nullptr;
    Object() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(
            DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&e)),
                  S_OK);
        // The encoder does not need its factory any longer, so the factory's reference ends here.
        factory->Release();
        EXPECT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
        EXPECT_EQ(e->QueryInterface(IID_IKrelStreamDetails, reinterpret_cast<void**>(&details)),
                  S_OK);
    }
    // The tests give back every further reference they take, so the last of these releases is the
    // object's last.
    ~Object() {
        details->Release();
        info->Release();
        e->Release();
    }
    // Applies the values in the order given and expects each to be accepted by itself. A
    // combination that does not fit together is refused later, by Initialize.
    void set(const std::vector<std::pair<uint32_t, int32_t>>& values) const {
        for (const auto& v : values) EXPECT_EQ(e->SetParameter(v.first, v.second), S_OK);
    }
    // Whatever Initialize prints to stderr is captured and dropped, which keeps expected refusals
    // out of the test log. The capture is ended before returning because GoogleTest allows only
    // one at a time.
    HRESULT initialize() const {
        ::testing::internal::CaptureStderr();
        const HRESULT hr = e->Initialize();
        ::testing::internal::GetCapturedStderr();
        return hr;
    }
    HRESULT describe(KrelStreamDescription* d) const {
        // The pattern makes a field that GetDescription leaves unwritten stand out as 0x5A5A5A5A,
        // where a zeroed record would pass for a resolved 0. The size is set afterwards, since the
        // call reads it.
        std::memset(d, 0x5A, sizeof *d);
        d->size = sizeof *d;
        return details->GetDescription(d);
    }
    // The engine's own record of the stream (null before Initialize).
    const krel::EncoderConfig* engine_description() const {
        // The downcast holds because e came from this server's own factory, which is linked into
        // the test.
        const krel::StreamContext* ctx =
            krelcom::KrelObjectTesting::context(static_cast<krelcom::KrelObject*>(e));
        return ctx != nullptr ? krel::encoder_stream_description(ctx) : nullptr;
    }
};

// A sine with the step in radians per sample: 0.03 at 44100 Hz is about 211 Hz. The amplitude must
// stay within 32767 to fit a sample.
std::vector<int16_t> tone(size_t n, double step, int amplitude) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(amplitude * std::sin(step * static_cast<double>(i)));
    return s;
}

TEST(KrelStreamDetails, ThirdInterfaceOfTheSameObject) {
    Object o;
    // The views are different pointers to one object, so identity can only be judged through
    // IUnknown, which COM requires to be the same from every interface.
    EXPECT_NE(static_cast<void*>(o.details), static_cast<void*>(o.e));
    void* from_details = nullptr;
    void* from_encoder = nullptr;
    ASSERT_EQ(o.details->QueryInterface(IID_IUnknown, &from_details), S_OK);
    ASSERT_EQ(o.e->QueryInterface(IID_IUnknown, &from_encoder), S_OK);
    EXPECT_EQ(from_details, from_encoder);
    void* encoder_again = nullptr;
    void* info_again = nullptr;
    // Queries go from the third interface to the first and from the second to the third, so the
    // new interface can be both left and reached.
    ASSERT_EQ(o.details->QueryInterface(IID_IKrelEncoder, &encoder_again), S_OK);
    ASSERT_EQ(o.info->QueryInterface(IID_IKrelStreamDetails, &info_again), S_OK);
    EXPECT_EQ(encoder_again, static_cast<void*>(o.e));
    EXPECT_EQ(info_again, static_cast<void*>(o.details));
    // One count for every view: three held, four taken by the queries.
    EXPECT_EQ(o.details->AddRef(), 8u);
    EXPECT_EQ(o.e->Release(), 7u);
    // Gives back the four references of the queries, leaving the three that the destructor
    // releases.
    for (int i = 0; i < 4; ++i) o.details->Release();
}

// Before any Initialize nothing is resolved; pointers and sizes are checked
// before anything is written.
TEST(KrelStreamDetails, CallsBeforeTheStream) {
    Object o;
    KrelStreamDescription d;
    EXPECT_EQ(o.describe(&d), E_UNEXPECTED);
    EXPECT_EQ(o.details->GetDescription(nullptr), E_POINTER);
    // Starting at -1 shows that the zeros below were written by the call.
    int64_t samples = -1;
    int32_t frames = -1;
    EXPECT_EQ(o.details->GetProgress(&samples, &frames), S_OK);
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(o.details->GetProgress(nullptr, &frames), E_POINTER);
    EXPECT_EQ(o.details->GetProgress(&samples, nullptr), E_POINTER);
    EXPECT_EQ(o.details->SetTrackGain(-3.0), E_UNEXPECTED);

    ASSERT_EQ(o.initialize(), S_OK);
    // A record too small for its size and refusal fields is refused; a
    // shorter one than today's gets its first size bytes and no more.
    KrelStreamDescription small;
    std::memset(&small, 0x5A, sizeof small);
    // Four bytes cover the size field alone and leave no room for the refusal field.
    small.size = 4;
    EXPECT_EQ(o.details->GetDescription(&small), E_INVALIDARG);
    std::memset(&small, 0x5A, sizeof small);
    // The record is declared to end just before mpeg_version, so output_rate_hz is the last field
    // checked that still lies inside it.
    small.size = offsetof(KrelStreamDescription, mpeg_version);
    ASSERT_EQ(o.details->GetDescription(&small), S_OK);
    EXPECT_EQ(small.size, offsetof(KrelStreamDescription, mpeg_version));
    EXPECT_EQ(small.output_rate_hz, 44100);
    // Everything from mpeg_version to the end must still hold the pattern, which proves that the
    // call stopped at the size it was given.
    unsigned char untouched[sizeof small - offsetof(KrelStreamDescription, mpeg_version)];
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(std::memcmp(&small.mpeg_version, untouched, sizeof untouched), 0);
    // A larger record (a later client's) is filled up to today's size.
    unsigned char larger[sizeof(KrelStreamDescription) + 16];
    std::memset(larger, 0x5A, sizeof larger);
    const uint32_t larger_size = sizeof larger;
    // The size is the record's first field, so it is copied to the start of the raw buffer.
    std::memcpy(larger, &larger_size, sizeof larger_size);
    ASSERT_EQ(o.details->GetDescription(reinterpret_cast<KrelStreamDescription*>(larger)), S_OK);
    uint32_t filled = 0;
    std::memcpy(&filled, larger, sizeof filled);
    // The call writes back the size it filled, so a client with a longer record can tell which
    // fields it received.
    EXPECT_EQ(filled, sizeof(KrelStreamDescription));
    EXPECT_EQ(larger[sizeof larger - 1], 0x5A);
}

// Parameters and the values their stream must resolve to. The eleven numbers are filled by
// position, so a new one has to go into every row at the same place.
struct Described {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> parameters;
    int32_t output_rate, mpeg_version, mode, coded_channels, bitrate, vbr, vbr_min, vbr_max,
        frame_samples, info_frame_bytes, crc;
};

// Every field is the engine's resolution: the literal values catch a field
// mapped wrongly, the engine's own record the exact floats.
TEST(KrelStreamDetails, DescribesTheStreamAsResolved) {
    // The information frame's length follows from the Layer III frame size, 144 * bitrate / rate:
    // 144 * 128000 / 32000 gives the 576 of the resampled row, and 208 is what 64 kbps gives at
    // 44100 Hz, rounded down. Constant bitrate rows have 0 for both VBR bounds, and MPEG-2 halves
    // the frame from 1152 to 576 samples.
    const Described cases[] = {
        {"defaults", {}, 44100, 1, 1, 2, 128, 0, 0, 0, 1152, 0, 0},
        {"VBR", {{PARAM_VBR, 1}}, 44100, 1, 0, 2, 128, 1, 32, 224, 1152, 208, 0},
        {"VBR bounds",
         {{PARAM_VBR, 1}, {PARAM_VBR_MIN_BITRATE, 64}, {PARAM_VBR_MAX_BITRATE, 256}},
         44100,
         1,
         0,
         2,
         128,
         1,
         64,
         256,
         1152,
         208,
         0},
        {"mono MPEG-2",
         {{PARAM_INPUT_CHANNELS, 1}, {PARAM_INPUT_RATE, 22050}},
         22050,
         2,
         3,
         1,
         64,
         0,
         0,
         0,
         576,
         0,
         0},
        {"resampled, CRC, CBR information frame",
         {{PARAM_OUTPUT_RATE, 32000}, {PARAM_CRC, 1}, {PARAM_INFO_FRAME, 1}},
         32000,
         1,
         0,
         2,
         128,
         0,
         0,
         0,
         1152,
         576,
         1},
        {"down-mixed with filters",
         {{PARAM_CHANNEL_MODE, 3},
          {PARAM_LOWPASS_FREQ, 9000},
          {PARAM_LOWPASS_WIDTH, 1000},
          {PARAM_HIGHPASS_FREQ, 300},
          {PARAM_HIGHPASS_WIDTH, 200}},
         44100,
         1,
         3,
         1,
         128,
         0,
         0,
         0,
         1152,
         0,
         0},
    };
    for (const Described& c : cases) {
        // A fresh object for each row, so no parameter carries over from the one before.
        Object o;
        o.set(c.parameters);
        ASSERT_EQ(o.initialize(), S_OK) << c.name;
        KrelStreamDescription d;
        ASSERT_EQ(o.describe(&d), S_OK) << c.name;
        EXPECT_EQ(d.size, sizeof d) << c.name;
        EXPECT_EQ(d.refused, 0) << c.name;
        EXPECT_EQ(d.output_rate_hz, c.output_rate) << c.name;
        EXPECT_EQ(d.mpeg_version, c.mpeg_version) << c.name;
        EXPECT_EQ(d.channel_mode, c.mode) << c.name;
        EXPECT_EQ(d.coded_channels, c.coded_channels) << c.name;
        EXPECT_EQ(d.bitrate_kbps, c.bitrate) << c.name;
        EXPECT_EQ(d.vbr, c.vbr) << c.name;
        EXPECT_EQ(d.vbr_min_kbps, c.vbr_min) << c.name;
        EXPECT_EQ(d.vbr_max_kbps, c.vbr_max) << c.name;
        EXPECT_EQ(d.frame_samples, c.frame_samples) << c.name;
        EXPECT_EQ(d.info_frame_bytes, c.info_frame_bytes) << c.name;
        EXPECT_EQ(d.crc, c.crc) << c.name;
        const krel::EncoderConfig* engine = o.engine_description();
        ASSERT_NE(engine, nullptr);
        // From here on the expected values come from the engine's record. The floats are compared
        // exactly, so a value recomputed with other rounding would fail.
        EXPECT_EQ(d.input_rate_hz, engine->input_rate_hz) << c.name;
        EXPECT_EQ(d.input_channels, engine->input_channels) << c.name;
        EXPECT_EQ(d.vbr_quality, engine->vbr_quality) << c.name;
        EXPECT_EQ(d.quality, engine->quality_level) << c.name;
        EXPECT_EQ(d.rate_ratio, engine->rate_ratio) << c.name;
        EXPECT_EQ(d.lowpass_start, engine->lowpass_start) << c.name;
        EXPECT_EQ(d.lowpass_end, engine->lowpass_end) << c.name;
        EXPECT_EQ(d.highpass_start, engine->highpass_start) << c.name;
        EXPECT_EQ(d.highpass_end, engine->highpass_end) << c.name;
        // The reserved frame is the one the stream begins with.
        int32_t reserved = -1;
        ASSERT_EQ(o.e->GetParameter(PARAM_VBR_INFO_FRAME, &reserved), S_OK);
        // Only presence is compared, and it must agree for the constant bitrate row that asks for
        // an information frame as well as for the VBR rows.
        EXPECT_EQ(reserved != 0, d.info_frame_bytes != 0) << c.name;
    }
    // The filters' edges fall where they were asked, in Hz of the half rate.
    Object o;
    // Index 5 is the row with filters; a row inserted before it shifts the index.
    o.set(cases[5].parameters);
    ASSERT_EQ(o.initialize(), S_OK);
    KrelStreamDescription d;
    ASSERT_EQ(o.describe(&d), S_OK);
    // The edges are fractions of half the output rate, here 22050 Hz, so 9000 Hz is about 0.408
    // and the tolerance of 400 Hz about 0.018.
    const double half = d.output_rate_hz / 2.0;
    EXPECT_NEAR(d.lowpass_end * half, 9000, 400);
    EXPECT_NEAR(d.highpass_start * half, 300, 400);
    EXPECT_LT(d.lowpass_start, d.lowpass_end);
    // A tolerance of zero asks for exactly 1, as input and output both run at 44100 Hz.
    EXPECT_NEAR(d.rate_ratio, 1.0f, 0.0f);
}

// A refused Initialize tells how far resolution went and why it stopped;
// the object stays usable, and the next Initialize describes afresh.
TEST(KrelStreamDetails, ARefusalIsDescribed) {
    // Each value passes SetParameter and fails only against the resolved stream: 8 kbps does not
    // exist in MPEG-1 Layer III, nor 320 in MPEG-2. Both are refusal 1, while the quality level is
    // refusal 2.
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, int32_t>> parameters;
        int32_t refused, output_rate, mpeg_version, bitrate, vbr;
    } cases[] = {
        {"a bitrate of MPEG-2 at 44.1 kHz",
         {{PARAM_OUTPUT_RATE, 44100}, {PARAM_BITRATE, 8}},
         1,
         44100,
         1,
         8,
         0},
        {"a VBR bound of MPEG-1 at 22.05 kHz",
         {{PARAM_INPUT_RATE, 22050}, {PARAM_VBR, 1}, {PARAM_VBR_MAX_BITRATE, 320}},
         1,
         22050,
         2,
         64,
         1},
        {"quality level 0", {{PARAM_QUALITY, 0}}, 2, 44100, 1, 128, 0},
    };
    for (const auto& c : cases) {
        Object o;
        o.set(c.parameters);
        EXPECT_EQ(o.initialize(), E_INVALIDARG) << c.name;
        KrelStreamDescription d;
        // S_FALSE marks a record that is filled in but describes a refused stream; before any
        // Initialize the same call gives E_UNEXPECTED.
        ASSERT_EQ(o.describe(&d), S_FALSE) << c.name;
        EXPECT_EQ(d.refused, c.refused) << c.name;
        EXPECT_EQ(d.output_rate_hz, c.output_rate) << c.name;
        EXPECT_EQ(d.mpeg_version, c.mpeg_version) << c.name;
        EXPECT_EQ(d.bitrate_kbps, c.bitrate) << c.name;
        EXPECT_EQ(d.vbr, c.vbr) << c.name;
        EXPECT_EQ(d.info_frame_bytes, 0) << c.name;
        EXPECT_EQ(o.details->SetTrackGain(1.0), E_UNEXPECTED) << c.name;

        // One set of values undoes the cause of refusal in every row. The rest stays, so the
        // second row is now accepted as VBR at 22050 Hz.
        o.set({{PARAM_OUTPUT_RATE, 0},
               {PARAM_BITRATE, 0},
               {PARAM_VBR_MAX_BITRATE, 0},
               {PARAM_QUALITY, 5}});
        ASSERT_EQ(o.initialize(), S_OK) << c.name;
        ASSERT_EQ(o.describe(&d), S_OK) << c.name;
        EXPECT_EQ(d.refused, 0) << c.name;
    }
}

// The counts follow the stream: samples as taken, frames as coded, and at the
// end the frames the stream's facts count.
TEST(KrelStreamDetails, ProgressCountsSamplesAndFrames) {
    // The counts must obey the same rules whether the stream runs on one thread or on three.
    for (const int32_t threads : {1, 3}) {
        Object o;
        o.set({{PARAM_THREADS, threads}});
        ASSERT_EQ(o.initialize(), S_OK);
        std::vector<int16_t> left = tone(44100, 0.03, 6000), right = tone(44100, 0.05, 6000);
        std::vector<uint8_t> out(1 << 20);
        int64_t taken = 0, last_taken = 0;
        int32_t frames = 0, last_frames = 0;
        // Ten blocks of 4410 make up the 44100 samples exactly, so no block reads past the end.
        for (size_t at = 0; at < left.size(); at += 4410) {
            int32_t n = -1;
            ASSERT_EQ(o.e->EncodeBuffer(left.data() + at, right.data() + at, 4410, out.data(),
                                        static_cast<int32_t>(out.size()), &n),
                      S_OK);
            ASSERT_EQ(o.details->GetProgress(&taken, &frames), S_OK);
            // A block is about 3.8 frames, so some samples wait for the next call; they count as
            // taken all the same.
            EXPECT_EQ(taken, last_taken + 4410) << threads;
            EXPECT_GE(frames, last_frames) << threads;
            // No frame is coded before its samples are taken.
            EXPECT_LE(static_cast<int64_t>(frames) * 1152, taken) << threads;
            last_taken = taken;
            last_frames = frames;
        }
        // One second holds 38 whole frames of 1152 samples. Asking for more than 20 leaves room
        // for those the encoder still holds back.
        EXPECT_GT(last_frames, 20) << threads;
        int32_t n = -1;
        ASSERT_EQ(o.e->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &n), S_OK);
        ASSERT_EQ(o.details->GetProgress(&taken, &frames), S_OK);
        EXPECT_EQ(taken, 44100) << threads;  // the flush's silence is not counted
        int32_t facts[4];
        // The facts can be read only after EncodeFinish, which also codes the frames still held,
        // so the two frame counts are compared here and not in the loop.
        ASSERT_EQ(o.info->GetStreamFacts(&facts[0], &facts[1], &facts[2], &facts[3]), S_OK);
        EXPECT_EQ(frames, facts[0]) << threads;
    }
}

// Bytes of the information frame of a VBR stream of `pcm` with the gain set
// before the end (none when gain is NaN).
std::vector<uint8_t> info_frame_with_gain(double gain, const std::vector<int16_t>& pcm) {
    Object o;
    o.set({{PARAM_VBR, 1}});
    EXPECT_EQ(o.initialize(), S_OK);
    // NaN can serve as the mark for "no gain" because SetTrackGain refuses it as a value. It needs
    // isnan, since NaN compares unequal even to itself.
    if (!std::isnan(gain)) {
        EXPECT_EQ(o.details->SetTrackGain(gain), S_OK);
    }
    std::vector<int16_t> left = pcm, right = pcm;
    std::vector<uint8_t> out(1 << 20);
    int32_t n = -1, m = -1;
    EXPECT_EQ(o.e->EncodeBuffer(left.data(), right.data(), static_cast<int32_t>(left.size()),
                                out.data(), static_cast<int32_t>(out.size()), &n),
              S_OK);
    // The last bytes go behind the n already written, and the room passed shrinks by as much.
    EXPECT_EQ(o.e->EncodeFinish(out.data() + n, static_cast<int32_t>(out.size()) - n, &m), S_OK);
    // Once the frame is complete the gain comes too late.
    EXPECT_EQ(o.details->SetTrackGain(1.0), E_UNEXPECTED);
    std::vector<uint8_t> frame(1440);
    int32_t count = 0;
    EXPECT_EQ(o.info->GetInfoFrame(frame.data(), static_cast<int32_t>(frame.size()), &count), S_OK);
    // Cut to the bytes written, so that comparing sizes compares the frames and not the buffers.
    frame.resize(static_cast<size_t>(count));
    return frame;
}

// The gain lands in the frame's radio gain field, in the field's form, and
// nothing else changes but the frame's own check sum.
TEST(KrelStreamDetails, TheTrackGainGoesIntoTheInformationFrame) {
    // One and a half seconds, 66150 samples. Every frame below is made from the same signal, so
    // differences can come only from the gain.
    const std::vector<int16_t> pcm = tone(3 * 44100 / 2, 0.04, 7000);
    const std::vector<uint8_t> plain = info_frame_with_gain(std::nan(""), pcm);
    ASSERT_EQ(plain.size(), 208u);
    const char* const tag = "Xing";
    // The field offsets count from the "Xing" tag and not from the start of the frame, so the tag
    // has to be found first. The range tag to tag + 4 leaves out the terminating zero.
    const auto at = std::search(plain.begin(), plain.end(), tag, tag + 4);
    ASSERT_NE(at, plain.end());
    const size_t gain_at = static_cast<size_t>(at - plain.begin()) + krel::INFO_EXT_RADIO_GAIN;
    const size_t crc_at = static_cast<size_t>(at - plain.begin()) + krel::INFO_EXT_FRAME_CRC;
    // Without a gain both bytes of the field are zero, which gives the baseline for the
    // comparisons below.
    EXPECT_EQ(plain[gain_at], 0);
    EXPECT_EQ(plain[gain_at + 1], 0);
    for (const double gain : {-5.12, 0.0, 3.05, 60.0, -60.0}) {
        const std::vector<uint8_t> frame = info_frame_with_gain(gain, pcm);
        ASSERT_EQ(frame.size(), plain.size()) << gain;
        // The expected field comes from the engine's own conversion, so this test checks where the
        // gain lands and in which byte order, not the conversion itself.
        const uint16_t field = krel::info_frame_gain_field(gain);
        // The high byte comes first: a field of 0x1234 would be stored as 0x12, 0x34.
        EXPECT_EQ(frame[gain_at], field >> 8) << gain;
        EXPECT_EQ(frame[gain_at + 1], field & 0xFF) << gain;
        for (size_t i = 0; i < frame.size(); ++i) {
            // Two bytes of gain and two of check sum may differ; the check sum changes because it
            // covers the gain.
            if (i == gain_at || i == gain_at + 1 || i == crc_at || i == crc_at + 1) continue;
            EXPECT_EQ(frame[i], plain[i]) << gain << " byte " << i;
        }
    }
}

TEST(KrelStreamDetails, TrackGainRulesOutsideAVbrStream) {
    Object cbr;
    ASSERT_EQ(cbr.initialize(), S_OK);
    // S_FALSE is still a success code, so a client that tests with FAILED can set a gain without
    // knowing the kind of stream.
    EXPECT_EQ(cbr.details->SetTrackGain(-2.0), S_FALSE);  // no information frame to carry it
    Object vbr;
    vbr.set({{PARAM_VBR, 1}});
    ASSERT_EQ(vbr.initialize(), S_OK);
    // This stream would accept a gain, so the refusals here are due to the value alone.
    EXPECT_EQ(vbr.details->SetTrackGain(std::numeric_limits<double>::quiet_NaN()), E_INVALIDARG);
    EXPECT_EQ(vbr.details->SetTrackGain(std::numeric_limits<double>::infinity()), E_INVALIDARG);
    EXPECT_EQ(vbr.details->SetTrackGain(-std::numeric_limits<double>::infinity()), E_INVALIDARG);
    // A finite gain is still accepted after the three refusals, so they leave the stream as it
    // was.
    EXPECT_EQ(vbr.details->SetTrackGain(-7.5), S_OK);
}

}  // namespace
