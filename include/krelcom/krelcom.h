// KrelCom client header: the encoder interface IKrelEncoder, the stream's
// facts (IKrelStreamInfo) and details (IKrelStreamDetails), the identifiers
// of the interfaces and of the encoder class, the parameter ids and the
// result codes with their texts (KrelResultText). A client needs nothing else
// to use the component, whether it creates it through the component runtime
// or loads KrelCom.so itself.
//
// Usage: create the object, SetParameter as needed, Initialize once, then
// EncodeBuffer any number of times and EncodeFinish once. The encoded
// bitstream leaves only through the output buffers the client supplies.
//
// C++ and C99 read this file (see comtypes.h): the slots are documented on
// the C++ classes; the C vtables below list the same functions in the same
// order, called as p->lpVtbl->EncodeBuffer(p, ...).
#ifndef KRELCOM_KRELCOM_H
#define KRELCOM_KRELCOM_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#include "krelcom/comtypes.h"
#include "krelcom/krelparams.h"

// {8ED95788-CCCB-41D6-BC38-CBF08AB9492D}
KRELCOM_IDENTIFIER IID IID_IKrelEncoder = {
    0x8ED95788, 0xCCCB, 0x41D6, {0xBC, 0x38, 0xCB, 0xF0, 0x8A, 0xB9, 0x49, 0x2D}};
// {9D4A7ADD-22B6-43C1-B35D-B9CDEEBE2975}: the stream facts and the completed
// VBR information frame, a second interface of the encoder object.
KRELCOM_IDENTIFIER IID IID_IKrelStreamInfo = {
    0x9D4A7ADD, 0x22B6, 0x43C1, {0xB3, 0x5D, 0xB9, 0xCD, 0xEE, 0xBE, 0x29, 0x75}};
// {F80506A6-0E3E-41BF-99A8-D5AB0EABF72B}: the stream as resolved, progress and
// the information frame's track gain, a third interface of the encoder object.
KRELCOM_IDENTIFIER IID IID_IKrelStreamDetails = {
    0xF80506A6, 0x0E3E, 0x41BF, {0x99, 0xA8, 0xD5, 0xAB, 0x0E, 0xAB, 0xF7, 0x2B}};
// {55079BA5-B9C7-42E7-9CAC-A98C5805F180}: the encoder class served by KrelCom.
KRELCOM_IDENTIFIER CLSID CLSID_KrelCom = {
    0x55079BA5, 0xB9C7, 0x42E7, {0x9C, 0xAC, 0xA9, 0x8C, 0x58, 0x05, 0xF1, 0x80}};

/* The stream as Initialize resolved it (IKrelStreamDetails::GetDescription).
 * The caller sets size to sizeof(KrelStreamDescription) before the call; a
 * later version may append fields, and fills only the first size bytes. */
typedef struct KrelStreamDescription {
    uint32_t size;   /* bytes of this record, set by the caller */
    int32_t refused; /* 0 resolved; 1 an illegal value; 2 quality level 0 */
    int32_t input_rate_hz;
    int32_t output_rate_hz; /* as chosen when PARAM_OUTPUT_RATE was 0 */
    int32_t mpeg_version;   /* 1 (32, 44.1, 48 kHz) or 2 (16, 22.05, 24 kHz) */
    int32_t channel_mode;   /* 0 stereo, 1 joint stereo, 2 dual channel, 3 mono */
    int32_t input_channels; /* 1 or 2 */
    int32_t coded_channels; /* 1 or 2 (a mono mode codes stereo input down-mixed) */
    int32_t bitrate_kbps;   /* CBR bitrate, as chosen when PARAM_BITRATE was 0 */
    int32_t vbr;            /* 1 variable bitrate (off at 320 kbit/s and above) */
    int32_t vbr_quality;    /* 0..9 */
    int32_t vbr_min_kbps;   /* VBR bounds from the bitrate table; 0 while unresolved */
    int32_t vbr_max_kbps;
    int32_t quality;       /* the quality level as resolved (lowered for some streams) */
    int32_t frame_samples; /* samples per channel in a frame: 1152 or 576 */
    /* The filters' band edges, fractions of half the output rate; 0 = no filter. */
    float lowpass_start;
    float lowpass_end;
    float highpass_start;
    float highpass_end;
    float rate_ratio;         /* input rate / output rate; exactly 1 without resampling */
    int32_t info_frame_bytes; /* the reserved information frame at the stream's head; 0 = none */
    int32_t crc;              /* 1 when every frame carries its CRC */
} KrelStreamDescription;

