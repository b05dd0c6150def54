// krelmp3enc: raw 16-bit PCM in, one MPEG audio Layer III frame per output
// buffer out. The base class keeps segments, tags and latency and hands the
// input on; this element keeps one encoder object per stream (a stream ends
// at EOS, at a caps change and at a flush), splits the component's bytes into
// frames, stamps each with its place in the stream, and at the end of a
// stream writes the completed information frame over the stream's head when
// downstream can seek there.
#include "gst/krelmp3enc.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "gst/component.h"

GST_DEBUG_CATEGORY_STATIC(krel_mp3_enc_debug);
#define GST_CAT_DEFAULT krel_mp3_enc_debug

namespace {

using krelgst::ComponentModule;

// Input samples per channel handed to one EncodeBuffer call.
constexpr int BLOCK_SAMPLES = 4096;
// First size of the output buffer of one call; it doubles when the
// component asks for more room, up to the limit.
constexpr size_t OUTPUT_BYTES = 64 * 1024;
constexpr size_t OUTPUT_BYTES_MAX = 64u << 20;
// The largest information frame: a CBR stream's is a frame of its own
// bitrate (MPEG-1 320 kbit/s at 32 kHz), a VBR stream's at most 288 bytes.
constexpr int INFO_FRAME_BYTES_MAX = 1440;

enum Mode { MODE_STEREO = 0, MODE_JOINT_STEREO = 1, MODE_DUAL_CHANNEL = 2, MODE_MONO = 3 };

// The component's parameters that are properties: every one the list
// names for the front ends (its key, with '-' for '_'), with the list's
// kind, range and default. The input's rate and channels come from the caps.
struct Property {
    uint32_t id;  // the parameter's
    const char* key;
    int kind;  // KREL_NUMBER or KREL_SWITCH; the channel mode is an enum
    int32_t default_value, minimum, maximum;
    const char* meaning;
};
#define KREL_PROPERTY_ROW(name, id, field, kind, default_value, minimum, maximum, key, meaning) \
    {id, key, kind, default_value, minimum, maximum, meaning},
constexpr Property LISTED[] = {KREL_PARAMETER_TABLE(KREL_PROPERTY_ROW)};
#undef KREL_PROPERTY_ROW

bool is_property(const Property& p) { return p.key[0] != '\0'; }

// The property id of a parameter id, and back: the first property ids are
// the parameters', shifted by one (0 is GObject's own); the module follows.
constexpr guint PROP_MODULE = KREL_PARAMETER_COUNT + 1;
guint property_of(uint32_t id) { return id + 1; }
const Property* parameter_of(guint prop) {
    for (const Property& p : LISTED)
        if (is_property(p) && property_of(p.id) == prop) return &p;
    return nullptr;
}

// The element's properties; read under the object lock when a stream
// opens, so a change takes effect with the next stream.
struct Settings {
    int32_t values[KREL_PARAMETER_COUNT] = {};  // by parameter id
    std::string module;                         // empty: $KRELCOM_MODULE, else beside the plugin
    Settings() {
        for (const Property& p : LISTED) values[p.id] = p.default_value;
    }
    int32_t& operator[](uint32_t id) { return values[id]; }
    int32_t operator[](uint32_t id) const { return values[id]; }
};

// One encoder object's stream.
struct Stream {
    IKrelEncoder* encoder = nullptr;
    IKrelStreamInfo* info = nullptr;
    int in_rate = 0;
    int out_rate = 0;
    int out_channels = 0;
    int frame_samples = 0;       // per channel at the output rate
    bool head_reserved = false;  // the stream begins with a reserved information frame
    bool head_pending = false;   // ... which has not been pushed yet
    size_t head_bytes = 0;
    guint64 head_offset = 0;      // its byte offset downstream
    int64_t samples_fed = 0;      // input samples per channel given to the encoder
    int64_t samples_claimed = 0;  // of those, handed back to the base class with frames
    int64_t frames_pushed = 0;    // audio frames
    GstClockTime start_pts = GST_CLOCK_TIME_NONE;  // of its first input sample
    GstClockTime base_pts = GST_CLOCK_TIME_NONE;   // where its time begins
    bool base_known = false;
};

// What pre_push is to stamp on the buffer finish_frame pushes next.
struct NextBuffer {
    bool head = false;  // the reserved information frame: no duration
    int64_t frame = 0;  // else the audio frame's index in its stream
};

// The object lock for a scope: a copy of the settings that runs out of
// memory under it must not leave it held.
struct ObjectLock {
    explicit ObjectLock(gpointer object) : object_(GST_OBJECT(object)) { GST_OBJECT_LOCK(object_); }
    ~ObjectLock() { GST_OBJECT_UNLOCK(object_); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

  private:
    GstObject* object_;
};

struct State {
    Settings settings;
    ComponentModule module;
    GstAudioInfo info{};  // the input format of the current caps
    bool have_info = false;
    bool open = false;
    Stream stream;
    NextBuffer next;
    guint64 bytes_out = 0;  // bytes pushed downstream since start
    // The timestamp of the first input buffer after the last event that may
    // begin a stream (caps, segment, flush): the next stream's time begins
    // there. Written where the input arrives (a flush from another thread).
    std::atomic<GstClockTime> boundary_pts{GST_CLOCK_TIME_NONE};
    std::atomic<bool> after_boundary{true};
    bool told_no_info = false;  // said once that streams go without the frame
    std::vector<int16_t> left, right;
    std::vector<uint8_t> out;      // one call's output
    std::vector<uint8_t> pending;  // bytes not yet split into frames
};

}  // namespace

struct _GstKrelMp3Enc {
    GstAudioEncoder parent;
    State* st;
};

G_DEFINE_TYPE(GstKrelMp3Enc, gst_krel_mp3_enc, GST_TYPE_AUDIO_ENCODER)
GST_ELEMENT_REGISTER_DEFINE(krelmp3enc, "krelmp3enc", GST_RANK_PRIMARY, GST_TYPE_KREL_MP3_ENC)

namespace {

GType mode_get_type() {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {MODE_STEREO, "Stereo", "stereo"},
        {MODE_JOINT_STEREO, "Joint stereo", "joint-stereo"},
        {MODE_DUAL_CHANNEL, "Dual channel", "dual-channel"},
        {MODE_MONO, "Mono (stereo input is mixed down)", "mono"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) {
        const GType t = g_enum_register_static("GstKrelMp3EncMode", values);
        g_once_init_leave(&type, t);
    }
    return static_cast<GType>(type);
}

// Bytes of the MPEG audio Layer III frame whose header starts at p, or 0
// when p holds no such header. Only the fields that fix the length are read.
size_t frame_bytes(const uint8_t* p, size_t avail) {
    static const int KBPS[2][16] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},  // MPEG-1
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},      // MPEG-2
    };
    static const int RATES[2][4] = {{44100, 48000, 32000, 0}, {22050, 24000, 16000, 0}};
    if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    const int version_bits = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2
    const int layer_bits = (p[1] >> 1) & 3;    // 1 Layer III
    if (layer_bits != 1 || (version_bits != 3 && version_bits != 2)) return 0;
    const int v = version_bits == 3 ? 0 : 1;
    const int kbps = KBPS[v][p[2] >> 4];
    const int rate = RATES[v][(p[2] >> 2) & 3];
    if (kbps == 0 || rate == 0) return 0;
    const int padding = (p[2] >> 1) & 1;
    // 1152 samples a frame for MPEG-1, 576 for MPEG-2: 144 or 72 bytes per kbit/s and Hz.
    return static_cast<size_t>((v == 0 ? 144000 : 72000) * kbps / rate + padding);
}

