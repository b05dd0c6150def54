// The encoder object: the one component class of the module, with three
// interfaces, IKrelEncoder, IKrelStreamInfo and IKrelStreamDetails. It embeds one EncoderConfig,
// owns its stream's engine context and forwards the stream to the engine
// (prepare, feed, flush); when the stream is finished it keeps the stream's
// facts and its completed VBR information frame. Objects are independent:
// any number may encode at once, interleaved or on their own threads. Calls
// on one object from several threads are serialised by the object's own
// lock (the reference count is an atomic of its own and takes no lock).
#pragma once

#include <atomic>
#include <mutex>

#include "engine/krel.h"
#include "engine/vbrtag.h"
#include "krelcom/krelcom.h"
#include "platform/com.h"

namespace krelcom {

class KrelObject final : public IKrelEncoder, public IKrelStreamInfo, public IKrelStreamDetails {
  public:
    // Counts itself in the module's live objects and loads the defaults.
    KrelObject();
    // Ends the stream if this object still has it open and frees its context.
    ~KrelObject();
    KrelObject(const KrelObject&) = delete;
    KrelObject& operator=(const KrelObject&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT SetParameter(uint32_t id, int32_t value) override;
    HRESULT GetParameter(uint32_t id, int32_t* value) override;
    HRESULT GetVersion(int32_t* version) override;
    HRESULT Initialize() override;
    HRESULT EncodeBuffer(int16_t* left, int16_t* right, int32_t nsamples, uint8_t* out,
                         int32_t outsize, int32_t* count) override;
    HRESULT EncodeFinish(uint8_t* out, int32_t outsize, int32_t* count) override;
    HRESULT GetInfoFrame(uint8_t* out, int32_t outsize, int32_t* count) override;
    HRESULT GetStreamFacts(int32_t* frames, int32_t* bytes, int32_t* delay,
                           int32_t* padding) override;
    HRESULT GetDescription(KrelStreamDescription* d) override;
    HRESULT GetProgress(int64_t* samples_consumed, int32_t* frames_coded) override;
    HRESULT SetTrackGain(double gain_db) override;

    // The field a parameter id names, or null for an id the parameter list leaves out.
    static int32_t* parameter_field(krel::EncoderConfig* config, uint32_t id);

  private:
    friend struct KrelObjectTesting;  // krelcom/krelobject_testing.h

    // Counts n bytes delivered to the client, keeping the first audio frame's
    // header (it follows the reserved information frame) for that frame.
    void note_delivered(const uint8_t* bytes, int32_t n);
    // At the end of the stream: its facts and its information frame.
    void complete_stream();
    // The HRESULT of an engine status inside a stream; a failure the stream
    // cannot go on from leaves the object refusing further encoding.
    HRESULT stream_failure(krel::Status status);

    std::atomic<LONG> ref_count_;
    std::mutex calls_;  // held by every call that reads or changes the object's state
    bool initialised_;
    bool finishing_;                // EncodeFinish was called: the stream takes no more input
    bool finished_;                 // every byte of the stream was delivered
    bool broken_;                   // the engine failed inside the stream: no more encoding
    krel::EncoderConfig config_;    // the client's parameters (after Initialize, as resolved)
    krel::StreamContext* context_;  // created by Initialize, freed with the object
    // What the last Initialize resolved, or had resolved when it refused.
    HRESULT description_result_ = E_UNEXPECTED;  // S_OK, S_FALSE (refused) or E_UNEXPECTED
    krel::EncoderConfig resolution_{};
    int32_t refusal_ = 0;  // as KrelStreamDescription::refused

    int64_t bytes_delivered_ = 0;
    int32_t reserved_bytes_ = 0;  // of the information frame at the head; 0 = none
    uint8_t first_header_[4] = {};
    HRESULT info_frame_result_ = S_FALSE;  // S_OK: info_frame_ holds reserved_bytes_ bytes
    uint8_t info_frame_[krel::VBR_FRAME_BUFFER_BYTES] = {};
};

}  // namespace krelcom