#ifdef __cplusplus

// Parameter ids of SetParameter/GetParameter; each one's meaning, default
// and range are in the list of krelcom/krelparams.h (and the README's
// table). SetParameter stores any value of a listed id; Initialize judges
// them: a value outside its range, or one the stream cannot be coded with,
// is E_INVALIDARG.
enum KrelParameter : uint32_t { KREL_PARAMETER_LIST(KREL_PARAMETER_ENUMERATOR) };
// One past the highest id (an id below it that the list leaves out is refused).
constexpr uint32_t KREL_PARAMETER_COUNT = KREL_PARAMETER_LAST + 1;

// GetVersion: 0x346, engine version 3.70 (high byte 3, low byte 70).
constexpr int32_t KREL_ENCODER_VERSION = 838;
// The psychoacoustic and noise-shaping model's version in the same form:
// 0x004D, version 0.77.
constexpr int32_t KREL_MODEL_VERSION = 77;
// The lowest input rate Initialize takes, in Hz (PARAM_INPUT_RATE).
constexpr int32_t KREL_MIN_INPUT_RATE = 1000;

// Result codes beyond the common ones of comtypes.h.
// No longer returned: Initialize once answered it while another object of
// the process had a stream open. Every object now encodes its own stream, so
// any number may be open at once. Kept for clients that test for it.
constexpr HRESULT KREL_E_BUSY = HRESULT_FROM_WIN32(ERROR_BUSY);  // 0x800700AA
// EncodeFinish whose output buffer cannot take the last bytes; they are
// kept, and a further EncodeFinish with enough room returns them.
constexpr HRESULT KREL_E_INSUFFICIENT_BUFFER =
    HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);  // 0x8007007A