// The component's parameters for a stream of the given input: every
// property's value, the input's format, and the information frame (VBR and
// CBR alike) only where the stream's head can be written again.
std::vector<std::pair<uint32_t, int32_t>> stream_parameters(const Settings& s, int rate,
                                                            int channels, bool reserve_head) {
    std::vector<std::pair<uint32_t, int32_t>> params = {
        {PARAM_INPUT_CHANNELS, channels},
        {PARAM_INPUT_RATE, rate},
    };
    for (const Property& p : LISTED)
        if (is_property(p) && p.id != PARAM_VBR_INFO_FRAME) params.push_back({p.id, s[p.id]});
    params.push_back({PARAM_VBR_INFO_FRAME, reserve_head ? 1 : 0});
    params.push_back({PARAM_INFO_FRAME, reserve_head ? 1 : 0});
    return params;
}

// The property's name: its key with '-' for '_' (interned: GLib keeps it).
const char* property_name(const Property& p) {
    std::string name = p.key;
    std::replace(name.begin(), name.end(), '_', '-');
    return g_intern_string(name.c_str());
}

// "bitrate=100 quality=5 vbr=false ... , for 2 channel(s) at 44100 Hz".
std::string describe_settings(const Settings& s, int rate, int channels) {
    static const char* const MODES[] = {"stereo", "joint-stereo", "dual-channel", "mono"};
    std::string d;
    for (const Property& p : LISTED) {
        if (!is_property(p)) continue;
        d += d.empty() ? "" : " ";
        d += std::string(property_name(p)) + "=";
        const int32_t v = s[p.id];
        if (p.id == PARAM_CHANNEL_MODE && v >= 0 && v <= 3)
            d += MODES[v];
        else if (p.kind == KREL_SWITCH)
            d += v != 0 ? "true" : "false";
        else
            d += std::to_string(v);
    }
    return d + ", for " + std::to_string(channels) + " channel(s) at " + std::to_string(rate) +
           " Hz";
}

HRESULT apply_parameters(IKrelEncoder* encoder,
                         const std::vector<std::pair<uint32_t, int32_t>>& params) {
    for (const auto& p : params) {
        const HRESULT hr = encoder->SetParameter(p.first, p.second);
        if (FAILED(hr)) return hr;
    }
    return encoder->Initialize();
}

