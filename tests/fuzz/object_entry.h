// The entry function of the object-call fuzz target, shared by the libFuzzer
// program (tests/fuzz/object_fuzz.cpp) and the replay test of the normal
// suite. The input drives up to three encoder objects at once: random
// parameters, calls in random order (the wrong ones too), random block sizes
// and output room. Every call must answer one of its documented results;
// every stream that an object accepted and finished must pass the stream
// checker and agree with the object's stream facts. Anything else is
// reported as text; an ended process is the fuzzer's (or the replay's) to see.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/frame_tables.h"
#include "engine/krel.h"
#include "engine/vbrtag.h"
#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"
#include "tests/support/stream_checker.h"

namespace krel::fuzz {

// The input read as a stream of numbers; zeros once it is used up.
struct InputReader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    // The position stops at the end of the input, so reads past it give 0 and never touch the data
    // pointer, which also covers an empty input.
    uint32_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t v = 0;
        // The first byte ends up highest: 01 02 03 04 gives 0x01020304. An input that ends midway
        // fills the low bytes with zeros.
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    template <typename T, size_t N>
    T pick(const T (&values)[N]) {
        // One byte selects the entry, so entries beyond the 256th could never be picked. With the
        // input used up the first entry is taken.
        return values[byte() % N];
    }
};

// Values each parameter id is tried with, besides any 32-bit number.
inline int32_t parameter_value(InputReader* in, uint32_t id) {
    static const int32_t rates[] = {8000,  11025, 12000, 16000, 22050, 24000, 32000,
                                    44100, 48000, 96000, 0,     -1,    1,     7};
    static const int32_t bitrates[] = {0, 8, 32, 64, 96, 128, 160, 192, 256, 320, 7, -8, 1000};
    // The lowest 32-bit number is written as a difference because 2147483648 does not fit an int
    // before the minus sign is applied.
    static const int32_t small[] = {-2147483647 - 1, -1, 0, 1, 2, 3, 4, 5, 9, 10, 2147483647};
    static const int32_t filters[] = {-1, 0, 100, 1000, 5000, 15000, 20000, 100000};
    // A selector byte divisible by 8 gives a raw 32-bit value whatever the id. Past the end of the
    // input this branch is taken too, and the value is 0.
    if (in->byte() % 8 == 0) return static_cast<int32_t>(in->word());
    switch (id) {
        case PARAM_INPUT_RATE:
        case PARAM_OUTPUT_RATE:
            return in->pick(rates);
        case PARAM_BITRATE:
        case PARAM_VBR_MIN_BITRATE:
        case PARAM_VBR_MAX_BITRATE:
            return in->pick(bitrates);
        case PARAM_LOWPASS_FREQ:
        case PARAM_LOWPASS_WIDTH:
        case PARAM_HIGHPASS_FREQ:
        case PARAM_HIGHPASS_WIDTH:
            return in->pick(filters);
        default:
            return in->pick(small);
    }
}

// Output room of a call: 0 means unlimited (the caller guarantees room).
inline int32_t output_room(InputReader* in) {
    // The second 0 makes unlimited room twice as likely as any other entry; -1 is there to be
    // refused by the encode calls.
    static const int32_t rooms[] = {0, 0, 1, 7, 100, 417, 1441, 4096, 65536, -1};
    const int32_t r = in->pick(rooms);
    // The 7 is only a marker, replaced by a multiple of 37 from 0 to 9435. A zero byte here turns
    // into unlimited room.
    return r == 7 ? static_cast<int32_t>(in->byte() * 37) : r;
}

// Calls with unlimited room still write into a buffer of this size, so raising the work limits in
// the EncodeBuffer case means checking this number again.
constexpr size_t FUZZ_BUFFER_BYTES = 1 << 20;  // more than any bounded call can deliver