// The encoder. Lifecycle: created (the defaults) -> SetParameter as needed
// -> Initialize once -> EncodeBuffer any number of times -> EncodeFinish
// (again only while it answers KREL_E_INSUFFICIENT_BUFFER) -> Release.
// Slots 0-2 are IUnknown's: QueryInterface(iid, out) gives IID_IUnknown,
// IID_IKrelEncoder and IID_IKrelStreamInfo (S_OK, with a reference added),
// else E_NOINTERFACE with *out null (E_POINTER for a null out); AddRef and
// Release return the new count, and the object is freed at 0 (an open
// stream ends with it). Every slot may be called from any thread; calls on
// one object are taken one at a time. No slot ends or prints on its host's
// behalf: a failure is its result (KrelResultText gives its text).
struct IKrelEncoder : public IUnknown {
    // Slot 3. Stores value for the parameter id (PARAM_*, krelcom/krelparams.h
    // and the README's table: meaning, default, range) and returns S_OK,
    // whatever the value and in every state: Initialize judges the values.
    // E_INVALIDARG, changing nothing, for an id the list leaves out. After
    // Initialize the value is kept (GetParameter reads it back) but changes
    // nothing of the stream.
    virtual HRESULT SetParameter(uint32_t id, int32_t value) = 0;
    // Slot 4. *value = the parameter's value, S_OK. Before Initialize (and
    // after one that refused) what was set, or the default; after Initialize
    // the resolved value (PARAM_OUTPUT_RATE and PARAM_BITRATE as chosen,
    // PARAM_CHANNEL_MODE 3 for mono input, PARAM_QUALITY as mapped,
    // PARAM_VBR_INFO_FRAME 1 when the stream reserved the information frame,
    // VBR or CBR with PARAM_INFO_FRAME). E_INVALIDARG for an unlisted id
    // (tested before the pointer), E_POINTER for a null value.
    virtual HRESULT GetParameter(uint32_t id, int32_t* value) = 0;
    // Slot 5. *version = KREL_ENCODER_VERSION, S_OK, in every state;
    // E_POINTER for a null version.
    virtual HRESULT GetVersion(int32_t* version) = 0;
    // Slot 6. Resolves the parameters into the stream and prepares it: S_OK.
    // E_INVALIDARG for a value outside its parameter's range or a
    // configuration the stream cannot be coded with (a bitrate not in the
    // output rate's table, an output rate not one of the six, quality 0, VBR
    // bounds crossed); E_OUTOFMEMORY. After either the object stays
    // uninitialised with the values as set: fix one and call again.
    // E_UNEXPECTED once it has succeeded. Other objects' open streams do not
    // matter: each object encodes its own stream.
    virtual HRESULT Initialize() = 0;
    // Slot 7. left and right hold nsamples samples each; right must be valid
    // even for single-channel input. The arrays may be rewritten (down-mix).
    // outsize is the capacity of out; 0 = the caller guarantees room.
    // S_OK with *count = the bytes written (0 when no frame was completed),
    // or -1: the bytes kept from earlier do not fit, or keeping more would
    // overrun the encoder's buffer; the call stopped taking samples there.
    // Repeat the same call (same arrays, same count) with more room: it goes
    // on where it stopped, and nothing is lost. Bytes of a frame that do not
    // fit the room left are kept and lead the output of the next call.
    // Checked in this order: E_UNEXPECTED before Initialize, once
    // EncodeFinish has been called, or after a failure that ended the
    // stream; E_POINTER for a null left, right, out or count; E_INVALIDARG
    // for a negative nsamples or outsize (nothing taken). E_OUTOFMEMORY, or
    // E_FAIL for a broken invariant (its text on the error stream): the
    // stream is over, and the object encodes no more.
    virtual HRESULT EncodeBuffer(int16_t* left, int16_t* right, int32_t nsamples, uint8_t* out,
                                 int32_t outsize, int32_t* count) = 0;
    // Slot 8. Ends the stream: codes the samples still held and returns the
    // last bytes, S_OK with *count (outsize as above). KREL_E_INSUFFICIENT_BUFFER
    // with *count 0 when they do not fit: they are kept for another
    // EncodeFinish with more room. E_UNEXPECTED before Initialize, once the
    // last bytes were delivered, or after a failure that ended the stream;
    // E_POINTER for a null out or count; E_INVALIDARG for a negative outsize;
    // E_OUTOFMEMORY or E_FAIL as for EncodeBuffer.
    virtual HRESULT EncodeFinish(uint8_t* out, int32_t outsize, int32_t* count) = 0;
};

// The encoder object's second interface (QueryInterface with
// IID_IKrelStreamInfo from the object; same object, same reference count,
// and IUnknown from either interface is one pointer). Its answers are ready
// once EncodeFinish has delivered the stream's last bytes, and stay until the
// object is released.
struct IKrelStreamInfo : public IUnknown {
    // Slot 3. The completed information frame: the client writes these
    // *count bytes over the first *count bytes of its stream (where the
    // encoder reserved the frame as zeros) and has a complete file, the same
    // bytes the command-line encoder writes; it states the encoder delay and
    // end padding that gapless players trim. S_FALSE with *count 0 when the
    // stream reserved no frame (CBR without PARAM_INFO_FRAME, or
    // PARAM_VBR_INFO_FRAME 0 for VBR); KREL_E_INSUFFICIENT_BUFFER with
    // *count 0 when outsize is smaller than the frame (at most 1440 bytes,
    // 288 for VBR; ask again with more room); E_UNEXPECTED
    // (*count 0) before the stream is finished; E_POINTER for a null pointer;
    // E_OUTOFMEMORY when the encoder could not keep the frame table; E_FAIL
    // when no audio frame followed the reserved one (nothing to describe).
    virtual HRESULT GetInfoFrame(uint8_t* out, int32_t outsize, int32_t* count) = 0;
    // Slot 4. frames: audio frames (the information frame not counted);
    // bytes: all bytes delivered; delay: samples at the output rate that a
    // decoder's output holds before the first input sample, less the
    // decoder's own 529 (so input sample i is decoded sample 529 + delay + i);
    // padding: frames * frame size - delay - the input's length at the output
    // rate (the input samples times output rate / input rate, rounded up).
    // Counts beyond 2^31 - 1 read 2^31 - 1. E_UNEXPECTED (all 0) before the
    // stream is finished; E_POINTER for a null pointer.
    virtual HRESULT GetStreamFacts(int32_t* frames, int32_t* bytes, int32_t* delay,
                                   int32_t* padding) = 0;
};