int32_t resolved(IKrelEncoder* encoder, uint32_t id) {
    int32_t value = 0;
    if (FAILED(encoder->GetParameter(id, &value))) return 0;
    return value;
}

void release_stream(Stream* s) {
    if (s->info != nullptr) s->info->Release();
    if (s->encoder != nullptr) s->encoder->Release();
    *s = Stream{};
}

// The encoder delay of a stream with these parameters, in samples at the
// output rate: a stream of its own, finished without samples, tells it.
bool probe_delay(const ComponentModule* module,
                 const std::vector<std::pair<uint32_t, int32_t>>& params, int32_t* delay) {
    Stream probe;
    bool ok = SUCCEEDED(krelgst::module_create_encoder(module, &probe.encoder, &probe.info)) &&
              SUCCEEDED(apply_parameters(probe.encoder, params));
    if (ok) {
        std::vector<uint8_t> out(OUTPUT_BYTES);
        int32_t count = 0, frames = 0, bytes = 0, padding = 0;
        ok = probe.encoder->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count) ==
                 S_OK &&
             probe.info->GetStreamFacts(&frames, &bytes, delay, &padding) == S_OK;
    }
    release_stream(&probe);
    return ok;
}

// The value downstream fixes for an integer field of the stream's caps
// ("rate", "channels"), or 0 when it leaves a choice.
int downstream_fixes(GstKrelMp3Enc* self, const char* field) {
    // The peer's caps against the template (the source pad's own caps are
    // fixed once negotiated, to the previous stream's).
    GstPad* src = GST_AUDIO_ENCODER_SRC_PAD(self);
    GstCaps* ours = gst_pad_get_pad_template_caps(src);
    GstCaps* allowed = gst_pad_peer_query_caps(src, ours);
    gst_caps_unref(ours);
    int value = 0;
    if (allowed != nullptr && !gst_caps_is_any(allowed) && gst_caps_get_size(allowed) == 1 &&
        !gst_structure_get_int(gst_caps_get_structure(allowed, 0), field, &value))
        value = 0;
    if (allowed != nullptr) gst_caps_unref(allowed);
    return value;
}

bool downstream_can_seek(GstKrelMp3Enc* self) {
    GstQuery* query = gst_query_new_seeking(GST_FORMAT_BYTES);
    gboolean seekable = FALSE;
    if (gst_pad_peer_query(GST_AUDIO_ENCODER_SRC_PAD(self), query))
        gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
    gst_query_unref(query);
    return seekable != FALSE;
}

void post_tags(GstKrelMp3Enc* self, IKrelEncoder* encoder) {
    GstTagList* tags = gst_tag_list_new_empty();
    const int32_t kbps = resolved(encoder, PARAM_BITRATE);
    int32_t version = 0;
    encoder->GetVersion(&version);
    if (resolved(encoder, PARAM_VBR) != 0) {
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_MINIMUM_BITRATE,
                         static_cast<guint>(resolved(encoder, PARAM_VBR_MIN_BITRATE)) * 1000u,
                         GST_TAG_MAXIMUM_BITRATE,
                         static_cast<guint>(resolved(encoder, PARAM_VBR_MAX_BITRATE)) * 1000u,
                         nullptr);
    } else {
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_NOMINAL_BITRATE,
                         static_cast<guint>(kbps) * 1000u, GST_TAG_BITRATE,
                         static_cast<guint>(kbps) * 1000u, nullptr);
    }
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_ENCODER, "KrelCom",
                     GST_TAG_ENCODER_VERSION, static_cast<guint>(version), nullptr);
    gst_audio_encoder_merge_tags(GST_AUDIO_ENCODER(self), tags, GST_TAG_MERGE_REPLACE);
    gst_tag_list_unref(tags);
}

