// krelmp3enc in a GstHarness: its bytes are the component's for the same
// samples and settings, one frame per buffer, timestamps that add up, the
// latency the encoder's delay; a stream ends at EOS, at a caps change and
// at a flush; property values outside their ranges are refused.
#include <gst/audio/gstaudioencoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/gst/gst_support.h"
#include "tests/support/decoder.h"

namespace {

using krel::test::EncoderHarness;
using krel::test::EncodeSetup;
using krel::test::Reference;
using krel::test::StereoSignal;

class Element : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        if (!krel::test::gst_ready(&error)) GTEST_FAIL() << "plugin: " << error;
    }
};

StereoSignal music(size_t samples, int rate, uint32_t seed = 1) {
    krel::test::SignalShape shape;
    shape.seed = seed;
    return krel::test::make_signal(shape, samples, rate);
}

// A stream of 44.1 kHz stereo music with these properties, up to EOS.
GstFlowReturn encode_music(EncoderHarness* h, const krel::test::Properties& properties,
                           size_t samples) {
    h->set(properties);
    h->caps(44100, 2);
    const GstFlowReturn ret = h->push(music(samples, 44100), 2, 44100, 4096);
    h->eos();
    h->collect_messages();
    return ret;
}

// Position of the tag of an information frame inside the first frame, or npos.
size_t info_tag_at(const std::vector<unsigned char>& file) {
    const size_t scan = std::min<size_t>(file.size(), 64);
    for (size_t i = 0; i + 4 <= scan; ++i)
        if (std::memcmp(&file[i], "Xing", 4) == 0 || std::memcmp(&file[i], "Info", 4) == 0)
            return i;
    return std::string::npos;
}

struct StreamCase {
    const char* name;
    int rate, channels;
    krel::test::Properties properties;
    EncodeSetup setup;  // the same stream as the component's parameters
    bool seekable;      // downstream answers the seeking query as a file does
    bool head;          // the stream begins with the completed information frame
};

std::vector<StreamCase> stream_cases() {
    const EncodeSetup mono_mode =
        EncodeSetup().with_input_rate(44100).with_mode(krel::test::MONO).with_vbr(2);
    const EncodeSetup crc = EncodeSetup().with_input_rate(44100).with_crc();
    const EncodeSetup crc_vbr = EncodeSetup().with_input_rate(44100).with_vbr(4).with_crc();
    // The same bytes as one thread's.
    const EncodeSetup filters =
        EncodeSetup().with_input_rate(44100).with_lowpass(15000, 2000).with_highpass(300, 200);
    return {
        {"cbr 192 stereo",
         44100,
         2,
         {{"bitrate", 192}},
         EncodeSetup().with_input_rate(44100).with_bitrate(192),
         true,
         true},
        {"cbr, info-frame off",
         44100,
         2,
         {{"info-frame", 0}},
         EncodeSetup().with_input_rate(44100),
         true,
         false},
        {"vbr with its information frame",
         44100,
         2,
         {{"vbr", 1}},
         EncodeSetup().with_input_rate(44100).with_vbr(4),
         true,
         true},
        {"vbr, downstream cannot seek",
         44100,
         2,
         {{"vbr", 1}},
         EncodeSetup().with_input_rate(44100).with_vbr(4),
         false,
         false},
        {"mono input",
         32000,
         1,
         {{"bitrate", 64}},
         EncodeSetup().with_input_rate(32000).with_mono_input().with_bitrate(64),
         true,
         true},
        {"resampled 48000 to 22050",
         48000,
         2,
         {{"output-rate", 22050}, {"bitrate", 96}},
         EncodeSetup().with_input_rate(48000).with_output_rate(22050).with_bitrate(96),
         true,
         true},
        {"8 kHz input, up to 16 kHz", 8000, 2, {}, EncodeSetup().with_input_rate(8000), true, true},
        {"96 kHz mono input, down to 48 kHz",
         96000,
         1,
         {{"bitrate", 160}},
         EncodeSetup().with_input_rate(96000).with_mono_input().with_bitrate(160),
         true,
         true},
        {"mono mode from stereo, vbr q2",
         44100,
         2,
         {{"mode", 3}, {"vbr", 1}, {"vbr-quality", 2}},
         mono_mode,
         true,
         true},
        // Once refused: the element offered no CRC protection.
        {"crc protected", 44100, 2, {{"crc", 1}}, crc, true, true},
        {"crc protected vbr", 44100, 2, {{"crc", 1}, {"vbr", 1}}, crc_vbr, true, true},
        {"three threads, filter widths",
         44100,
         2,
         {{"threads", 3},
          {"lowpass", 15000},
          {"lowpass-width", 2000},
          {"highpass", 300},
          {"highpass-width", 200}},
         filters,
         true,
         true},
    };
}