// The encoder object's third interface (QueryInterface with
// IID_IKrelStreamDetails; same object and reference count as the other two):
// what a client that shows the stream, its progress and loudness needs.
struct IKrelStreamDetails : public IUnknown {
    // Slot 3. Fills the first d->size bytes of *d (at most the record's own
    // size). S_OK after a successful Initialize: the stream as resolved.
    // S_FALSE after an Initialize that refused the configuration: what
    // resolution had reached when it refused (d->refused says why; values
    // resolution had not reached yet read as set or as their defaults), so a
    // client can name the value refused. E_UNEXPECTED before any Initialize
    // (or after one that ran out of memory); E_POINTER for a null pointer;
    // E_INVALIDARG when d->size is smaller than the fields up to refused.
    virtual HRESULT GetDescription(KrelStreamDescription* d) = 0;
    // Slot 4. Samples per channel taken from the client so far (the flush's
    // silence not counted) and audio frames coded so far (the information
    // frame not counted), frames beyond 2^31 - 1 reading 2^31 - 1; both 0
    // before Initialize. E_POINTER for a null pointer.
    virtual HRESULT GetProgress(int64_t* samples_consumed, int32_t* frames_coded) = 0;
    // Slot 5. The track (radio) gain of the information frame, in dB, which
    // the field keeps in tenths, at most 51.1 either way (default: none, the
    // field 0). Takes effect only before EncodeFinish completes the stream,
    // when the frame is built: S_OK; S_FALSE when the stream reserves no
    // information frame (nothing to do); E_UNEXPECTED before Initialize or
    // once the stream is complete; E_INVALIDARG for a value that is not finite.
    virtual HRESULT SetTrackGain(double gain_db) = 0;
};

#else /* C */

/* Parameter ids of SetParameter/GetParameter: meaning, default and range in
 * krelcom/krelparams.h (KREL_PARAMETER_TABLE) and the README's table. */
enum KrelParameter { KREL_PARAMETER_LIST(KREL_PARAMETER_ENUMERATOR) };
#define KREL_PARAMETER_COUNT ((uint32_t)(KREL_PARAMETER_LAST + 1))

#define KREL_ENCODER_VERSION ((int32_t)838)
#define KREL_MODEL_VERSION ((int32_t)77)
#define KREL_MIN_INPUT_RATE ((int32_t)1000)

/* No longer returned (see the C++ view above); kept for clients that test for it. */
#define KREL_E_BUSY HRESULT_FROM_WIN32(ERROR_BUSY)                               /* 0x800700AA */
#define KREL_E_INSUFFICIENT_BUFFER HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) /* 0x8007007A */

/* The interfaces in C: each slot takes the object first and behaves as the
 * C++ view above documents it, slot for slot (p->lpVtbl->Initialize(p)). */
typedef struct IKrelEncoder IKrelEncoder;
typedef struct IKrelEncoderVtbl {
    HRESULT (*QueryInterface)(IKrelEncoder* self, REFIID iid, void** out);
    ULONG (*AddRef)(IKrelEncoder* self);
    ULONG (*Release)(IKrelEncoder* self);
    HRESULT (*SetParameter)(IKrelEncoder* self, uint32_t id, int32_t value);
    HRESULT (*GetParameter)(IKrelEncoder* self, uint32_t id, int32_t* value);
    HRESULT (*GetVersion)(IKrelEncoder* self, int32_t* version);
    HRESULT (*Initialize)(IKrelEncoder* self);
    HRESULT(*EncodeBuffer)
    (IKrelEncoder* self, int16_t* left, int16_t* right, int32_t nsamples, uint8_t* out,
     int32_t outsize, int32_t* count);
    HRESULT (*EncodeFinish)(IKrelEncoder* self, uint8_t* out, int32_t outsize, int32_t* count);
} IKrelEncoderVtbl;
struct IKrelEncoder {
    const IKrelEncoderVtbl* lpVtbl;
};