// Creates and initialises the encoder object of a new stream of the current
// input format, and tells the base class the output format, latency and
// tags. False (with an error posted) when it cannot.
bool stream_open(GstKrelMp3Enc* self) {
    State* st = self->st;
    Settings s;
    {
        const ObjectLock hold(self);
        s = st->settings;
    }
    // What downstream insists on stands for the settings that leave it open.
    if (s[PARAM_OUTPUT_RATE] == 0) s[PARAM_OUTPUT_RATE] = downstream_fixes(self, "rate");
    if (downstream_fixes(self, "channels") == 1) s[PARAM_CHANNEL_MODE] = MODE_MONO;
    const int rate = GST_AUDIO_INFO_RATE(&st->info);
    const int channels = GST_AUDIO_INFO_CHANNELS(&st->info);

    // A stream can only be completed where downstream lets us write its head again.
    bool reserve = s[PARAM_VBR_INFO_FRAME] != 0;
    if (reserve && !downstream_can_seek(self)) {
        reserve = false;
        if (!st->told_no_info) {
            st->told_no_info = true;
            GST_ELEMENT_WARNING(self, STREAM, ENCODE,
                                ("The stream carries no information frame: downstream cannot "
                                 "seek back to its head."),
                                (nullptr));
        }
    }
    const auto params = stream_parameters(s, rate, channels, reserve);

    Stream stream;
    HRESULT hr = krelgst::module_create_encoder(&st->module, &stream.encoder, &stream.info);
    if (FAILED(hr)) {
        GST_ELEMENT_ERROR(
            self, LIBRARY, INIT, ("The encoder component gave no encoder object."),
            ("%s: %s", st->module.path.c_str(), krelgst::describe_result(hr).c_str()));
        return false;
    }
    hr = apply_parameters(stream.encoder, params);
    if (FAILED(hr)) {
        release_stream(&stream);
        GST_ELEMENT_ERROR(
            self, LIBRARY, SETTINGS,
            ("The encoder refused the settings %s.", describe_settings(s, rate, channels).c_str()),
            ("Initialize: %s", krelgst::describe_result(hr).c_str()));
        return false;
    }
    stream.in_rate = rate;
    stream.out_rate = resolved(stream.encoder, PARAM_OUTPUT_RATE);
    stream.out_channels = resolved(stream.encoder, PARAM_CHANNEL_MODE) == MODE_MONO ? 1 : 2;
    stream.frame_samples = stream.out_rate > 24000 ? 1152 : 576;
    stream.head_reserved = resolved(stream.encoder, PARAM_VBR_INFO_FRAME) != 0;
    stream.head_pending = stream.head_reserved;

    GstCaps* caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 1, "layer",
                                        G_TYPE_INT, 3, "rate", G_TYPE_INT, stream.out_rate,
                                        "channels", G_TYPE_INT, stream.out_channels, nullptr);
    const gboolean caps_set = gst_audio_encoder_set_output_format(GST_AUDIO_ENCODER(self), caps);
    gst_caps_unref(caps);
    if (!caps_set) {
        release_stream(&stream);
        GST_ELEMENT_ERROR(
            self, CORE, NEGOTIATION, (nullptr),
            ("downstream refused %d Hz, %d channel(s)", stream.out_rate, stream.out_channels));
        return false;
    }
    int32_t delay = 0;
    if (probe_delay(&st->module, params, &delay)) {
        const GstClockTime latency = gst_util_uint64_scale(static_cast<guint64>(delay), GST_SECOND,
                                                           static_cast<guint64>(stream.out_rate));
        gst_audio_encoder_set_latency(GST_AUDIO_ENCODER(self), latency, latency);
    }
    post_tags(self, stream.encoder);

    st->stream = stream;
    st->open = true;
    st->pending.clear();
    GST_DEBUG_OBJECT(self, "stream open: %s -> %d Hz, %d channel(s)%s",
                     describe_settings(s, rate, channels).c_str(), stream.out_rate,
                     stream.out_channels, stream.head_reserved ? ", information frame" : "");
    return true;
}

void stream_close(GstKrelMp3Enc* self) {
    State* st = self->st;
    release_stream(&st->stream);
    st->open = false;
    st->pending.clear();
}

// Pushes len bytes as one buffer through the base class, handing back
// `claim` input samples with it.
GstFlowReturn push_buffer(GstKrelMp3Enc* self, const uint8_t* data, size_t len, int64_t claim,
                          bool head) {
    State* st = self->st;
    GstBuffer* buf = gst_audio_encoder_allocate_output_buffer(GST_AUDIO_ENCODER(self), len);
    if (buf == nullptr) return GST_FLOW_ERROR;
    gst_buffer_fill(buf, 0, data, len);
    if (head) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_HEADER);
    st->next.head = head;
    st->next.frame = st->stream.frames_pushed;
    st->stream.samples_claimed += claim;
    return gst_audio_encoder_finish_frame(GST_AUDIO_ENCODER(self), buf, static_cast<gint>(claim));
}

// Pushes every complete frame of the pending bytes. A frame hands back the
// input samples it stands for (frame samples times input over output rate,
// counted from the stream's start so that rounding does not drift), never
// more than were fed; at the end the last frame takes the rest.
GstFlowReturn push_frames(GstKrelMp3Enc* self, bool at_end) {
    State* st = self->st;
    Stream* s = &st->stream;
    const uint8_t* bytes = st->pending.data();
    const size_t size = st->pending.size();
    size_t pos = 0;
    GstFlowReturn ret = GST_FLOW_OK;
    if (s->head_pending) {
        // The reserved frame is zeros up to the first frame's sync byte.
        const uint8_t* sync = static_cast<const uint8_t*>(memchr(bytes, 0xFF, size));
        if (sync == nullptr && !at_end) return GST_FLOW_OK;
        const size_t n = sync != nullptr ? static_cast<size_t>(sync - bytes) : size;
        s->head_pending = false;
        s->head_bytes = n;
        s->head_offset = st->bytes_out;
        if (n > 0) ret = push_buffer(self, bytes, n, 0, true);
        pos = n;
    }
    while (ret == GST_FLOW_OK && pos < size) {
        const size_t len = frame_bytes(bytes + pos, size - pos);
        if (len == 0 && size - pos < 4 && !at_end) break;
        if (len == 0 || (at_end && pos + len > size)) {
            GST_ELEMENT_ERROR(
                self, STREAM, ENCODE, (nullptr),
                ("the encoder's output lost frame sync %zu bytes after frame %" PRId64, pos,
                 s->frames_pushed));
            ret = GST_FLOW_ERROR;
            break;
        }
        if (pos + len > size) break;
        int64_t claim;
        if (at_end && pos + len == size) {
            claim = s->samples_fed - s->samples_claimed;
        } else {
            const int64_t nominal = static_cast<int64_t>(gst_util_uint64_scale_round(
                static_cast<guint64>(s->frames_pushed + 1) * static_cast<guint64>(s->frame_samples),
                static_cast<guint64>(s->in_rate), static_cast<guint64>(s->out_rate)));
            claim = std::max<int64_t>(0, std::min(nominal, s->samples_fed) - s->samples_claimed);
        }
        ret = push_buffer(self, bytes + pos, len, claim, false);
        s->frames_pushed += 1;
        pos += len;
    }
    st->pending.erase(st->pending.begin(), st->pending.begin() + static_cast<ptrdiff_t>(pos));
    return ret;
}