// What the harness knows of one object, kept beside it to predict the answer to the next call. The
// slot owns one reference to the encoder, dropped when the object is replaced or at the end of the
// run.
struct ObjectSlot {
    IKrelEncoder* encoder = nullptr;
    bool initialised = false;
    // Set by the first EncodeFinish that passes the argument checks, even if its room was too
    // small. From then on EncodeBuffer must be refused, while EncodeFinish may be tried again
    // until finished is set.
    bool finishing = false;
    bool finished = false;
    bool checked = false;
    // Read back once, right after a successful Initialize, so later SetParameter calls do not
    // disturb what the finished stream is compared with. All zeros until then.
    int32_t resolved[KREL_PARAMETER_COUNT] = {};
    // The bytes of each successful call, joined in order of delivery. Calls answered -1 or with an
    // error add nothing.
    std::vector<unsigned char> stream;
    int64_t output_samples_fed = 0;  // at the output rate, to bound the work
    // The arrays of the last EncodeBuffer call, so that a call answered -1
    // can be repeated with the same arrays and count.
    std::vector<int16_t> left, right;
    int32_t last_count = 0;
    bool last_answered_minus_one = false;
    uint32_t noise = 1;
};

inline std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// A block of samples: silence, a square-ish tone, noise or full scale.
inline void fill_block(ObjectSlot* s, InputReader* in, int32_t n) {
    s->left.assign(static_cast<size_t>(n), 0);
    s->right.assign(static_cast<size_t>(n), 0);
    const uint32_t kind = in->byte() % 4;
    for (int32_t i = 0; i < n; ++i) {
        // A linear congruential step, wrapping modulo 2^32. It runs for every sample and every
        // kind, so noise in a later block carries on from the slot's state instead of starting
        // over.
        s->noise = s->noise * 1664525u + 1013904223u;
        int16_t v = 0;
        // The sign flips every 20 samples: samples 0 to 19 are -9000 and 20 to 39 are 9000, a
        // period of 40.
        if (kind == 1) v = static_cast<int16_t>((i / 20) % 2 ? 9000 : -9000);
        // The upper half is used because the low bits of such a generator repeat after very short
        // periods.
        if (kind == 2) v = static_cast<int16_t>(s->noise >> 16);
        if (kind == 3) v = static_cast<int16_t>(i % 2 ? 32767 : -32768);
        s->left[static_cast<size_t>(i)] = v;
        // The channels must differ so that stereo coding has work to do: noise gets its bitwise
        // complement, the other kinds half the amplitude, such as -32768 beside -16384.
        s->right[static_cast<size_t>(i)] = static_cast<int16_t>(kind == 2 ? ~v : v / 2);
    }
}

