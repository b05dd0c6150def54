// The encoder object: the one component class of the module. It embeds one
// EncoderConfig, owns its stream's engine context and forwards the stream to
// the engine (prepare, feed, flush). For now at most one object of a process
// has a stream open at a time (the busy rule).
#pragma once

#include <atomic>

#include "engine/krel.h"
#include "krelcom/krelcom.h"
#include "platform/com.h"

namespace krelcom {

class KrelObject final : public IKrelEncoder {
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

    // The field a parameter id names, or null for an id outside 0..14.
    static int32_t* parameter_field(krel::EncoderConfig* config, uint32_t id);

    // The stream's engine state (null before Initialize), for inspection.
    const krel::StreamContext* stream_context() const { return context_; }

  private:
    std::atomic<LONG> ref_count_;
    bool initialised_;
    bool finishing_;  // EncodeFinish was called: the stream takes no more input
    bool finished_;   // every byte of the stream was delivered
    krel::EncoderConfig config_;
    krel::StreamContext* context_;  // created by Initialize, freed with the object
};

}  // namespace krelcom