bool grow_output(State* st) {
    if (st->out.size() >= OUTPUT_BYTES_MAX) return false;
    st->out.resize(st->out.size() * 2);
    return true;
}

GstFlowReturn call_failed(GstKrelMp3Enc* self, const char* call, HRESULT hr) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, (nullptr),
                      ("%s: %s", call, krelgst::describe_result(hr).c_str()));
    return GST_FLOW_ERROR;
}

// Encodes n samples per channel of st->left/right into st->pending.
GstFlowReturn encode_block(GstKrelMp3Enc* self, int n) {
    State* st = self->st;
    for (;;) {
        int32_t count = 0;
        const HRESULT hr =
            st->stream.encoder->EncodeBuffer(st->left.data(), st->right.data(), n, st->out.data(),
                                             static_cast<int32_t>(st->out.size()), &count);
        if (FAILED(hr)) return call_failed(self, "EncodeBuffer", hr);
        if (count >= 0) {
            st->pending.insert(st->pending.end(), st->out.begin(), st->out.begin() + count);
            return GST_FLOW_OK;
        }
        // The same call again with more room goes on where it stopped.
        if (!grow_output(st)) return call_failed(self, "EncodeBuffer", KREL_E_INSUFFICIENT_BUFFER);
    }
}

// Writes the completed information frame over the stream's head: a byte
// segment at the head, the frame, and a byte segment back at the end.
void rewrite_head(GstKrelMp3Enc* self) {
    State* st = self->st;
    const Stream* s = &st->stream;
    uint8_t frame[INFO_FRAME_BYTES_MAX];
    int32_t size = 0;
    const HRESULT hr = s->info->GetInfoFrame(frame, sizeof frame, &size);
    if (hr != S_OK || static_cast<size_t>(size) != s->head_bytes) {
        GST_ELEMENT_WARNING(self, STREAM, ENCODE,
                            ("The stream's information frame could not be completed."),
                            ("GetInfoFrame: %s, %d bytes for a head of %zu",
                             krelgst::describe_result(hr).c_str(), size, s->head_bytes));
        return;
    }
    GstPad* src = GST_AUDIO_ENCODER_SRC_PAD(self);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    segment.start = s->head_offset;
    segment.position = s->head_offset;
    if (!gst_pad_push_event(src, gst_event_new_segment(&segment))) {
        GST_ELEMENT_WARNING(
            self, STREAM, ENCODE, ("The stream's information frame could not be written."),
            ("downstream refused the byte segment at %" G_GUINT64_FORMAT, s->head_offset));
        return;
    }
    GstBuffer* buf = gst_buffer_new_memdup(frame, static_cast<gsize>(size));
    GST_BUFFER_OFFSET(buf) = s->head_offset;
    GST_BUFFER_OFFSET_END(buf) = s->head_offset + static_cast<guint64>(size);
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_HEADER);
    const GstFlowReturn ret = gst_pad_push(src, buf);
    GST_DEBUG_OBJECT(self, "information frame of %d bytes at %" G_GUINT64_FORMAT ": %s", size,
                     s->head_offset, gst_flow_get_name(ret));
    segment.start = st->bytes_out;
    segment.position = st->bytes_out;
    gst_pad_push_event(src, gst_event_new_segment(&segment));
}