// The finished stream of an object: completed with its information frame,
// checked frame by frame, compared with the object's facts.
inline std::string check_finished(ObjectSlot* s) {
    s->checked = true;
    IKrelStreamInfo* info = nullptr;
    if (s->encoder->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)) != S_OK)
        return "no IKrelStreamInfo";
    // A copy, so that the byte count below is still compared with what was delivered.
    std::vector<unsigned char> file = s->stream;
    unsigned char frame[VBR_FRAME_BUFFER_BYTES];
    int32_t size = -1;
    const HRESULT hr = info->GetInfoFrame(frame, sizeof frame, &size);
    int32_t frames = -1, bytes = -1, delay = -1, padding = -1;
    const HRESULT facts = info->GetStreamFacts(&frames, &bytes, &delay, &padding);
    info->Release();
    if (hr == S_OK) {
        if (size <= 0 || static_cast<size_t>(size) > file.size())
            return "an information frame of " + std::to_string(size) + " bytes";
        // The frame may only replace bytes that were delivered as zeros; anything else there would
        // mean that audio is about to be overwritten.
        for (int32_t i = 0; i < size; ++i)
            if (file[static_cast<size_t>(i)] != 0) return "the reserved head is not zeros";
        std::memcpy(file.data(), frame, static_cast<size_t>(size));
    } else if (hr != S_FALSE && hr != E_OUTOFMEMORY) {
        return "GetInfoFrame of a finished stream answered " + hex(hr);
    }
    if (facts != S_OK) return "GetStreamFacts of a finished stream answered " + hex(facts);
    // A negative count turns into a huge unsigned number here and so fails the comparison as well.
    if (static_cast<size_t>(bytes) != s->stream.size())
        return "facts say " + std::to_string(bytes) + " bytes, " +
               std::to_string(s->stream.size()) + " were delivered";

    const int32_t rate = s->resolved[PARAM_OUTPUT_RATE];
    int version = 0;
    krel::test::CheckOptions options;
    // This call also fills in version, so it has to come before the two uses of version below.
    options.expect_sampling_frequency = sample_rate_index(rate, &version);
    options.expect_version_id = version;
    options.expect_mode = s->resolved[PARAM_CHANNEL_MODE];
    // After resolution PARAM_VBR_INFO_FRAME says whether the stream reserved one.
    if (hr == S_OK && s->resolved[PARAM_VBR_INFO_FRAME] == 0)
        return "an information frame for a stream that reserved none";
    // Only a stream of constant bitrate has one index to expect in its frames; otherwise the
    // option keeps its default.
    if (s->resolved[PARAM_VBR] == 0)
        options.expect_bitrate_index =
            find_bitrate_index(s->resolved[PARAM_BITRATE], version, rate);
    const krel::test::StreamCheck check = krel::test::check_stream(file, options);
    if (!check.ok) return "stream checker: " + check.describe();
    if (check.audio_frames() != frames)
        return "facts say " + std::to_string(frames) + " frames, the stream has " +
               std::to_string(check.audio_frames());
    if (hr == S_OK && (check.frames.empty() || !check.frames[0].info_frame))
        return "the completed head is not an information frame";
    if (delay != ENCODER_DELAY) return "delay " + std::to_string(delay);
    // The flush's rule: a decoder's output holds the last input sample and
    // not a frame more; a stream given no samples keeps one silent frame.
    const int framesize = rate > 24000 ? 1152 : 576;
    // Widened to 64 bits before multiplying. Three frames at 44100 hold 3456 samples; taking off
    // delay and padding leaves the number of input samples at the output rate.
    const int64_t length = static_cast<int64_t>(frames) * framesize - delay - padding;
    if (length < 0) return "an input length of " + std::to_string(length);
    // With input, the padding must lie in a window exactly one frame wide starting at
    // DECODER_DELAY: less would cut off the last sample, more would mean a needless frame. Without
    // input only the frame count is fixed, at 1.
    if (length == 0 ? frames != 1
                    : (padding < DECODER_DELAY || padding >= DECODER_DELAY + framesize))
        return "padding " + std::to_string(padding) + " outside the flush's rule";
    return "";
}

