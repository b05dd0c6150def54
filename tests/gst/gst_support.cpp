/*
 * Feeds the encoder element inside the test process and records what leaves it, next to bytes made
 * directly through the component's interface for comparison. On the harness side, properties and
 * caps come first, then pushes, flushes and end of stream; probes on the source pad rebuild the
 * output file and note buffers, caps, tags and segments. Errors and warnings stay on the bus until
 * collect_messages fetches them. gst_ready has to succeed before a harness is built, because it
 * loads the plugin that supplies the element.
 */
#include "tests/gst/gst_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "tests/support/module_object.h"

namespace krel::test {

// The first call does the work and the statics keep its outcome, so a failed load is not tried
// again and later calls repeat the same reason. On success the error is set to an empty string.
bool gst_ready(std::string* error) {
    static bool ready = false;
    static std::string why;
    static bool tried = false;
    if (!tried) {
        tried = true;
        // The build's own registry cache, so that the user's is left alone.
        setenv("GST_REGISTRY", KREL_BINARY_DIR "/gst-registry.bin", 0);
        // gst_init reads the registry, so GST_REGISTRY has to be set by now. The 0 given to setenv
        // lets a value already in the environment stand.
        gst_init(nullptr, nullptr);
        GError* err = nullptr;
        GstPlugin* plugin = gst_plugin_load_file(KREL_GST_PLUGIN_DIR "/libgstkrelcom.so", &err);
        if (plugin == nullptr) {
            why = err != nullptr ? err->message : "the plugin did not load";
            g_clear_error(&err);
        } else {
            // This drops only the caller's reference; the registry holds its own, so the element
            // can still be made by name.
            gst_object_unref(plugin);
            ready = true;
        }
    }
    *error = why;
    return ready;
}

Reference reference_stream(EncodeSetup setup, const StereoSignal& signal, bool head) {
    Reference r;
    IKrelEncoder* encoder = krel::test::encoder_from_module(&r.error);
    if (encoder == nullptr) return r;
    // setup is a copy, so forcing both switches to follow head leaves the caller's settings as
    // they were.
    setup.vbr_info = head ? 1 : 0;
    setup.info_frame = head ? 1 : 0;
    const Encoded e = encode_with_object(encoder, setup, signal);
    IKrelStreamInfo* info = nullptr;
    if (!e.ok) {
        r.error = e.error;
    } else if (encoder->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)) !=
               S_OK) {
        r.error = "no IKrelStreamInfo";
    } else {
        r.bytes = e.bytes;
        unsigned char frame[1440];  // the largest information frame
        int32_t size = 0, bytes = 0;
        const HRESULT hr = info->GetInfoFrame(frame, sizeof frame, &size);
        // The encoded bytes still carry the reserved frame at their head. The completed one
        // replaces it in place, so the length stays the same, and the size test keeps the copy
        // within the stream.
        if (hr == S_OK && static_cast<size_t>(size) <= r.bytes.size())
            std::copy(frame, frame + size, r.bytes.begin());
        // With head the frame must be there (S_OK), without it there must be none (S_FALSE). A
        // wrong answer short-circuits the call for the facts, which then stay 0.
        r.ok = (hr == (head ? S_OK : S_FALSE)) &&
               info->GetStreamFacts(&r.frames, &bytes, &r.delay, &r.padding) == S_OK;
        if (!r.ok) r.error = "the stream information was not there";
        info->Release();
    }
    encoder->Release();
    return r;
}

// Two channels give left, right, left, right, so 3 samples become 6 values; one channel takes the
// left side alone.
std::vector<int16_t> interleaved(const StereoSignal& signal, int channels) {
    std::vector<int16_t> pcm;
    pcm.reserve(signal.size() * static_cast<size_t>(channels));
    for (size_t i = 0; i < signal.size(); ++i) {
        pcm.push_back(signal.left[i]);
        if (channels == 2) pcm.push_back(signal.right[i]);
    }
    return pcm;
}

EncoderHarness::EncoderHarness(bool seekable)
    : harness_(gst_harness_new("krelmp3enc")), bus_(gst_bus_new()), seekable_(seekable) {
    // The element sits in no pipeline, so it needs a bus of its own; without one its messages
    // would be dropped.
    gst_element_set_bus(harness_->element, bus_);
    // The probes copy each buffer's bytes as it passes, so the harness need not queue the output.
    gst_harness_set_drop_buffers(harness_, TRUE);
    GstPad* src = gst_element_get_static_pad(harness_->element, "src");
    // The probes are handed this object's address, so it must outlive the harness's element.
    gst_pad_add_probe(src,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &EncoderHarness::on_data, this, nullptr);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, &EncoderHarness::on_query, this,
                      nullptr);
    gst_object_unref(src);
}

EncoderHarness::~EncoderHarness() {
    // Teardown comes first, while the vectors that on_data writes to still exist; then the
    // references it took are given back.
    gst_harness_teardown(harness_);
    gst_object_unref(bus_);
    for (GstCaps* c : src_caps) gst_caps_unref(c);
    for (GstTagList* t : tags) gst_tag_list_unref(t);
}

void EncoderHarness::set(const char* property, int value) {
    GParamSpec* param =
        g_object_class_find_property(G_OBJECT_GET_CLASS(harness_->element), property);
    if (param == nullptr) return;
    GValue v = G_VALUE_INIT;
    // The value takes the property's own type, since the setter must match it: 1 becomes TRUE for
    // a boolean. Enums are tested by fundamental type because each has a registered type of its
    // own.
    g_value_init(&v, param->value_type);
    if (G_TYPE_IS_ENUM(param->value_type))
        g_value_set_enum(&v, value);
    else if (param->value_type == G_TYPE_BOOLEAN)
        g_value_set_boolean(&v, value != 0);
    else
        g_value_set_int(&v, value);
    g_object_set_property(G_OBJECT(harness_->element), property, &v);
    g_value_unset(&v);
}

