/* The C half of the client-view test: the client headers read by a C99
 * compiler (-std=c99 -pedantic), the component called through lpVtbl. */
#include <stddef.h>
#include <string.h>

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

/* The vtables are the slot tables: function pointers in slot order. */
#define SLOT_SIZE sizeof(HRESULT(*)(void))
#define AT_SLOT(vtbl, field, slot) \
    typedef char slot_##vtbl##_##field[offsetof(vtbl, field) == (slot)*SLOT_SIZE ? 1 : -1]
AT_SLOT(IUnknownVtbl, Release, 2);
AT_SLOT(IClassFactoryVtbl, LockServer, 4);
AT_SLOT(IKrelEncoderVtbl, SetParameter, 3);
AT_SLOT(IKrelEncoderVtbl, EncodeBuffer, 7);
AT_SLOT(IKrelEncoderVtbl, EncodeFinish, 8);
AT_SLOT(IKrelStreamInfoVtbl, GetInfoFrame, 3);
AT_SLOT(IKrelStreamInfoVtbl, GetStreamFacts, 4);
typedef char encoder_slots[sizeof(IKrelEncoderVtbl) == 9 * SLOT_SIZE ? 1 : -1];
typedef char info_slots[sizeof(IKrelStreamInfoVtbl) == 5 * SLOT_SIZE ? 1 : -1];
AT_SLOT(IKrelStreamDetailsVtbl, GetDescription, 3);
AT_SLOT(IKrelStreamDetailsVtbl, GetProgress, 4);
AT_SLOT(IKrelStreamDetailsVtbl, SetTrackGain, 5);
typedef char details_slots[sizeof(IKrelStreamDetailsVtbl) == 6 * SLOT_SIZE ? 1 : -1];

/* IID_IKrelStreamDetails and the description record's layout as C sees
 * them: its size and the offsets of refused, rate_ratio and crc. */
void c_view_details(GUID* iid, size_t layout[4]) {
    *iid = IID_IKrelStreamDetails;
    layout[0] = sizeof(KrelStreamDescription);
    layout[1] = offsetof(KrelStreamDescription, refused);
    layout[2] = offsetof(KrelStreamDescription, rate_ratio);
    layout[3] = offsetof(KrelStreamDescription, crc);
}

/* The description of a stream resolved through the C view: the encoder's
 * third interface asked for, its GetDescription called through lpVtbl. */
HRESULT c_view_describe(IKrelEncoder* encoder, KrelStreamDescription* d) {
    IKrelStreamDetails* details = NULL;
    HRESULT hr =
        encoder->lpVtbl->QueryInterface(encoder, &IID_IKrelStreamDetails, (void**)&details);
    if (FAILED(hr)) return hr;
    d->size = (uint32_t)sizeof *d;
    hr = details->lpVtbl->GetDescription(details, d);
    details->lpVtbl->Release(details);
    return hr;
}

/* Result codes are constant expressions in C: usable as case labels. */
int c_view_is_busy(HRESULT hr) {
    switch (hr) {
        case KREL_E_BUSY:
            return 1;
        case E_FAIL:
        case KREL_E_INSUFFICIENT_BUFFER:
        default:
            return 0;
    }
}

const HRESULT c_view_results[] = {S_OK,
                                  S_FALSE,
                                  E_NOTIMPL,
                                  E_NOINTERFACE,
                                  E_POINTER,
                                  E_FAIL,
                                  E_UNEXPECTED,
                                  E_OUTOFMEMORY,
                                  E_INVALIDARG,
                                  CLASS_E_NOAGGREGATION,
                                  REGDB_E_READREGDB,
                                  REGDB_E_CLASSNOTREG,
                                  HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
                                  HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
                                  KREL_E_BUSY,
                                  KREL_E_INSUFFICIENT_BUFFER};
const int c_view_result_count = sizeof c_view_results / sizeof c_view_results[0];

/* The result texts as C reads them (the header's static inline function). */
const char* c_view_result_text(HRESULT hr) { return KrelResultText(hr); }

/* The parameter list's ranges as C reads them: id, minimum, maximum, kind. */
#define C_VIEW_RANGE(name, id, field, kind, default_value, minimum, maximum, key, meaning) \
    {id, minimum, maximum, kind},
