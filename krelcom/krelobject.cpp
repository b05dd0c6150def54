#include "krelcom/krelobject.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/status.h"
#include "engine/stream_context.h"
#include "krelcom/dllserver.h"
#include "krelcom/parameters.h"

namespace krelcom {

namespace {

// Status of a failed encoder_prepare: 1 illegal rate, bitrate or VBR bound
// (or no memory, told apart by encoder_prepare_out_of_memory), -99 quality
// level 0. Anything else comes from a broken built-in table, not from the
// client's values.
HRESULT prepare_failure(const krel::StreamContext* context, int status) {
    if (krel::encoder_prepare_out_of_memory(context)) return E_OUTOFMEMORY;
    return (status == 1 || status == -99) ? E_INVALIDARG : E_FAIL;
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
      config_(),
      parameters_(),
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
    // Once the stream is resolved its record is the stream's: a change would
    // reach the stages that read it per frame mid-stream (a mode that no
    // longer matches the coded channels, for one). The value is kept where
    // GetParameter reads it, and nothing is resolved again.
    int32_t* field = parameter_field(initialised_ ? &parameters_ : &config_, id);
    if (field == nullptr) return E_INVALIDARG;
    *field = value;
    return S_OK;
}

HRESULT KrelObject::GetParameter(uint32_t id, int32_t* value) {
    const std::lock_guard<std::mutex> hold(calls_);
    const int32_t* field = parameter_field(initialised_ ? &parameters_ : &config_, id);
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
    // once, on any threads (KREL_E_BUSY is no longer returned).
    // A failed resolution must leave the client's parameters as they were,
    // so that fixing one of them and calling again resolves from scratch.
    const krel::EncoderConfig saved = config_;
    config_.quiet = 1;
    int status = 0;
    HRESULT thrown = S_OK;
    // Every stream starts from a fresh context.
    krel::stream_context_destroy(context_);
    context_ = krel::stream_context_create();
    if (context_ == nullptr) {
        config_ = saved;
        return E_OUTOFMEMORY;
    }
    try {
        status = krel::encoder_prepare(context_, &config_);
    } catch (const std::bad_alloc&) {
        thrown = E_OUTOFMEMORY;
    } catch (...) {
        thrown = E_FAIL;
    }
    if (thrown != S_OK) {
        // Whatever the resolution had set up is not a stream anyone owns.
        krel::stream_context_destroy(context_);
        context_ = nullptr;
        config_ = saved;
        return thrown;
    }
    if (status != 0) {
        const HRESULT failure = prepare_failure(context_, status);
        krel::stream_context_destroy(context_);
        context_ = nullptr;
        config_ = saved;
        return failure;
    }
    initialised_ = true;
    parameters_ = config_;
    reserved_bytes_ = config_.write_vbr_info != 0 ? context_->vbrtag.vbr_frame_size : 0;
    return S_OK;
}

void KrelObject::note_delivered(const uint8_t* bytes, int32_t n) {
    const int64_t first = bytes_delivered_;
    for (int64_t at = reserved_bytes_; at < reserved_bytes_ + 4; ++at) {
        if (at >= first && at < first + n) first_header_[at - reserved_bytes_] = bytes[at - first];
    }
    bytes_delivered_ += n;
}

void KrelObject::complete_stream() {
    if (reserved_bytes_ == 0) {
        info_frame_result_ = S_FALSE;
    } else if (bytes_delivered_ < reserved_bytes_ + 4) {
        info_frame_result_ = E_FAIL;  // no audio frame behind the reservation: not a stream
    } else {
        // The accounting table fails only when it could not grow.
        info_frame_result_ =
            krel::vbr_frame_build(&context_->vbrtag, info_frame_, first_header_, bytes_delivered_,
                                  krel::vbr_frame_quality(&config_), 1 - config_.version_id,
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
    if (!initialised_ || finishing_ || finished_) return E_UNEXPECTED;
    if (left == nullptr || right == nullptr) return E_POINTER;
    if (out == nullptr || count == nullptr) return E_POINTER;
    // The engine's input loop has no meaning for a negative count, and a
    // negative capacity would read as one of the engine's own room markers
    // (-1 is "no limit"), letting it write past the client's buffer.
    if (nsamples < 0 || outsize < 0) return E_INVALIDARG;
    // Passed through as they are: when the engine answers -1 it remembers
    // these arrays and this count, so that the client's repeat of the same
    // call with more room goes on where this one stopped.
    try {
        *count = krel::encoder_feed_pcm(context_, &config_, left, right, nsamples, out, outsize);
        if (*count > 0) note_delivered(out, *count);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT KrelObject::EncodeFinish(uint8_t* out, int32_t outsize, int32_t* count) {
    const std::lock_guard<std::mutex> hold(calls_);
    if (!initialised_ || finished_) return E_UNEXPECTED;
    if (out == nullptr || count == nullptr) return E_POINTER;
    if (outsize < 0) return E_INVALIDARG;
    finishing_ = true;
    int n;
    try {
        n = krel::encoder_flush(context_, &config_, out, outsize);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    if (n < 0) {
        // The engine keeps the last bytes; a call with more room gets them.
        *count = 0;
        return KREL_E_INSUFFICIENT_BUFFER;
    }
    *count = n;
    note_delivered(out, n);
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
    const krel::StreamFacts facts = krel::encoder_stream_facts(context_, &config_);
    *frames = clamp32(facts.frames);
    *bytes = clamp32(facts.bytes);
    *delay = facts.delay;
    *padding = clamp32(facts.padding);
    return S_OK;
}

}  // namespace krelcom