TEST_F(Element, GivesTheComponentsBytesOneFramePerBufferWithContinuousTime) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        const StereoSignal signal = music(static_cast<size_t>(c.rate) * 3 / 2, c.rate);
        const Reference ref = krel::test::reference_stream(c.setup, signal, c.head);
        ASSERT_TRUE(ref.ok) << ref.error;

        EncoderHarness h(c.seekable);
        h.set(c.properties);
        h.caps(c.rate, c.channels);
        ASSERT_EQ(h.push(signal, c.channels, c.rate, 1000), GST_FLOW_OK);
        h.eos();
        h.collect_messages();
        EXPECT_TRUE(h.errors.empty()) << h.errors[0];
        EXPECT_TRUE(h.saw_eos);

        EXPECT_EQ(h.file, ref.bytes);
        const krel::test::Decoded d = krel::test::decode_mpg123(h.file);
        EXPECT_TRUE(d.ok) << d.error;
        const int out_channels = c.setup.channel_mode == 3 || c.channels == 1 ? 1 : 2;
        EXPECT_EQ(d.channels, out_channels);
        EXPECT_EQ(info_tag_at(h.file) != std::string::npos, c.head);
        EXPECT_EQ(h.byte_segments, c.head ? 2 : 0);  // to the head and back

        // One buffer per audio frame, after the reserved head if any.
        ASSERT_FALSE(h.buffers.empty());
        const size_t first = c.head ? 1 : 0;
        EXPECT_EQ(h.buffers.size() - first - (c.head ? 1 : 0), static_cast<size_t>(ref.frames));
        ASSERT_FALSE(h.src_caps.empty());
        const GstStructure* caps = gst_caps_get_structure(h.src_caps.back(), 0);
        int out_rate = 0, caps_channels = 0;
        EXPECT_TRUE(gst_structure_get_int(caps, "rate", &out_rate));
        EXPECT_TRUE(gst_structure_get_int(caps, "channels", &caps_channels));
        EXPECT_EQ(out_rate, d.rate);
        EXPECT_EQ(caps_channels, out_channels);
        EXPECT_TRUE(gst_structure_has_name(caps, "audio/mpeg"));

        // Time: from 0, each frame's duration its samples at the output
        // rate, no gaps, adding up to the stream's length.
        const int frame_samples = out_rate > 24000 ? 1152 : 576;
        GstClockTime expected = 0;
        int64_t frame = 0;
        for (size_t i = first; i < first + static_cast<size_t>(ref.frames); ++i, ++frame) {
            const krel::test::OutBuffer& b = h.buffers[i];
            ASSERT_FALSE(b.header) << "buffer " << i;
            ASSERT_EQ(b.pts, expected) << "frame " << frame;
            expected = gst_util_uint64_scale(static_cast<guint64>(frame + 1) * frame_samples,
                                             GST_SECOND, static_cast<guint64>(out_rate));
            ASSERT_EQ(b.pts + b.duration, expected) << "frame " << frame;
        }
        EXPECT_EQ(expected, gst_util_uint64_scale(d.samples_per_channel(), GST_SECOND,
                                                  static_cast<guint64>(out_rate)));
        if (c.head) {
            EXPECT_TRUE(h.buffers.front().header);
            EXPECT_EQ(h.buffers.back().at, 0u);  // the completed frame, over the head
            EXPECT_EQ(h.buffers.back().size, h.buffers.front().size);
        }

        GstClockTime min = 0, max = 0;
        gst_audio_encoder_get_latency(GST_AUDIO_ENCODER(h.element()), &min, &max);
        EXPECT_EQ(min, gst_util_uint64_scale(static_cast<guint64>(ref.delay), GST_SECOND,
                                             static_cast<guint64>(out_rate)));
        EXPECT_EQ(max, min);
        EXPECT_GT(ref.delay, 0);
    }
}