typedef struct IKrelStreamInfo IKrelStreamInfo;
typedef struct IKrelStreamInfoVtbl {
    HRESULT (*QueryInterface)(IKrelStreamInfo* self, REFIID iid, void** out);
    ULONG (*AddRef)(IKrelStreamInfo* self);
    ULONG (*Release)(IKrelStreamInfo* self);
    HRESULT (*GetInfoFrame)(IKrelStreamInfo* self, uint8_t* out, int32_t outsize, int32_t* count);
    HRESULT(*GetStreamFacts)
    (IKrelStreamInfo* self, int32_t* frames, int32_t* bytes, int32_t* delay, int32_t* padding);
} IKrelStreamInfoVtbl;
struct IKrelStreamInfo {
    const IKrelStreamInfoVtbl* lpVtbl;
};

typedef struct IKrelStreamDetails IKrelStreamDetails;
typedef struct IKrelStreamDetailsVtbl {
    HRESULT (*QueryInterface)(IKrelStreamDetails* self, REFIID iid, void** out);
    ULONG (*AddRef)(IKrelStreamDetails* self);
    ULONG (*Release)(IKrelStreamDetails* self);
    HRESULT (*GetDescription)(IKrelStreamDetails* self, KrelStreamDescription* d);
    HRESULT (*GetProgress)
    (IKrelStreamDetails* self, int64_t* samples_consumed, int32_t* frames_coded);
    HRESULT (*SetTrackGain)(IKrelStreamDetails* self, double gain_db);
} IKrelStreamDetailsVtbl;
struct IKrelStreamDetails {
    const IKrelStreamDetailsVtbl* lpVtbl;
};

#endif /* __cplusplus */

/* KrelResultText(hr): a static English sentence for hr, for messages to
 * people: every result the encoder object, its class factory, the module's
 * entry points and the component runtime return has its own; any other code
 * reads "Unknown result code.". Never null; nothing to free. Defined here, so
 * that a client needs no library for it (the same in C and C++). */
#ifdef __cplusplus
#define KRELCOM_HEADER_FUNCTION inline
#else
#define KRELCOM_HEADER_FUNCTION static inline
#endif
KRELCOM_HEADER_FUNCTION const char* KrelResultText(HRESULT hr) {
    /* Comparisons rather than a switch: on some platforms HRESULT_FROM_WIN32
     * is a function, not a constant expression. */
    if (hr == S_OK) return "Success.";
    if (hr == S_FALSE)
        return "Success, with nothing to give: the stream reserved no information frame, "
               "or the module still has objects or locks.";
    if (hr == E_NOTIMPL) return "Not implemented: the encoder class cannot be aggregated.";
    if (hr == E_NOINTERFACE) return "The object does not offer the interface asked for.";
    if (hr == E_POINTER) return "A pointer argument is null.";
    if (hr == E_FAIL)
        return "The call failed: the encoder found a broken invariant and encodes no more, "
               "the class is not this module's, or the registry could not be written.";
    if (hr == E_UNEXPECTED)
        return "A call out of order: encoding before Initialize or after EncodeFinish, a "
               "second Initialize, or stream facts before the stream is finished.";
    if (hr == E_OUTOFMEMORY) return "Out of memory.";
    if (hr == E_INVALIDARG)
        return "An invalid argument: an unknown parameter id, a parameter value outside its "
               "range or that the stream cannot be coded with, or a negative count.";
    if (hr == CLASS_E_NOAGGREGATION) return "The class cannot be aggregated.";
    if (hr == REGDB_E_READREGDB) return "The registry could not be read.";
    if (hr == REGDB_E_CLASSNOTREG) return "The class is not registered.";
    if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND))
        return "The class's module could not be loaded.";
    if (hr == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND))
        return "The module lacks the entry point asked for (DllGetClassObject).";
    if (hr == KREL_E_BUSY) return "Busy: another stream was open (no longer returned).";
    if (hr == KREL_E_INSUFFICIENT_BUFFER)
        return "The output buffer is too small; the bytes are kept for a call with more "
               "room.";
    return "Unknown result code.";
}
#undef KRELCOM_HEADER_FUNCTION

#endif /* KRELCOM_KRELCOM_H */
