#include "krelcom/krelobject.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/status.h"
#include "engine/stream_context.h"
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
    settings.quiet = 1;
    // Every stream starts from a fresh context.
    krel::stream_context_destroy(context_);
    context_ = krel::stream_context_create();
    if (context_ == nullptr) return E_OUTOFMEMORY;
    const krel::Status status = krel::encoder_prepare(context_, &settings);
    // A value outside its listed range is refused like one resolution
    // refuses. Resolution judges first, so that the values it explains
    // (rates, bitrates, modes) are refused with its own message.
    if (status != krel::Status::ok || parameter_out_of_range(&config_) != nullptr) {
        krel::stream_context_destroy(context_);
        context_ = nullptr;
        return status != krel::Status::ok ? prepare_failure(status) : E_INVALIDARG;
    }
    initialised_ = true;
    // From now on GetParameter reads the resolved values.
    config_ = *krel::encoder_stream_description(context_);
    reserved_bytes_ = config_.write_vbr_info != 0 ? context_->vbrtag.vbr_frame_size : 0;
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
            krel::vbr_frame_build(&context_->vbrtag, info_frame_, first_header_, bytes_delivered_,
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

}  // namespace krelcom