// Ends the open stream: its last frames, then its head.
GstFlowReturn stream_finish(GstKrelMp3Enc* self) {
    State* st = self->st;
    if (!st->open) return GST_FLOW_OK;
    if (st->stream.samples_fed == 0) {  // nothing in, nothing out
        stream_close(self);
        return GST_FLOW_OK;
    }
    for (;;) {
        int32_t count = 0;
        const HRESULT hr = st->stream.encoder->EncodeFinish(
            st->out.data(), static_cast<int32_t>(st->out.size()), &count);
        if (hr == S_OK) {
            st->pending.insert(st->pending.end(), st->out.begin(), st->out.begin() + count);
            break;
        }
        if (hr != KREL_E_INSUFFICIENT_BUFFER || !grow_output(st)) {
            stream_close(self);
            return call_failed(self, "EncodeFinish", hr);
        }
    }
    const GstFlowReturn ret = push_frames(self, true);
    if (ret == GST_FLOW_OK && st->stream.head_reserved && st->stream.head_bytes > 0)
        rewrite_head(self);
    stream_close(self);
    return ret;
}

GstFlowReturn encode_input(GstKrelMp3Enc* self, GstBuffer* buffer) {
    State* st = self->st;
    if (!st->open && !stream_open(self)) return GST_FLOW_ERROR;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
    const int channels = GST_AUDIO_INFO_CHANNELS(&st->info);
    const int16_t* in = reinterpret_cast<const int16_t*>(map.data);
    const size_t total = map.size / (sizeof(int16_t) * static_cast<size_t>(channels));
    GstFlowReturn ret = GST_FLOW_OK;
    for (size_t at = 0; at < total && ret == GST_FLOW_OK;) {
        if (st->stream.samples_fed == 0) st->stream.start_pts = st->boundary_pts;
        const int n = static_cast<int>(std::min<size_t>(BLOCK_SAMPLES, total - at));
        const int16_t* block = in + at * static_cast<size_t>(channels);
        if (channels == 2) {
            for (int i = 0; i < n; ++i) {
                st->left[i] = block[2 * i];
                st->right[i] = block[2 * i + 1];
            }
        } else {
            std::memcpy(st->left.data(), block, sizeof(int16_t) * static_cast<size_t>(n));
        }
        ret = encode_block(self, n);
        st->stream.samples_fed += n;
        at += static_cast<size_t>(n);
        if (ret == GST_FLOW_OK) ret = push_frames(self, false);
    }
    gst_buffer_unmap(buffer, &map);
    return ret;
}

// GstAudioEncoder's virtual functions.

bool open_module(GstKrelMp3Enc* self) {
    std::string chosen;
    {
        const ObjectLock hold(self);
        chosen = self->st->settings.module;
    }
    const std::string path = krelgst::module_path(chosen);
    std::string error;
    if (!krelgst::module_load(&self->st->module, path, &error)) {
        GST_ELEMENT_ERROR(
            self, LIBRARY, INIT, ("Could not load the encoder component %s.", path.c_str()),
            ("%s (the module property or %s names another)", error.c_str(), krelgst::MODULE_ENV));
        return FALSE;
    }
    GST_INFO_OBJECT(self, "component %s", path.c_str());
    return TRUE;
}

gboolean krel_open(GstAudioEncoder* enc) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(enc);
    try {
        return open_module(self) ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
        return FALSE;
    }
}

gboolean krel_close(GstAudioEncoder* enc) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(enc);
    stream_close(self);
    krelgst::module_unload(&self->st->module);
    return TRUE;
}

gboolean krel_start(GstAudioEncoder* enc) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(enc);
    State* st = self->st;
    try {
        st->left.assign(BLOCK_SAMPLES, 0);
        st->right.assign(BLOCK_SAMPLES, 0);
        st->out.assign(OUTPUT_BYTES, 0);
        st->pending.clear();
        st->pending.reserve(2 * OUTPUT_BYTES);
    } catch (const std::bad_alloc&) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
        return FALSE;
    }
    st->bytes_out = 0;
    st->told_no_info = false;
    st->after_boundary = true;
    st->boundary_pts = GST_CLOCK_TIME_NONE;
    st->have_info = false;
    return TRUE;
}

gboolean krel_stop(GstAudioEncoder* enc) {
    stream_close(GST_KREL_MP3_ENC(enc));
    return TRUE;
}

gboolean krel_set_format(GstAudioEncoder* enc, GstAudioInfo* info) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(enc);
    State* st = self->st;
    // The base class drains before a new format; a stream still open ends here.
    try {
        if (st->open) stream_finish(self);
        st->info = *info;
        st->have_info = true;
        return stream_open(self) ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
        return FALSE;
    }
}

GstFlowReturn krel_handle_frame(GstAudioEncoder* enc, GstBuffer* buffer) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(enc);
    if (!self->st->have_info) return GST_FLOW_NOT_NEGOTIATED;
    try {
        // No buffer: drain (EOS, or a new format coming).
        return buffer == nullptr ? stream_finish(self) : encode_input(self, buffer);
    } catch (const std::bad_alloc&) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
        return GST_FLOW_ERROR;
    }
}

// A flush drops the stream; the next input begins a new one.
void krel_flush(GstAudioEncoder* enc) { stream_close(GST_KREL_MP3_ENC(enc)); }