// Downstream caps that fix the rate or the channels stand for output-rate
// and mode; the input keeps its own rate (the component resamples).
TEST_F(Element, DownstreamCapsChooseTheOutputRateAndChannels) {
    const StereoSignal signal = music(40000, 44100);
    EncodeSetup s = EncodeSetup().with_input_rate(44100).with_output_rate(22050);
    s.channel_mode = 3;
    const Reference ref = krel::test::reference_stream(s, signal, false);
    ASSERT_TRUE(ref.ok) << ref.error;
    EncoderHarness h;
    h.downstream_caps("audio/mpeg, mpegversion=1, layer=3, rate=22050, channels=1");
    h.caps(44100, 2);
    ASSERT_EQ(h.push(signal, 2, 44100, 4096), GST_FLOW_OK);
    h.eos();
    h.collect_messages();
    EXPECT_TRUE(h.errors.empty());
    ASSERT_EQ(h.src_caps.size(), 1u);
    int rate = 0, channels = 0;
    gst_structure_get_int(gst_caps_get_structure(h.src_caps[0], 0), "rate", &rate);
    gst_structure_get_int(gst_caps_get_structure(h.src_caps[0], 0), "channels", &channels);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(h.file, ref.bytes);
}

TEST_F(Element, TellsTheBitratesAsTags) {
    struct Case {
        krel::test::Properties properties;
        const char* tag;
        guint value;  // 0: present, any value
    };
    const Case cases[] = {
        {{{"bitrate", 192}}, GST_TAG_NOMINAL_BITRATE, 192000},
        {{}, GST_TAG_NOMINAL_BITRATE, 128000},
        {{{"vbr", 1}, {"vbr-min-bitrate", 64}, {"vbr-max-bitrate", 256}},
         GST_TAG_MINIMUM_BITRATE,
         64000},
        {{{"vbr", 1}, {"vbr-min-bitrate", 64}, {"vbr-max-bitrate", 256}},
         GST_TAG_MAXIMUM_BITRATE,
         256000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EncoderHarness h;
        ASSERT_EQ(encode_music(&h, c.properties, 20000), GST_FLOW_OK);
        guint value = 0;
        bool found = false;
        for (GstTagList* t : h.tags) found = found || gst_tag_list_get_uint(t, c.tag, &value);
        ASSERT_TRUE(found);
        EXPECT_EQ(value, c.value);
    }
}

// A new format ends the stream and begins another: the output is the two
// streams the component gives, one after the other, with new caps between.
TEST_F(Element, CapsChangeEndsTheStreamAndBeginsANewOne) {
    const StereoSignal a = music(50000, 44100, 1);
    const StereoSignal b = music(30000, 22050, 2);
    const Reference ra =
        krel::test::reference_stream(EncodeSetup().with_input_rate(44100), a, true);
    const Reference rb = krel::test::reference_stream(
        EncodeSetup().with_input_rate(22050).with_mono_input().with_vbr(4), b, true);
    ASSERT_TRUE(ra.ok && rb.ok) << ra.error << rb.error;

    // Each stream's head is completed in its own place: the second's after the first.
    EncoderHarness h(true);
    h.caps(44100, 2);
    ASSERT_EQ(h.push(a, 2, 44100, 3000), GST_FLOW_OK);
    const size_t first_stream = h.file.size();
    h.caps(22050, 1);
    h.set("vbr", 1);                         // taken by the stream the new caps begin
    const uint64_t b_starts = a.size() / 2;  // its first sample's place, at 22050 Hz
    ASSERT_EQ(h.push(b, 1, 22050, 3000, b_starts), GST_FLOW_OK);
    h.eos();
    h.collect_messages();
    EXPECT_TRUE(h.errors.empty());

    std::vector<unsigned char> both = ra.bytes;
    both.insert(both.end(), rb.bytes.begin(), rb.bytes.end());
    EXPECT_EQ(h.file, both);
    EXPECT_LE(first_stream, ra.bytes.size());  // the first stream ended at the change
    EXPECT_EQ(h.byte_segments, 4);
    // The second stream's time begins at its first input: its reserved
    // head, the first buffer written where the first stream ended.
    const auto second = std::find_if(h.buffers.begin(), h.buffers.end(),
                                     [&](const auto& buf) { return buf.at == ra.bytes.size(); });
    ASSERT_NE(second, h.buffers.end());
    EXPECT_TRUE(second->header);
    EXPECT_EQ(second->pts, gst_util_uint64_scale(b_starts, GST_SECOND, 22050));
    EXPECT_EQ((second + 1)->pts, second->pts);
    ASSERT_EQ(h.src_caps.size(), 2u);
    int rate = 0, channels = 0;
    gst_structure_get_int(gst_caps_get_structure(h.src_caps[1], 0), "rate", &rate);
    gst_structure_get_int(gst_caps_get_structure(h.src_caps[1], 0), "channels", &channels);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(channels, 1);
    EXPECT_TRUE(krel::test::decode_mpg123(
                    std::vector<unsigned char>(h.file.begin() + static_cast<long>(ra.bytes.size()),
                                               h.file.end()))
                    .ok);
}

// A flush drops what the stream held; what follows is a stream of its own.
TEST_F(Element, FlushEndsTheStreamAndBeginsANewOne) {
    const StereoSignal a = music(60000, 44100, 3);
    const StereoSignal b = music(40000, 44100, 4);
    const Reference ra =
        krel::test::reference_stream(EncodeSetup().with_input_rate(44100), a, false);
    const Reference rb =
        krel::test::reference_stream(EncodeSetup().with_input_rate(44100), b, false);
    ASSERT_TRUE(ra.ok && rb.ok) << ra.error << rb.error;

    EncoderHarness h;
    h.caps(44100, 2);
    ASSERT_EQ(h.push(a, 2, 44100, 2048), GST_FLOW_OK);
    const std::vector<unsigned char> before = h.file;
    const size_t buffers_before = h.buffers.size();
    h.flush();
    ASSERT_EQ(h.push(b, 2, 44100, 2048), GST_FLOW_OK);
    h.eos();
    h.collect_messages();
    EXPECT_TRUE(h.errors.empty());

    ASSERT_GT(before.size(), 0u);
    ASSERT_LT(before.size(), ra.bytes.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), ra.bytes.begin()));
    EXPECT_EQ(
        std::vector<unsigned char>(h.file.begin() + static_cast<long>(before.size()), h.file.end()),
        rb.bytes);
    // The new stream's time starts again at its first input.
    ASSERT_GT(h.buffers.size(), buffers_before);
    EXPECT_EQ(h.buffers[buffers_before].pts, 0u);
}