// One call on one object, chosen by the input; "" or what was wrong.
inline std::string object_call(std::vector<ObjectSlot>* slots, InputReader* in) {
    ObjectSlot* s = &(*slots)[in->byte() % slots->size()];
    IKrelEncoder* e = s->encoder;
    const uint32_t op = in->byte() % 12;
    switch (op) {
        case 0:
        case 1: {  // SetParameter, before Initialize mostly
            // Once the object is initialised three of four such calls are skipped, which leaves
            // more of the input for encoding.
            if (s->initialised && (in->byte() % 4 != 0)) return "";
            uint32_t id = in->byte() % 17;
            // Ids 0 to 15 come straight from the byte; 16 stands for any 32-bit id, nearly always
            // an unknown one.
            if (id == 16) id = in->word();
            const int32_t value = parameter_value(in, id);
            const HRESULT hr = e->SetParameter(id, value);
            // Only the id decides the answer. An unusable value is accepted here and may make
            // Initialize answer E_INVALIDARG later.
            const HRESULT want = id < KREL_PARAMETER_COUNT ? S_OK : E_INVALIDARG;
            if (hr != want) return "SetParameter(" + std::to_string(id) + ") answered " + hex(hr);
            return "";
        }
        case 2: {  // GetParameter
            const uint32_t id = in->byte() % 17;
            int32_t value = 0;
            const bool null = in->byte() % 8 == 0;
            const HRESULT hr = e->GetParameter(id, null ? nullptr : &value);
            const HRESULT want =
                id >= KREL_PARAMETER_COUNT ? E_INVALIDARG : (null ? E_POINTER : S_OK);
            if (hr != want) return "GetParameter(" + std::to_string(id) + ") answered " + hex(hr);
            return "";
        }
        case 3: {  // Initialize
            const HRESULT hr = e->Initialize();
            if (s->initialised) {
                if (hr != E_UNEXPECTED) return "a second Initialize answered " + hex(hr);
                return "";
            }
            if (hr == S_OK) {
                s->initialised = true;
                for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id)
                    if (e->GetParameter(id, &s->resolved[id]) != S_OK) return "GetParameter";
                return "";
            }
            // Other objects' open streams do not matter (no KREL_E_BUSY).
            if (hr != E_INVALIDARG && hr != E_OUTOFMEMORY) return "Initialize answered " + hex(hr);
            return "";
        }
        case 4:
        case 5:
        case 6: {  // EncodeBuffer
            // The deciding byte is read only after a -1. A repeat keeps the arrays and the count
            // and gets unlimited room below, so it is not held back by the limit that stopped the
            // first try.
            const bool repeat = s->last_answered_minus_one && in->byte() % 2 == 0;
            int32_t n = s->last_count;
            if (!repeat) {
                static const int32_t sizes[] = {0, 1, 2, 100, 575, 576, 1152, 1153, 4000, -1};
                n = in->pick(sizes);
                // The 2 is a marker for a free size, a multiple of 19 from 0 to 4845.
                if (n == 2) n = static_cast<int32_t>(in->byte() * 19);
                // Bound the work: at most ~3 s of output-rate samples per object.
                const int32_t in_rate = std::max(1, s->resolved[PARAM_INPUT_RATE]);
                const int64_t out_rate = std::max(1, s->resolved[PARAM_OUTPUT_RATE]);
                // Samples after resampling, rounded up by one. 4000 samples from 8000 to 48000
                // cost 24001, above the limit for one call, so the block is dropped to 0 samples;
                // the call itself is still made.
                const int64_t cost = s->initialised ? n * out_rate / in_rate + 1 : 0;
                if (n > 0 && (cost > 20000 || s->output_samples_fed + cost > 150000)) n = 0;
                if (n > 0) s->output_samples_fed += cost;
                // At least one sample, so that the array pointers are not null for a count of 0 or
                // -1 and E_POINTER can only come from the nulls chosen below.
                fill_block(s, in, std::max(n, 1));
            }
            const int32_t room = repeat ? 0 : output_room(in);
            const uint32_t nulls = in->byte() % 16;
            std::vector<unsigned char> out(FUZZ_BUFFER_BYTES);
            // No valid call answers -7, so a count that the object forgot to write is caught by
            // the range check below.
            int32_t count = -7;
            const HRESULT hr = e->EncodeBuffer(
                nulls == 1 ? nullptr : s->left.data(), nulls == 2 ? nullptr : s->right.data(), n,
                nulls == 3 ? nullptr : out.data(), room, nulls == 4 ? nullptr : &count);
            // Recorded before the answer is judged: a refused call also ends the chance to repeat
            // an earlier one.
            s->last_count = n;
            s->last_answered_minus_one = false;
            // The order of these three checks is the order the object must keep: state before
            // pointers, pointers before ranges. A null array with a count of -1 has to answer
            // E_POINTER.
            if (!s->initialised || s->finishing) {
                if (hr != E_UNEXPECTED) return "EncodeBuffer out of order answered " + hex(hr);
                return "";
            }
            if (nulls >= 1 && nulls <= 4) {
                if (hr != E_POINTER) return "EncodeBuffer with a null pointer answered " + hex(hr);
                return "";
            }
            if (n < 0 || room < 0) {
                if (hr != E_INVALIDARG) return "EncodeBuffer negative answered " + hex(hr);
                return "";
            }
            if (hr != S_OK) return "EncodeBuffer answered " + hex(hr);
            if (count < -1 || (room > 0 && count > room))
                return "EncodeBuffer count " + std::to_string(count) + " for room " +
                       std::to_string(room);
            // -1 arrives together with S_OK and means that nothing was delivered, so the stream
            // must not grow.
            if (count == -1) {
                s->last_answered_minus_one = true;
                return "";
            }
            s->stream.insert(s->stream.end(), out.begin(), out.begin() + count);
            return "";
        }
        case 7:
        case 8: {  // EncodeFinish
            const int32_t room = output_room(in);
            const bool null = in->byte() % 16 == 0;
            std::vector<unsigned char> out(FUZZ_BUFFER_BYTES);
            int32_t count = -7;
            const HRESULT hr = e->EncodeFinish(null ? nullptr : out.data(), room, &count);
            s->last_answered_minus_one = false;
            // Tests finished and not finishing, because a call that ran out of room may be
            // followed by another.
            if (!s->initialised || s->finished) {
                if (hr != E_UNEXPECTED) return "EncodeFinish out of order answered " + hex(hr);
                return "";
            }
            if (null) return hr == E_POINTER ? "" : "EncodeFinish(null) answered " + hex(hr);
            if (room < 0) return hr == E_INVALIDARG ? "" : "EncodeFinish(-1) answered " + hex(hr);
            // Placed after the argument checks: a call refused for a null pointer or negative room
            // leaves the object open for more samples.
            s->finishing = true;
            if (hr == KREL_E_INSUFFICIENT_BUFFER) {
                // Too little room is no valid answer when room was 0, which means unlimited, and
                // nothing may be reported as written.
                if (count != 0 || room == 0) return "insufficient buffer with count or no limit";
                return "";
            }
            if (hr != S_OK) return "EncodeFinish answered " + hex(hr);
            if (count < 0 || (room > 0 && count > room)) return "EncodeFinish count";
            s->stream.insert(s->stream.end(), out.begin(), out.begin() + count);
            s->finished = true;
            return check_finished(s);
        }
        case 9: {  // IKrelStreamInfo in any state
            IKrelStreamInfo* info = nullptr;
            if (e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)) != S_OK)
                return "QueryInterface(IKrelStreamInfo)";
            unsigned char frame[VBR_FRAME_BUFFER_BYTES];
            int32_t count = -7;
            // The added 1 lets the full buffer size be drawn as well as 0.
            const int32_t room = static_cast<int32_t>(in->byte() % (VBR_FRAME_BUFFER_BYTES + 1));
            const HRESULT hr = info->GetInfoFrame(frame, room, &count);
            int32_t a, b, c, d;
            const HRESULT facts = info->GetStreamFacts(&a, &b, &c, &d);
            // One null pointer must give E_POINTER in every state, even before the stream is
            // finished, so here the pointers outrank the state.
            const HRESULT null = info->GetStreamFacts(&a, nullptr, &c, &d);
            info->Release();
            if (null != E_POINTER) return "GetStreamFacts(null) answered " + hex(null);
            if (!s->finished) {
                if (hr != E_UNEXPECTED || count != 0 || facts != E_UNEXPECTED)
                    return "IKrelStreamInfo before the end answered " + hex(hr) + " " + hex(facts);
                return "";
            }
            if (facts != S_OK) return "GetStreamFacts answered " + hex(facts);
            // Too little room must give an error with a count of 0, never a frame cut short.
            if (hr == S_OK && count > room) return "GetInfoFrame wrote past its room";
            if (hr != S_OK && hr != S_FALSE && hr != KREL_E_INSUFFICIENT_BUFFER &&
                hr != E_OUTOFMEMORY)
                return "GetInfoFrame answered " + hex(hr);
            if (hr != S_OK && count != 0) return "GetInfoFrame count without a frame";
            return "";
        }
        case 10: {  // QueryInterface and the reference count
            static const IID* iids[] = {&IID_IUnknown, &IID_IKrelEncoder, &IID_IKrelStreamInfo,
                                        &IID_IClassFactory, &CLSID_KrelCom};
            const IID* iid = iids[in->byte() % 5];
            // A value that is neither null nor a real object shows whether a refused
            // QueryInterface cleared the pointer, as COM demands.
            void* p = reinterpret_cast<void*>(1);
            const HRESULT hr = e->QueryInterface(*iid, &p);
            const bool served =
                iid == &IID_IUnknown || iid == &IID_IKrelEncoder || iid == &IID_IKrelStreamInfo;
            if (hr != (served ? S_OK : E_NOINTERFACE) || (served ? p == nullptr : p != nullptr))
                return "QueryInterface answered " + hex(hr);
            // Gives back the reference just obtained; otherwise the later check that the last
            // Release answers 0 would fail.
            if (served) static_cast<IUnknown*>(p)->Release();
            return "";
        }
        default: {  // Release: the object goes, its stream with it; a fresh one takes its place
            IClassFactory* factory = nullptr;
            if (DllGetClassObject(CLSID_KrelCom, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory)) != S_OK)
                return "DllGetClassObject";
            // The new object is made before the old one goes, so if creation fails the slot still
            // holds a live encoder for the final clean-up.
            IKrelEncoder* fresh = nullptr;
            const HRESULT hr = factory->CreateInstance(nullptr, IID_IKrelEncoder,
                                                       reinterpret_cast<void**>(&fresh));
            factory->Release();
            if (hr != S_OK) return "CreateInstance answered " + hex(hr);
            // Every other branch returns the references it takes, so the slot's is the last one
            // and the count must reach 0.
            if (e->Release() != 0) return "Release of the only reference left it alive";
            *s = ObjectSlot{};
            s->encoder = fresh;
            return "";
        }
    }
}