// Every buffer's byte offset downstream; an audio frame's time is its
// place in the stream (frame samples at the output rate) from the stream's
// first input (or, with untimed input, from where the base class puts the
// first buffer), so timestamps stay continuous and add up to the stream.
GstFlowReturn krel_pre_push(GstAudioEncoder* enc, GstBuffer** buffer) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(enc);
    State* st = self->st;
    Stream* s = &st->stream;
    GstBuffer* buf = *buffer = gst_buffer_make_writable(*buffer);
    const gsize size = gst_buffer_get_size(buf);
    GST_BUFFER_OFFSET(buf) = st->bytes_out;
    GST_BUFFER_OFFSET_END(buf) = st->bytes_out + size;
    st->bytes_out += size;
    if (!s->base_known) {
        s->base_known = true;
        s->base_pts = GST_CLOCK_TIME_IS_VALID(s->start_pts) ? s->start_pts : GST_BUFFER_PTS(buf);
    }
    if (!GST_CLOCK_TIME_IS_VALID(s->base_pts)) return GST_FLOW_OK;
    const auto at = [&](int64_t frame) {
        return s->base_pts + gst_util_uint64_scale(static_cast<guint64>(frame) *
                                                       static_cast<guint64>(s->frame_samples),
                                                   GST_SECOND, static_cast<guint64>(s->out_rate));
    };
    const GstClockTime pts = at(st->next.frame);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = st->next.head ? 0 : at(st->next.frame + 1) - pts;
    return GST_FLOW_OK;
}

// Any input the component takes, whatever downstream wants: the stream is
// resampled to the output rate and mixed down for mono.
GstCaps* krel_getcaps(GstAudioEncoder* enc, GstCaps* filter) {
    GstCaps* caps = gst_pad_get_pad_template_caps(GST_AUDIO_ENCODER_SINK_PAD(enc));
    if (filter == nullptr) return caps;
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    return both;
}

void krel_set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(object);
    Settings* s = &self->st->settings;
    bool kept = false;
    GST_OBJECT_LOCK(self);
    if (const Property* p = parameter_of(id)) {
        (*s)[p->id] = G_VALUE_HOLDS_ENUM(value)      ? g_value_get_enum(value)
                      : G_VALUE_HOLDS_BOOLEAN(value) ? (g_value_get_boolean(value) ? 1 : 0)
                                                     : g_value_get_int(value);
    } else if (id == PROP_MODULE) {
        const gchar* path = g_value_get_string(value);
        // A path that cannot be held leaves the one before (the copy
        // either completes or changes nothing).
        try {
            s->module = path != nullptr ? path : "";
        } catch (const std::bad_alloc&) {
            kept = true;
        }
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
    GST_OBJECT_UNLOCK(self);
    if (kept) GST_WARNING_OBJECT(self, "module: out of memory, the path before is kept");
}

void krel_get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(object);
    const Settings* s = &self->st->settings;
    GST_OBJECT_LOCK(self);
    if (const Property* p = parameter_of(id)) {
        const int32_t v = (*s)[p->id];
        if (G_VALUE_HOLDS_ENUM(value))
            g_value_set_enum(value, v);
        else if (G_VALUE_HOLDS_BOOLEAN(value))
            g_value_set_boolean(value, v != 0 ? TRUE : FALSE);
        else
            g_value_set_int(value, v);
    } else if (id == PROP_MODULE) {
        g_value_set_string(value, s->module.empty() ? nullptr : s->module.c_str());
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
    GST_OBJECT_UNLOCK(self);
}

void krel_finalize(GObject* object) {
    GstKrelMp3Enc* self = GST_KREL_MP3_ENC(object);
    stream_close(self);
    krelgst::module_unload(&self->st->module);
    delete self->st;
    self->st = nullptr;
    G_OBJECT_CLASS(gst_krel_mp3_enc_parent_class)->finalize(object);
}

const GParamFlags RW = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                GST_PARAM_MUTABLE_PLAYING);

// What the element adds to a parameter's meaning.
const char* element_note(uint32_t id) {
    switch (id) {
        case PARAM_CHANNEL_MODE:
            return " Downstream caps of one channel stand for mono.";
        case PARAM_OUTPUT_RATE:
            return " Downstream caps that fix the rate stand for 0.";
        case PARAM_VBR_INFO_FRAME:
            return " Here: begin every stream, CBR too, with the information frame (frame and "
                   "byte counts, seek table, encoder delay and end padding for gapless "
                   "playback), written at the end where downstream can seek back to the "
                   "stream's head; without such a downstream the stream goes without it.";
        default:
            return "";
    }
}

// One property per listed parameter the front ends name, from the list.
void install_parameter(GObjectClass* klass, const Property& p) {
    const char* name = property_name(p);
    const char* blurb =
        g_intern_string((std::string(p.meaning) + "." + element_note(p.id)).c_str());
    GParamSpec* property;
    if (p.id == PARAM_CHANNEL_MODE)
        property = g_param_spec_enum(name, name, blurb, mode_get_type(), p.default_value, RW);
    else if (p.kind == KREL_SWITCH)
        property = g_param_spec_boolean(name, name, blurb, p.default_value != 0 ? TRUE : FALSE, RW);
    else
        property = g_param_spec_int(name, name, blurb, p.minimum, p.maximum, p.default_value, RW);
    g_object_class_install_property(klass, property_of(p.id), property);
}

}  // namespace