TEST_F(Element, EosWithNoDataGivesNoBytes) {
    for (bool vbr : {false, true}) {
        EncoderHarness h(true);
        h.set("vbr", vbr);
        h.caps(44100, 2);
        h.eos();
        h.collect_messages();
        EXPECT_TRUE(h.saw_eos);
        EXPECT_TRUE(h.buffers.empty());
        EXPECT_TRUE(h.errors.empty());
        EXPECT_TRUE(h.warnings.empty());
    }
}

// Without a downstream that can seek, a VBR stream goes without its
// information frame, and the element says so once.
TEST_F(Element, SaysOnceThatTheStreamGoesWithoutItsInformationFrame) {
    EncoderHarness h(false);
    h.set("vbr", 1);
    h.caps(44100, 2);
    ASSERT_EQ(h.push(music(30000, 44100), 2, 44100, 4096), GST_FLOW_OK);
    h.flush();  // a second stream: nothing more said
    ASSERT_EQ(h.push(music(30000, 44100), 2, 44100, 4096), GST_FLOW_OK);
    h.eos();
    h.collect_messages();
    ASSERT_EQ(h.warnings.size(), 1u);
    EXPECT_NE(h.warnings[0].find("no information frame"), std::string::npos) << h.warnings[0];
    EXPECT_EQ(h.byte_segments, 0);
    EXPECT_EQ(info_tag_at(h.file), std::string::npos);
}

