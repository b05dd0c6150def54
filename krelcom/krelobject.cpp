#include "krelcom/krelobject.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/frame_tables.h"
#include "engine/resolve.h"
#include "engine/status.h"
#include "krelcom/dllserver.h"
#include "krelcom/parameters.h"

namespace krelcom {

namespace {

// The result of a failed encoder_prepare: illegal values and quality level 0
// are the client's to fix; anything else is the engine's.
HRESULT prepare_failure(krel::Status status) {
    switch (status) {
        case krel::Status::illegal_value:
        case krel::Status::quality_zero:
            return E_INVALIDARG;
        case krel::Status::out_of_memory:
            return E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

// The public constants are the engine's own.
static_assert(KREL_ENCODER_VERSION == (krel::ENGINE_MAJOR << 8 | krel::ENGINE_MINOR),
              "the encoder version is the engine's");
static_assert(KREL_MODEL_VERSION == (krel::MODEL_MAJOR << 8 | krel::MODEL_MINOR),
              "the model version is the engine's");
static_assert(KREL_MIN_INPUT_RATE == krel::MIN_INPUT_RATE_HZ,
              "the lowest input rate is the engine's");

// The interface's counts are 32-bit; a stream longer than they hold reads
// as the largest.
int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

KrelObject::KrelObject()
    : ref_count_(0),
      initialised_(false),
      finishing_(false),
      finished_(false),
      broken_(false),
      config_(),
      context_(nullptr) {
    module_object_created();
    std::memset(&config_, 0, sizeof config_);
    krel::encoder_set_defaults(&config_);
}

KrelObject::~KrelObject() {
    // Ends an open stream and frees everything it holds.
    krel::stream_context_destroy(context_);
    module_object_destroyed();
}

int32_t* KrelObject::parameter_field(krel::EncoderConfig* config, uint32_t id) {
    const ParameterInfo* p = find_parameter(id);
    return p != nullptr ? &(config->*(p->field)) : nullptr;
}

HRESULT KrelObject::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // IUnknown is always the IKrelEncoder view, whichever interface is asked:
    // the object's identity.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IKrelEncoder)) {
        *out = static_cast<IKrelEncoder*>(this);
    } else if (IsEqualIID(iid, IID_IKrelStreamInfo)) {
        *out = static_cast<IKrelStreamInfo*>(this);
    } else if (IsEqualIID(iid, IID_IKrelStreamDetails)) {
        *out = static_cast<IKrelStreamDetails*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG KrelObject::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&ref_count_)); }

ULONG KrelObject::Release() {
    const LONG remaining = InterlockedDecrement(&ref_count_);
    if (remaining != 0) return static_cast<ULONG>(remaining);
    delete this;
    return 0;
}

HRESULT KrelObject::SetParameter(uint32_t id, int32_t value) {
    const std::lock_guard<std::mutex> hold(calls_);
    // Once the stream is resolved its description is the engine's own copy:
    // the value is kept where GetParameter reads it and changes nothing of
    // the stream.
    int32_t* field = parameter_field(&config_, id);
    if (field == nullptr) return E_INVALIDARG;
    *field = value;
    return S_OK;
}

HRESULT KrelObject::GetParameter(uint32_t id, int32_t* value) {
    const std::lock_guard<std::mutex> hold(calls_);
    const int32_t* field = parameter_field(&config_, id);
    if (field == nullptr) return E_INVALIDARG;
    if (value == nullptr) return E_POINTER;
    *value = *field;
    return S_OK;
}

HRESULT KrelObject::GetVersion(int32_t* version) {
    if (version == nullptr) return E_POINTER;
    *version = KREL_ENCODER_VERSION;
    return S_OK;
}

HRESULT KrelObject::Initialize() {
    const std::lock_guard<std::mutex> hold(calls_);
    if (initialised_) return E_UNEXPECTED;
    // Each object's stream is its own context: any number may be open at
    // once, on any threads (KREL_E_BUSY is no longer returned). A failed
    // resolution leaves the client's parameters as they were, so that fixing
    // one of them and calling again resolves from scratch.
    krel::EncoderConfig settings = config_;
    // Every stream starts from a fresh context.
    krel::stream_context_destroy(context_);
    context_ = krel::stream_context_create();
    if (context_ == nullptr) return E_OUTOFMEMORY;
    const krel::Status status = krel::encoder_prepare(context_, &settings);
    // A value outside its listed range is refused like one resolution
    // refuses. Resolution judges first, so that the values it explains
    // (rates, bitrates, modes) are refused with its own message.
    const bool out_of_range =
        status == krel::Status::ok && parameter_out_of_range(&config_) != nullptr;
    if (status != krel::Status::ok || out_of_range) {
        // A refusal keeps what resolution had reached, for GetDescription;
        // other failures have no resolution worth showing.
        const bool refused = out_of_range || status == krel::Status::illegal_value ||
                             status == krel::Status::quality_zero;
        description_result_ = refused ? S_FALSE : E_UNEXPECTED;
        if (refused) resolution_ = *krel::encoder_stream_description(context_);
        refusal_ = status == krel::Status::quality_zero ? 2 : 1;
        krel::stream_context_destroy(context_);
        context_ = nullptr;
        return status != krel::Status::ok ? prepare_failure(status) : E_INVALIDARG;
    }
    initialised_ = true;
    // From now on GetParameter reads the resolved values.
    config_ = *krel::encoder_stream_description(context_);
    resolution_ = config_;
    description_result_ = S_OK;
    refusal_ = 0;
    reserved_bytes_ = krel::encoder_info_frame_size(context_);
    return S_OK;
}

HRESULT KrelObject::stream_failure(krel::Status status) {
    if (krel::status_ends_stream(status)) {
        // The engine has abandoned the stream and freed what it held.
        broken_ = true;
        return status == krel::Status::out_of_memory ? E_OUTOFMEMORY : E_FAIL;
    }
    return E_UNEXPECTED;
}

void KrelObject::note_delivered(const uint8_t* bytes, int32_t n) {
    const int64_t first = bytes_delivered_;
    for (int64_t at = reserved_bytes_; at < reserved_bytes_ + 4; ++at) {
        if (at >= first && at < first + n) first_header_[at - reserved_bytes_] = bytes[at - first];
    }
    bytes_delivered_ += n;
}

void KrelObject::complete_stream() {
    // The stream's own description: SetParameter after Initialize changes config_ only.
    const krel::EncoderConfig* stream = krel::encoder_stream_description(context_);
    if (reserved_bytes_ == 0) {
        info_frame_result_ = S_FALSE;
    } else if (bytes_delivered_ < reserved_bytes_ + 4) {
        info_frame_result_ = E_FAIL;  // no audio frame behind the reservation: not a stream
    } else {
        // The accounting table fails only when it could not grow.
        info_frame_result_ =
            krel::encoder_build_info_frame(context_, info_frame_, first_header_, bytes_delivered_,
                                           krel::vbr_frame_quality(stream), 1 - stream->version_id,
                                           krel::engine_version_text()) == 0
                ? S_OK
                : E_OUTOFMEMORY;
    }
}

HRESULT KrelObject::EncodeBuffer(int16_t* left, int16_t* right, int32_t nsamples, uint8_t* out,
                                 int32_t outsize, int32_t* count) {
    const std::lock_guard<std::mutex> hold(calls_);
    // Once EncodeFinish has begun, the silence that ends the stream is
    // already coded: input now would follow it.
    if (!initialised_ || finishing_ || finished_ || broken_) return E_UNEXPECTED;
    if (left == nullptr || right == nullptr) return E_POINTER;
    if (out == nullptr || count == nullptr) return E_POINTER;
    if (nsamples < 0 || outsize < 0) return E_INVALIDARG;
    // Passed through as they are: when the engine answers output_full it
    // remembers these arrays and this count, so that the client's repeat of
    // the same call with more room goes on where this one stopped.
    int written = 0;
    const krel::Status status =
        krel::encoder_feed_pcm(context_, left, right, nsamples, out, outsize, &written);
    if (status == krel::Status::output_full) {
        *count = -1;
        return S_OK;
    }
    if (status != krel::Status::ok) return stream_failure(status);
    *count = written;
    if (written > 0) note_delivered(out, written);
    return S_OK;
}

HRESULT KrelObject::EncodeFinish(uint8_t* out, int32_t outsize, int32_t* count) {
    const std::lock_guard<std::mutex> hold(calls_);
    if (!initialised_ || finished_ || broken_) return E_UNEXPECTED;
    if (out == nullptr || count == nullptr) return E_POINTER;
    if (outsize < 0) return E_INVALIDARG;
    finishing_ = true;
    int written = 0;
    const krel::Status status = krel::encoder_flush(context_, out, outsize, &written);
    if (status == krel::Status::output_full) {
        // The engine keeps the last bytes; a call with more room gets them.
        *count = 0;
        return KREL_E_INSUFFICIENT_BUFFER;
    }
    if (status != krel::Status::ok) return stream_failure(status);
    *count = written;
    note_delivered(out, written);
    finished_ = true;
    complete_stream();
    return S_OK;
}

HRESULT KrelObject::GetInfoFrame(uint8_t* out, int32_t outsize, int32_t* count) {
    const std::lock_guard<std::mutex> hold(calls_);
    if (out == nullptr || count == nullptr) return E_POINTER;
    *count = 0;
    if (!finished_) return E_UNEXPECTED;
    if (info_frame_result_ != S_OK) return info_frame_result_;
    if (outsize < reserved_bytes_) return KREL_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, info_frame_, static_cast<size_t>(reserved_bytes_));
    *count = reserved_bytes_;
    return S_OK;
}