void EncoderHarness::set(const Properties& properties) {
    for (const auto& p : properties) set(p.first, p.second);
}

void EncoderHarness::caps(int rate, int channels) {
    const std::string c =
        "audio/x-raw, format=S16LE, layout=interleaved, rate=" + std::to_string(rate) +
        ", channels=" + std::to_string(channels);
    // The harness call also sends a time segment, which a running stream must not get again, so
    // later caps go as a bare event. Whether the stream runs is judged by what the probe has seen
    // come out.
    if (src_caps.empty() && buffers.empty() && !saw_eos) {
        gst_harness_set_src_caps_str(harness_, c.c_str());
    } else {
        gst_harness_push_event(harness_, gst_event_new_caps(gst_caps_from_string(c.c_str())));
    }
}

void EncoderHarness::downstream_caps(const char* caps) {
    gst_harness_set_sink_caps_str(harness_, caps);
}

GstFlowReturn EncoderHarness::push(const StereoSignal& signal, int channels, int rate, size_t block,
                                   uint64_t first_sample) {
    const std::vector<int16_t> pcm = interleaved(signal, channels);
    const size_t frame_bytes = sizeof(int16_t) * static_cast<size_t>(channels);
    // block must be above 0. The last buffer may be short: 1000 samples in blocks of 400 go as
    // 400, 400 and 200.
    for (size_t at = 0; at < signal.size(); at += block) {
        const size_t n = std::min(block, signal.size() - at);
        GstBuffer* buf = gst_harness_create_buffer(harness_, n * frame_bytes);
        gst_buffer_fill(buf, 0, pcm.data() + at * static_cast<size_t>(channels), n * frame_bytes);
        const uint64_t s = first_sample + at;
        // Both ends are scaled from absolute sample numbers, so rounding does not add up and each
        // buffer ends where the next begins. At 44100 Hz with blocks of 1024, the second starts at
        // 23219954 ns and lasts 23219955 ns.
        GST_BUFFER_PTS(buf) = gst_util_uint64_scale(s, GST_SECOND, static_cast<guint64>(rate));
        GST_BUFFER_DURATION(buf) =
            gst_util_uint64_scale(s + n, GST_SECOND, static_cast<guint64>(rate)) -
            GST_BUFFER_PTS(buf);
        const GstFlowReturn ret = gst_harness_push(harness_, buf);
        if (ret != GST_FLOW_OK) return ret;
    }
    return GST_FLOW_OK;
}

void EncoderHarness::eos() { gst_harness_push_event(harness_, gst_event_new_eos()); }

void EncoderHarness::flush() {
    gst_harness_push_event(harness_, gst_event_new_flush_start());
    gst_harness_push_event(harness_, gst_event_new_flush_stop(TRUE));
    // The flush discards the segment in force, so a new one must precede further buffers. Nothing
    // here resets the recorded file or its position.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(harness_, gst_event_new_segment(&segment));
}

void EncoderHarness::collect_messages() {
    // Empties the bus, adding to the texts already collected; messages of other kinds are
    // discarded.
    while (GstMessage* m = gst_bus_pop(bus_)) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &err, &debug);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) gst_message_parse_warning(m, &err, &debug);
        if (err != nullptr) {
            const std::string text =
                std::string(err->message) + (debug != nullptr ? std::string(" | ") + debug : "");
            (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? errors : warnings).push_back(text);
        }
        g_clear_error(&err);
        g_free(debug);
        gst_message_unref(m);
    }
}

GstPadProbeReturn EncoderHarness::on_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<EncoderHarness*>(data);
    if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info); info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_READ);
        const size_t end = self->position_ + map.size;
        // The file grows but never shrinks. If it holds 5000 bytes and a byte segment goes back to
        // 0, a 417-byte buffer replaces the first 417 and the size stays 5000.
        if (self->file.size() < end) self->file.resize(end);
        std::memcpy(self->file.data() + self->position_, map.data, map.size);
        self->buffers.push_back({GST_BUFFER_PTS(buf), GST_BUFFER_DURATION(buf), map.size,
                                 GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_HEADER) != FALSE,
                                 self->position_});
        self->position_ = end;
        gst_buffer_unmap(buf, &map);
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_SEGMENT: {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            // Only byte segments are file positions; a time segment leaves the write position
            // alone.
            if (segment->format == GST_FORMAT_BYTES) {
                self->position_ = segment->start;
                self->byte_segments += 1;
            }
            break;
        }
        case GST_EVENT_CAPS: {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            // The event owns these caps, so a reference is taken to keep them after it is gone;
            // tag lists are treated alike.
            self->src_caps.push_back(gst_caps_ref(caps));
            break;
        }
        case GST_EVENT_TAG: {
            GstTagList* list = nullptr;
            gst_event_parse_tag(event, &list);
            self->tags.push_back(gst_tag_list_ref(list));
            break;
        }
        case GST_EVENT_EOS:
            self->saw_eos = true;
            break;
        default:
            break;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn EncoderHarness::on_query(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<EncoderHarness*>(data);
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_SEEKING) return GST_PAD_PROBE_OK;
    GstFormat format;
    gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
    if (format != GST_FORMAT_BYTES) return GST_PAD_PROBE_OK;
    gst_query_set_seeking(query, GST_FORMAT_BYTES, self->seekable_ ? TRUE : FALSE, 0, -1);
    // HANDLED makes the query succeed with this answer without reaching the harness's sink pad.
    return GST_PAD_PROBE_HANDLED;
}

}  // namespace krel::test