// Runs one input: creates one to three objects, feeds them calls until the input ends or something
// is wrong, then releases them and compares the live object count with that at the start. An empty
// input still creates and releases one object.
inline std::string object_calls_entry(const uint8_t* data, size_t size) {
    InputReader in{data, size};
    std::vector<ObjectSlot> slots(1 + in.byte() % 3);
    // Taken before the factory is requested, so that whatever the run creates has to be gone again
    // by the final comparison.
    const LONG live_before = krelcom::live_object_count();
    std::string failure;
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)) !=
        S_OK)
        return "DllGetClassObject";
    for (ObjectSlot& s : slots) {
        if (factory->CreateInstance(nullptr, IID_IKrelEncoder,
                                    reinterpret_cast<void**>(&s.encoder)) != S_OK)
            failure = "CreateInstance";
        s.noise = 1 + in.byte();
    }
    // The objects must work without the factory that made them.
    factory->Release();
    // At most 200 calls, which bounds the time of a long input. A call that begins with the last
    // bytes finishes on zeros.
    for (int calls = 0; failure.empty() && calls < 200 && !in.done(); ++calls) {
        failure = object_call(&slots, &in);
    }
    for (ObjectSlot& s : slots) {
        // Release comes before the test of failure, so every object is released even after an
        // error, while the first message is kept.
        if (s.encoder != nullptr && s.encoder->Release() != 0 && failure.empty())
            failure = "an object outlived its last reference";
    }
    if (failure.empty() && krelcom::live_object_count() != live_before)
        failure = "live objects " + std::to_string(krelcom::live_object_count()) + ", were " +
                  std::to_string(live_before);
    return failure;
}

}  // namespace krel::fuzz
