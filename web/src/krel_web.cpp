// The web package's way in: a flat C layer over the encoder object, so that
// JavaScript calls plain functions on a handle instead of reaching through
// vtables. Every call answers the object's HRESULT; nothing here throws, and
// nothing allocates once the handle's sample rooms have grown to the largest
// block the caller passes (the JavaScript side feeds fixed-size blocks).
//
// The same file builds natively (web_reference, the tests' source of the
// native bytes) and to WebAssembly, so both run one conversion of floats.
#include "web/src/krel_web.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/testing.h"
#include "krelcom/krelobject.h"
#include "krelcom/parameters.h"

namespace krel {
namespace {

struct WebEncoder {
    krelcom::KrelObject* object;
    IKrelStreamInfo* info;
    int16_t* left;  // rooms for converted samples, grown on demand
    int16_t* right;
    int32_t room;  // samples each room holds
};

// As the command line reads float samples: full scale is 1.0, rounded to
// nearest with halves upward, beyond full scale clipped; NaN reads as 0.
int16_t float_to_16(float x) {
    if (std::isnan(x)) return 0;
    const double y = std::floor(static_cast<double>(x) * 32768.0 + 0.5);
    return static_cast<int16_t>(y > 32767.0 ? 32767 : y < -32768.0 ? -32768 : y);
}

// At least one sample, so that an empty call still passes the object arrays.
bool ensure_room(WebEncoder* e, int32_t n) {
    if (n < 1) n = 1;
    if (n <= e->room) return true;
    void* l = std::realloc(e->left, sizeof(int16_t) * static_cast<size_t>(n));
    if (l == nullptr) return false;
    e->left = static_cast<int16_t*>(l);
    void* r = std::realloc(e->right, sizeof(int16_t) * static_cast<size_t>(n));
    if (r == nullptr) return false;
    e->right = static_cast<int16_t*>(r);
    e->room = n;
    return true;
}

WebEncoder* as_encoder(void* handle) { return static_cast<WebEncoder*>(handle); }

}  // namespace
}  // namespace krel

using krel::WebEncoder;

extern "C" {

void* krel_web_create(void) {
    WebEncoder* e = new (std::nothrow) WebEncoder{};
    if (e == nullptr) return nullptr;
    e->object = new (std::nothrow) krelcom::KrelObject();
    if (e->object == nullptr) {
        delete e;
        return nullptr;
    }
    e->object->AddRef();
    void* info = nullptr;
    if (FAILED(e->object->QueryInterface(IID_IKrelStreamInfo, &info))) {
        e->object->Release();
        delete e;
        return nullptr;
    }
    e->info = static_cast<IKrelStreamInfo*>(info);
    return e;
}

void krel_web_release(void* handle) {
    WebEncoder* e = krel::as_encoder(handle);
    if (e == nullptr) return;
    e->info->Release();
    e->object->Release();
    std::free(e->left);
    std::free(e->right);
    delete e;
}

int32_t krel_web_set_parameter(void* handle, uint32_t id, int32_t value) {
    return krel::as_encoder(handle)->object->SetParameter(id, value);
}

int32_t krel_web_get_parameter(void* handle, uint32_t id, int32_t* value) {
    return krel::as_encoder(handle)->object->GetParameter(id, value);
}

int32_t krel_web_initialize(void* handle) { return krel::as_encoder(handle)->object->Initialize(); }

int32_t krel_web_encode_i16(void* handle, const int16_t* left, const int16_t* right,
                            int32_t nsamples, uint8_t* out, int32_t outsize, int32_t* count) {
    WebEncoder* e = krel::as_encoder(handle);
    if (nsamples < 0) return E_INVALIDARG;
    if (left == nullptr && nsamples > 0) return E_POINTER;
    // The object may rewrite its arrays (down-mix): work on copies so that a
    // caller's repeat of a stopped call passes the samples it passed first.
    if (!krel::ensure_room(e, nsamples)) return E_OUTOFMEMORY;
    const size_t bytes = sizeof(int16_t) * static_cast<size_t>(nsamples);
    if (nsamples > 0) {
        std::memcpy(e->left, left, bytes);
        std::memcpy(e->right, right != nullptr ? right : left, bytes);
    }
    return e->object->EncodeBuffer(e->left, e->right, nsamples, out, outsize, count);
}

int32_t krel_web_encode_f32(void* handle, const float* left, const float* right, int32_t nsamples,
                            uint8_t* out, int32_t outsize, int32_t* count) {
    WebEncoder* e = krel::as_encoder(handle);
    if (nsamples < 0) return E_INVALIDARG;
    if (left == nullptr && nsamples > 0) return E_POINTER;
    if (!krel::ensure_room(e, nsamples)) return E_OUTOFMEMORY;
    if (right == nullptr) right = left;
    for (int32_t i = 0; i < nsamples; ++i) {
        e->left[i] = krel::float_to_16(left[i]);
        e->right[i] = krel::float_to_16(right[i]);
    }
    return e->object->EncodeBuffer(e->left, e->right, nsamples, out, outsize, count);
}

int32_t krel_web_finish(void* handle, uint8_t* out, int32_t outsize, int32_t* count) {
    return krel::as_encoder(handle)->object->EncodeFinish(out, outsize, count);
}

int32_t krel_web_info_frame(void* handle, uint8_t* out, int32_t outsize, int32_t* count) {
    return krel::as_encoder(handle)->info->GetInfoFrame(out, outsize, count);
}

int32_t krel_web_stream_facts(void* handle, int32_t* facts4) {
    return krel::as_encoder(handle)->info->GetStreamFacts(&facts4[0], &facts4[1], &facts4[2],
                                                          &facts4[3]);
}

uint32_t krel_web_parameter_count(void) { return krelcom::LISTED_PARAMETERS; }

uint32_t krel_web_parameter_id(uint32_t index) {
    return index < krelcom::LISTED_PARAMETERS ? krelcom::PARAMETERS[index].id : UINT32_MAX;
}

const char* krel_web_parameter_name(uint32_t index) {
    return index < krelcom::LISTED_PARAMETERS ? krelcom::PARAMETERS[index].name : "";
}

const char* krel_web_parameter_meaning(uint32_t index) {
    return index < krelcom::LISTED_PARAMETERS ? krelcom::PARAMETERS[index].meaning : "";
}

int32_t krel_web_parameter_default(uint32_t index) {
    return index < krelcom::LISTED_PARAMETERS ? krelcom::PARAMETERS[index].default_value : 0;
}

const char* krel_web_result_text(int32_t hr) {
    switch (hr) {
        case S_OK:
            return "S_OK: success";
        case S_FALSE:
            return "S_FALSE: nothing to give";
        case E_INVALIDARG:
            return "E_INVALIDARG: an argument or parameter value is not valid";
        case E_POINTER:
            return "E_POINTER: a pointer is null";
        case E_OUTOFMEMORY:
            return "E_OUTOFMEMORY: the encoder could not get memory";
        case E_UNEXPECTED:
            return "E_UNEXPECTED: the call does not fit the encoder's state";
        case E_FAIL:
            return "E_FAIL: the encoder failed";
        case KREL_E_INSUFFICIENT_BUFFER:
            return "KREL_E_INSUFFICIENT_BUFFER: the output room is too small";
        default:
            return "unknown result";
    }
}

void krel_web_fail_allocations_after(int32_t count) {
    if (count < 0) {
        krel::allocation_faults_reset();
        krel::alloc_zeroed_fail_after(-1);
    } else {
        krel::allocation_faults_reset();
        krel::alloc_zeroed_fail_after(count);
    }
}

}  // extern "C"