static void gst_krel_mp3_enc_class_init(GstKrelMp3EncClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstAudioEncoderClass* base = GST_AUDIO_ENCODER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(krel_mp3_enc_debug, "krelmp3enc", 0, "KrelCom MP3 encoder");

    gobject->set_property = krel_set_property;
    gobject->get_property = krel_get_property;
    gobject->finalize = krel_finalize;

    // The ranges are the component's: a value inside them that the stream
    // cannot take (a bitrate outside the output rate's table, say) is refused
    // when the stream opens, with the settings in the error.
    for (const Property& p : LISTED)
        if (is_property(p)) install_parameter(gobject, p);
    g_object_class_install_property(
        gobject, PROP_MODULE,
        g_param_spec_string("module", "Module",
                            "Path of the encoder component KrelCom.so; unset = $KRELCOM_MODULE, "
                            "else the one installed beside the plugin (read when the element "
                            "leaves the NULL state)",
                            nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
        "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
        GST_STATIC_CAPS("audio/x-raw, format = (string) " GST_AUDIO_NE(
            S16) ", "
                 "layout = (string) interleaved, rate = (int) [ 1, 2147483647 ], "
                 "channels = (int) [ 1, 2 ]"));
    static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
        "src", GST_PAD_SRC, GST_PAD_ALWAYS,
        GST_STATIC_CAPS("audio/mpeg, mpegversion = (int) 1, layer = (int) 3, "
                        "rate = (int) { 16000, 22050, 24000, 32000, 44100, 48000 }, "
                        "channels = (int) [ 1, 2 ]"));
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "KrelCom MP3 encoder", "Codec/Encoder/Audio",
        "Encodes raw audio to MPEG-1/2 audio Layer III through the KrelCom encoder component",
        "KrelCom");
    gst_type_mark_as_plugin_api(mode_get_type(), static_cast<GstPluginAPIFlags>(0));

    base->open = krel_open;
    base->close = krel_close;
    base->start = krel_start;
    base->stop = krel_stop;
    base->set_format = krel_set_format;
    base->handle_frame = krel_handle_frame;
    base->flush = krel_flush;
    base->pre_push = krel_pre_push;
    base->getcaps = krel_getcaps;
}

// The encoded stream runs past its input's end by the encoder's delay and
// end padding (its last frames carry them), so the stop of the input's
// segment, which the base class passes on, would make a sink drop those
// frames: the segments going out have none.
static GstPadProbeReturn open_segment_end(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    const GstSegment* in = nullptr;
    gst_event_parse_segment(event, &in);
    if (in->format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(in->stop) || in->rate < 0)
        return GST_PAD_PROBE_OK;
    GstSegment out;
    gst_segment_copy_into(in, &out);
    out.stop = GST_CLOCK_TIME_NONE;
    GstEvent* open = gst_event_new_segment(&out);
    gst_event_set_seqnum(open, gst_event_get_seqnum(event));
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = open;
    return GST_PAD_PROBE_OK;
}

// The base class hands the input on without timestamps (and takes a new
// format only with the next buffer): the input is watched as it arrives for
// the first buffer after an event that may begin a stream.
static GstPadProbeReturn note_stream_start(GstPad*, GstPadProbeInfo* info, gpointer data) {
    State* st = static_cast<GstKrelMp3Enc*>(data)->st;
    GstMiniObject* data_in = GST_MINI_OBJECT_CAST(GST_PAD_PROBE_INFO_DATA(info));
    if (GST_IS_EVENT(data_in)) {
        switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
            case GST_EVENT_STREAM_START:
            case GST_EVENT_CAPS:
            case GST_EVENT_SEGMENT:
            case GST_EVENT_FLUSH_STOP:
                st->after_boundary = true;
                break;
            default:
                break;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buf = nullptr;
    if (GST_IS_BUFFER_LIST(data_in)) {
        GstBufferList* list = GST_BUFFER_LIST_CAST(data_in);
        if (gst_buffer_list_length(list) > 0) buf = gst_buffer_list_get(list, 0);
    } else if (GST_IS_BUFFER(data_in)) {
        buf = GST_BUFFER_CAST(data_in);
    }
    if (buf != nullptr && st->after_boundary.exchange(false))
        st->boundary_pts = GST_BUFFER_PTS(buf);
    return GST_PAD_PROBE_OK;
}

static void gst_krel_mp3_enc_init(GstKrelMp3Enc* self) {
    self->st = new State();
    gst_pad_add_probe(GST_AUDIO_ENCODER_SRC_PAD(self), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                      open_segment_end, nullptr, nullptr);
    gst_pad_add_probe(GST_AUDIO_ENCODER_SINK_PAD(self),
                      static_cast<GstPadProbeType>(
                          GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      note_stream_start, self, nullptr);
}