// A value in a property's range is kept; values outside are refused by the
// property itself (GLib warns) and leave what was there; values inside that the
// component refuses stop the stream with an error that names the settings.
TEST_F(Element, RefusesInvalidPropertyValues) {
    struct Values {
        const char* property;
        int valid;                 // not the default
        std::vector<int> outside;  // of the range
    };
    const Values values[] = {
        {"bitrate", 256, {321, -1}},
        {"quality", 2, {0, 10}},
        {"vbr", 1, {}},
        {"vbr-quality", 9, {10, -1}},
        {"vbr-min-bitrate", 64, {321, -8}},
        {"vbr-max-bitrate", 160, {321, -8}},
        {"mode", 2, {4, -1}},
        {"output-rate", 32000, {48001, -1}},
        // Every value means something: negative = none, 0 = automatic.
        {"lowpass", 12000, {}},
        {"lowpass-width", 500, {}},
        {"highpass", 80, {}},
        {"highpass-width", 100, {}},
        {"info-frame", 0, {}},
        {"threads", 0, {}},
        {"crc", 1, {}},
    };
    static int warnings = 0;
    const guint handler = g_log_set_handler(
        "GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++warnings; }, nullptr);
    GstElement* e = gst_element_factory_make("krelmp3enc", nullptr);
    ASSERT_NE(e, nullptr);
    for (const Values& v : values) {
        SCOPED_TRACE(v.property);
        GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(e), v.property);
        ASSERT_NE(param, nullptr);
        auto set = [&](int x) {
            GValue value = G_VALUE_INIT;
            g_value_init(&value, param->value_type);
            if (G_TYPE_IS_ENUM(param->value_type))
                g_value_set_enum(&value, x);
            else if (param->value_type == G_TYPE_BOOLEAN)
                g_value_set_boolean(&value, x);
            else
                g_value_set_int(&value, x);
            g_object_set_property(G_OBJECT(e), v.property, &value);
            g_value_unset(&value);
        };
        auto get = [&] {
            GValue value = G_VALUE_INIT;
            g_value_init(&value, param->value_type);
            g_object_get_property(G_OBJECT(e), v.property, &value);
            const int x = G_TYPE_IS_ENUM(param->value_type)     ? g_value_get_enum(&value)
                          : param->value_type == G_TYPE_BOOLEAN ? g_value_get_boolean(&value)
                                                                : g_value_get_int(&value);
            g_value_unset(&value);
            return x;
        };
        set(v.valid);
        EXPECT_EQ(get(), v.valid);
        for (int bad : v.outside) {
            const int before = warnings;
            set(bad);
            EXPECT_EQ(warnings, before + 1) << bad << " was taken without a word";
            EXPECT_EQ(get(), v.valid) << bad;
        }
    }
    gst_object_unref(e);
    g_log_remove_handler("GLib-GObject", handler);

    struct Refused {
        krel::test::Properties properties;
        const char* named;  // in the error
    };
    const Refused refused[] = {
        {{{"bitrate", 100}}, "bitrate=100"},
        {{{"output-rate", 11025}}, "output-rate=11025"},
        {{{"output-rate", 16000}, {"bitrate", 256}}, "bitrate=256"},
        {{{"vbr", 1}, {"vbr-min-bitrate", 100}}, "vbr-min-bitrate=100"},
        {{{"vbr", 1}, {"vbr-min-bitrate", 320}, {"vbr-max-bitrate", 32}}, "vbr-max-bitrate=32"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.named);
        EncoderHarness h;
        EXPECT_NE(encode_music(&h, r.properties, 5000), GST_FLOW_OK);
        ASSERT_FALSE(h.errors.empty());
        EXPECT_NE(h.errors[0].find(r.named), std::string::npos) << h.errors[0];
        EXPECT_TRUE(h.buffers.empty());
    }
}

}  // namespace