HRESULT KrelObject::GetStreamFacts(int32_t* frames, int32_t* bytes, int32_t* delay,
                                   int32_t* padding) {
    const std::lock_guard<std::mutex> hold(calls_);
    if (frames == nullptr || bytes == nullptr || delay == nullptr || padding == nullptr)
        return E_POINTER;
    if (!finished_) {
        *frames = *bytes = *delay = *padding = 0;
        return E_UNEXPECTED;
    }
    // The finished stream's counts stay in its context until the object goes.
    const krel::StreamFacts facts = krel::encoder_stream_facts(context_);
    *frames = clamp32(facts.frames);
    *bytes = clamp32(facts.bytes);
    *delay = facts.delay;
    *padding = clamp32(facts.padding);
    return S_OK;
}

HRESULT KrelObject::GetDescription(KrelStreamDescription* d) {
    const std::lock_guard<std::mutex> hold(calls_);
    if (d == nullptr) return E_POINTER;
    if (description_result_ == E_UNEXPECTED) return E_UNEXPECTED;
    constexpr size_t LEAST = offsetof(KrelStreamDescription, refused) + sizeof d->refused;
    if (d->size < LEAST) return E_INVALIDARG;
    const krel::EncoderConfig& c = resolution_;
    KrelStreamDescription full{};
    full.size = d->size < sizeof full ? d->size : static_cast<uint32_t>(sizeof full);
    full.refused = refusal_;
    full.input_rate_hz = c.input_rate_hz;
    full.output_rate_hz = c.output_rate_hz;
    full.mpeg_version = 2 - c.version_id;
    full.channel_mode = c.channel_mode;
    full.input_channels = c.input_channels;
    full.coded_channels = c.coded_channels;
    full.bitrate_kbps = c.bitrate_kbps;
    full.vbr = c.vbr_enabled != 0 ? 1 : 0;
    full.vbr_quality = c.vbr_quality;
    // The bounds' indexes are set only once resolution reached them.
    const bool bounds =
        description_result_ == S_OK && full.vbr != 0 && c.version_id >= 0 && c.version_id <= 1;
    full.vbr_min_kbps = bounds ? krel::BITRATE_TABLE[c.version_id][c.vbr_min_index] : 0;
    full.vbr_max_kbps = bounds ? krel::BITRATE_TABLE[c.version_id][c.vbr_max_index] : 0;
    full.quality = c.quality_level;
    full.frame_samples = c.framesize;
    full.lowpass_start = c.lowpass_start;
    full.lowpass_end = c.lowpass_end;
    full.highpass_start = c.highpass_start;
    full.highpass_end = c.highpass_end;
    full.rate_ratio = c.rate_ratio;
    full.info_frame_bytes = description_result_ == S_OK ? reserved_bytes_ : 0;
    full.crc = c.crc_protected != 0 ? 1 : 0;
    std::memcpy(d, &full, full.size);
    return description_result_;
}

HRESULT KrelObject::GetProgress(int64_t* samples_consumed, int32_t* frames_coded) {
    const std::lock_guard<std::mutex> hold(calls_);
    if (samples_consumed == nullptr || frames_coded == nullptr) return E_POINTER;
    *samples_consumed = 0;
    *frames_coded = 0;
    if (!initialised_ || context_ == nullptr) return S_OK;
    *samples_consumed = krel::encoder_samples_taken(context_);
    *frames_coded = clamp32(krel::encoder_frames_coded(context_));
    return S_OK;
}

HRESULT KrelObject::SetTrackGain(double gain_db) {
    const std::lock_guard<std::mutex> hold(calls_);
    if (!initialised_ || finished_ || broken_) return E_UNEXPECTED;
    if (!std::isfinite(gain_db)) return E_INVALIDARG;
    if (reserved_bytes_ == 0) return S_FALSE;
    krel::encoder_set_track_gain(context_, gain_db);
    return S_OK;
}

}  // namespace krelcom