const int32_t c_view_ranges[][4] = {KREL_PARAMETER_TABLE(C_VIEW_RANGE)};
#undef C_VIEW_RANGE
const int c_view_range_count = sizeof c_view_ranges / sizeof c_view_ranges[0];

const int32_t c_view_numbers[] = {PARAM_INPUT_CHANNELS,
                                  PARAM_INPUT_RATE,
                                  PARAM_CHANNEL_MODE,
                                  PARAM_OUTPUT_RATE,
                                  PARAM_BITRATE,
                                  PARAM_LOWPASS_FREQ,
                                  PARAM_LOWPASS_WIDTH,
                                  PARAM_HIGHPASS_FREQ,
                                  PARAM_HIGHPASS_WIDTH,
                                  PARAM_QUALITY,
                                  PARAM_VBR,
                                  PARAM_VBR_INFO_FRAME,
                                  PARAM_VBR_QUALITY,
                                  PARAM_VBR_MIN_BITRATE,
                                  PARAM_VBR_MAX_BITRATE,
                                  PARAM_INFO_FRAME,
                                  PARAM_THREADS,
                                  PARAM_CRC,
                                  KREL_PARAMETER_COUNT,
                                  KREL_ENCODER_VERSION,
                                  CLSCTX_INPROC_SERVER};
const int c_view_number_count = sizeof c_view_numbers / sizeof c_view_numbers[0];

/* IID_IUnknown, IID_IClassFactory, IID_IKrelEncoder, IID_IKrelStreamInfo,
 * CLSID_KrelCom, as this translation unit sees them. */
void c_view_identifiers(GUID out[5]) {
    out[0] = IID_IUnknown;
    out[1] = IID_IClassFactory;
    out[2] = IID_IKrelEncoder;
    out[3] = IID_IKrelStreamInfo;
    out[4] = CLSID_KrelCom;
}

/* A whole stream through the C view: an encoder from the factory, its
 * IUnknown identity, the parameters given as (id, value) pairs, then blocks
 * of `block` samples. *bytes = the stream's length in out. Returns the
 * first failure, else S_OK. */
HRESULT c_view_encode(IClassFactory* factory, const int32_t* parameters, int parameter_count,
                      int16_t* left, int16_t* right, int32_t samples, int32_t block, uint8_t* out,
                      int32_t outsize, int32_t* bytes) {
    IKrelEncoder* encoder = NULL;
    IUnknown* unknown = NULL;
    int32_t version = 0, count = 0, done = 0;
    int i;
    HRESULT hr =
        factory->lpVtbl->CreateInstance(factory, NULL, &IID_IKrelEncoder, (void**)&encoder);
    *bytes = 0;
    if (FAILED(hr)) return hr;
    /* One object: IUnknown is the same pointer, and counts are shared. */
    hr = encoder->lpVtbl->QueryInterface(encoder, &IID_IUnknown, (void**)&unknown);
    if (FAILED(hr) || (void*)unknown != (void*)encoder || unknown->lpVtbl->Release(unknown) != 1) {
        encoder->lpVtbl->Release(encoder);
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (FAILED(hr = encoder->lpVtbl->GetVersion(encoder, &version))) goto done;
    if (version != KREL_ENCODER_VERSION) {
        hr = E_FAIL;
        goto done;
    }
    for (i = 0; i < parameter_count; ++i)
        if (FAILED(hr = encoder->lpVtbl->SetParameter(encoder, (uint32_t)parameters[2 * i],
                                                      parameters[2 * i + 1])))
            goto done;
    if (FAILED(hr = encoder->lpVtbl->Initialize(encoder))) goto done;
    for (i = 0; i < samples; i += block) {
        const int32_t n = samples - i < block ? samples - i : block;
        hr = encoder->lpVtbl->EncodeBuffer(encoder, left + i, right + i, n, out + done,
                                           outsize - done, &count);
        if (FAILED(hr) || count < 0) {
            hr = FAILED(hr) ? hr : E_FAIL;
            goto done;
        }
        done += count;
    }
    if (FAILED(hr = encoder->lpVtbl->EncodeFinish(encoder, out + done, outsize - done, &count)))
        goto done;
    done += count;
    *bytes = done;
done:
    if (encoder->lpVtbl->Release(encoder) != 0 && SUCCEEDED(hr)) hr = E_FAIL;
    return hr;
}