namespace {

// The element's properties are the parameter list's: one per parameter the
// list names for the front ends, with its kind, range and default, and the
// module beside them.
TEST_F(Element, ItsPropertiesAreTheParameterList) {
    struct Row {
        const char* key;
        int kind;
        int32_t default_value, minimum, maximum;
        uint32_t id;
    };
#define ROW(name, id, field, kind, default_value, minimum, maximum, key, meaning) \
    {key, kind, default_value, minimum, maximum, id},
    const Row rows[] = {KREL_PARAMETER_TABLE(ROW)};
#undef ROW
    GstElement* e = gst_element_factory_make("krelmp3enc", nullptr);
    ASSERT_NE(e, nullptr);
    std::vector<std::string> expected = {"module"};
    for (const Row& r : rows) {
        if (r.key[0] == '\0') continue;
        std::string name = r.key;
        std::replace(name.begin(), name.end(), '_', '-');
        expected.push_back(name);
        SCOPED_TRACE(name);
        GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name.c_str());
        ASSERT_NE(property, nullptr);
        EXPECT_NE(std::string(g_param_spec_get_blurb(property)), "");
        if (r.id == PARAM_CHANNEL_MODE) {
            ASSERT_TRUE(G_IS_PARAM_SPEC_ENUM(property));
            EXPECT_EQ(G_PARAM_SPEC_ENUM(property)->default_value, r.default_value);
            GEnumClass* modes = G_PARAM_SPEC_ENUM(property)->enum_class;
            EXPECT_EQ(modes->minimum, r.minimum);
            EXPECT_EQ(modes->maximum, r.maximum);
        } else if (r.kind == KREL_SWITCH) {
            ASSERT_TRUE(G_IS_PARAM_SPEC_BOOLEAN(property));
            EXPECT_EQ(G_PARAM_SPEC_BOOLEAN(property)->default_value != FALSE, r.default_value != 0);
        } else {
            ASSERT_TRUE(G_IS_PARAM_SPEC_INT(property));
            EXPECT_EQ(G_PARAM_SPEC_INT(property)->default_value, r.default_value);
            EXPECT_EQ(G_PARAM_SPEC_INT(property)->minimum, r.minimum);
            EXPECT_EQ(G_PARAM_SPEC_INT(property)->maximum, r.maximum);
        }
    }
    guint n = 0;
    GParamSpec** all = g_object_class_list_properties(G_OBJECT_GET_CLASS(e), &n);
    std::vector<std::string> own;
    for (guint i = 0; i < n; ++i)
        if (all[i]->owner_type == G_OBJECT_TYPE(e)) own.push_back(all[i]->name);
    g_free(all);
    std::sort(own.begin(), own.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(own, expected);
    gst_object_unref(e);
}

}  // namespace
