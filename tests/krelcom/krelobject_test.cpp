// The encoder object through its interface: parameters, call order, pointer
// and id rules, resolution at Initialize, the one-stream rule, reference
// counts, and the failures it answers instead of ending the process.
#include "krelcom/krelobject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/testing.h"
#include "engine/vbrtag.h"
#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"
#include "krelcom/krelobject_testing.h"
#include "krelcom/parameters.h"
#include "tests/support/objects.h"

namespace {

using krel::test::create_encoder;

// 1 when the object has its stream open (its context holds an open stream).
int stream_open(IKrelEncoder* p) {
    const krel::StreamContext* ctx =
        krelcom::KrelObjectTesting::context(static_cast<krelcom::KrelObject*>(p));
    return ctx != nullptr ? krel::encoder_stream_open(ctx) : 0;
}

// An encoder released at the end of the scope, so that a failing check never
// leaves a stream open for the next test.
struct Encoder {
    IKrelEncoder* p = create_encoder();
    Encoder() { EXPECT_NE(p, nullptr) << "no encoder object"; }
    ~Encoder() {
        if (p) p->Release();
    }
    IKrelEncoder* operator->() const { return p; }
    int32_t get(uint32_t id) const {
        int32_t v = -12345;
        EXPECT_EQ(p->GetParameter(id, &v), S_OK) << "id " << id;
        return v;
    }
};

// Initialize with the engine's diagnostics kept out of the test output.
HRESULT quiet_initialize(IKrelEncoder* e, std::string* messages = nullptr) {
    ::testing::internal::CaptureStderr();
    const HRESULT hr = e->Initialize();
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (messages) *messages = text;
    return hr;
}

std::vector<int16_t> tone(size_t n, int period, int amplitude) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        const int phase = static_cast<int>(i % static_cast<size_t>(period));
        s[i] =
            static_cast<int16_t>((phase < period / 2 ? amplitude : -amplitude) * (phase % 7) / 7);
    }
    return s;
}

// Encodes samples as one block and finishes into one large buffer.
std::vector<uint8_t> encode_all(IKrelEncoder* e, std::vector<int16_t> left,
                                std::vector<int16_t> right) {
    std::vector<uint8_t> out(1 << 20);
    int32_t n = -7;
    EXPECT_EQ(e->EncodeBuffer(left.data(), right.data(), static_cast<int32_t>(left.size()),
                              out.data(), static_cast<int32_t>(out.size()), &n),
              S_OK);
    EXPECT_GE(n, 0);
    int32_t m = -7;
    EXPECT_EQ(e->EncodeFinish(out.data() + n, static_cast<int32_t>(out.size()) - n, &m), S_OK);
    EXPECT_GT(m, 0);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The stream of a fresh object with its defaults, both channels pcm: what
// the tests below compare with.
std::vector<uint8_t> default_stream(const std::vector<int16_t>& pcm) {
    Encoder e;
    EXPECT_EQ(quiet_initialize(e.p), S_OK);
    return encode_all(e.p, pcm, pcm);
}

TEST(KrelObject, FreshObjectHoldsTheDefaults) {
    Encoder e;
    // -1 marks an id the list leaves out: refused.
    const int32_t defaults[KREL_PARAMETER_COUNT] = {2, 44100, 1, 0, 0, 0, -1, 0, -1,
                                                    5, 0,     1, 4, 0, 0, 0,  1};
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
        if (krelcom::find_parameter(id) == nullptr) {
            int32_t v = 0;
            EXPECT_EQ(e->GetParameter(id, &v), E_INVALIDARG) << "id " << id;
            EXPECT_EQ(e->SetParameter(id, 1), E_INVALIDARG) << "id " << id;
            continue;
        }
        EXPECT_EQ(e.get(id), defaults[id]) << "id " << id;
    }
    int32_t version = 0;
    EXPECT_EQ(e->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 838);
}

TEST(KrelObject, EachIdNamesItsOwnField) {
    Encoder e;
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
        if (krelcom::find_parameter(id) == nullptr) continue;
        ASSERT_EQ(e->SetParameter(id, 1000 + static_cast<int32_t>(id)), S_OK);
    }
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
        if (krelcom::find_parameter(id) == nullptr) continue;
        EXPECT_EQ(e.get(id), 1000 + static_cast<int32_t>(id));
    }
    // The fields are those of the engine's record (null: an id left out).
    krel::EncoderConfig c{};
    int32_t* fields[] = {&c.input_channels,   &c.input_rate_hz, &c.channel_mode,
                         &c.output_rate_hz,   &c.bitrate_kbps,  &c.lowpass_hz,
                         &c.lowpass_width_hz, &c.highpass_hz,   &c.highpass_width_hz,
                         &c.quality_level,    &c.vbr_enabled,   &c.write_vbr_info,
                         &c.vbr_quality,      &c.vbr_min_kbps,  &c.vbr_max_kbps,
                         &c.write_info_frame, &c.threads,       &c.crc_protected};
    static_assert(std::size(fields) == KREL_PARAMETER_COUNT, "one field per id");
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id)
        EXPECT_EQ(krelcom::KrelObject::parameter_field(&c, id), fields[id]) << "id " << id;
}

// The table made from the client header's list: every id found under its
// own name and text, and a fresh object holding the listed defaults.
TEST(KrelObject, TheParameterTableIsTheListedOne) {
    Encoder e;
    uint32_t listed = 0;
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
        const krelcom::ParameterInfo* p = krelcom::find_parameter(id);
        if (p == nullptr) continue;
        ++listed;
        EXPECT_EQ(p->id, id);
        EXPECT_EQ(std::string(p->name).rfind("PARAM_", 0), 0u) << p->name;
        EXPECT_NE(std::string(p->meaning), "") << p->name;
        EXPECT_EQ(e.get(p->id), p->default_value) << p->name;
    }
    EXPECT_EQ(listed, krelcom::LISTED_PARAMETERS);
    EXPECT_EQ(krelcom::find_parameter(KREL_PARAMETER_COUNT), nullptr);
    EXPECT_STREQ(krelcom::find_parameter(PARAM_VBR_MAX_BITRATE)->name, "PARAM_VBR_MAX_BITRATE");
    EXPECT_STREQ(krelcom::find_parameter(PARAM_THREADS)->name, "PARAM_THREADS");
    EXPECT_STREQ(krelcom::find_parameter(PARAM_CRC)->name, "PARAM_CRC");
}

TEST(KrelObject, BadIdsAndNullPointers) {
    Encoder e;
    for (uint32_t bad : {KREL_PARAMETER_COUNT, 19u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(e->SetParameter(bad, 77), E_INVALIDARG) << bad;
        int32_t v = 99;
        EXPECT_EQ(e->GetParameter(bad, &v), E_INVALIDARG) << bad;
        EXPECT_EQ(v, 99);
        EXPECT_EQ(e->GetParameter(bad, nullptr), E_INVALIDARG) << bad;  // the id is tested first
    }
    EXPECT_EQ(e.get(PARAM_QUALITY), 5);  // nothing changed
    EXPECT_EQ(e->GetParameter(0, nullptr), E_POINTER);
    EXPECT_EQ(e->GetVersion(nullptr), E_POINTER);
    EXPECT_EQ(e->QueryInterface(IID_IKrelEncoder, nullptr), E_POINTER);
}

TEST(KrelObject, CallOrderIsEnforced) {
    Encoder e;
    int32_t count = 5;
    EXPECT_EQ(e->EncodeBuffer(nullptr, nullptr, 10, nullptr, 0, nullptr), E_UNEXPECTED);
    EXPECT_EQ(e->EncodeFinish(nullptr, 0, nullptr), E_UNEXPECTED);
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    EXPECT_EQ(e->Initialize(), E_UNEXPECTED);
    int16_t pcm[4] = {};
    uint8_t out[64];
    EXPECT_EQ(e->EncodeBuffer(nullptr, pcm, 4, out, 0, &count), E_POINTER);
    EXPECT_EQ(e->EncodeBuffer(pcm, nullptr, 4, out, 0, &count), E_POINTER);
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 4, nullptr, 0, &count), E_POINTER);
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 4, out, 0, nullptr), E_POINTER);
    EXPECT_EQ(e->EncodeFinish(nullptr, 0, &count), E_POINTER);
    EXPECT_EQ(e->EncodeFinish(out, 0, nullptr), E_POINTER);
    EXPECT_EQ(count, 5);
    // Accepted in every state, read back at once.
    EXPECT_EQ(e->SetParameter(PARAM_LOWPASS_FREQ, 9000), S_OK);
    EXPECT_EQ(e.get(PARAM_LOWPASS_FREQ), 9000);
}

// Negative counts and capacities are refused before the engine sees them: a
// capacity of -1 would otherwise read as "no limit".
TEST(KrelObject, NegativeCountsAndCapacitiesConsumeNothing) {
    Encoder e;
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    std::vector<int16_t> pcm(1000, 100);
    uint8_t out[4096];
    int32_t count = 0;
    ASSERT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 1000, out, 0, &count), S_OK);
    const krel::StreamContext* ctx =
        krelcom::KrelObjectTesting::context(static_cast<krelcom::KrelObject*>(e.p));
    ASSERT_NE(ctx, nullptr);
    const krel::DriverView before = krel::encoder_driver_view(ctx);
    const std::pair<int32_t, int32_t> refused[] = {
        {-1, 0}, {INT32_MIN, sizeof out}, {1000, -1}, {1000, -2}, {1000, INT32_MIN}};
    for (auto [nsamples, outsize] : refused) {
        count = 42;
        EXPECT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), nsamples, out, outsize, &count),
                  E_INVALIDARG)
            << nsamples << " samples, room " << outsize;
        EXPECT_EQ(count, 42);
    }
    EXPECT_EQ(e->EncodeFinish(out, -1, &count), E_INVALIDARG);
    EXPECT_EQ(count, 42);
    const krel::DriverView after = krel::encoder_driver_view(ctx);
    EXPECT_EQ(after.mf_size, before.mf_size);
    // The refused finish did not start the end of the stream.
    EXPECT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 1000, out, 0, &count), S_OK);
}

struct Resolution {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> set;
    std::vector<std::pair<uint32_t, int32_t>> expect;
};

TEST(KrelObject, InitializeResolvesTheParameters) {
    const Resolution cases[] = {
        {"defaults",
         {},
         {{PARAM_OUTPUT_RATE, 44100}, {PARAM_BITRATE, 128}, {PARAM_VBR_INFO_FRAME, 0}}},
        {"16 kHz input",
         {{PARAM_INPUT_RATE, 16000}},
         {{PARAM_OUTPUT_RATE, 16000}, {PARAM_BITRATE, 64}}},
        {"mono input", {{PARAM_INPUT_CHANNELS, 1}}, {{PARAM_CHANNEL_MODE, 3}}},
        {"48 kHz at 320",
         {{PARAM_INPUT_RATE, 48000}, {PARAM_BITRATE, 320}, {PARAM_VBR, 1}},
         {{PARAM_OUTPUT_RATE, 48000}, {PARAM_VBR, 0}}},
    };
    for (const Resolution& c : cases) {
        Encoder e;
        for (auto [id, v] : c.set) ASSERT_EQ(e->SetParameter(id, v), S_OK);
        ASSERT_EQ(quiet_initialize(e.p), S_OK) << c.name;
        for (auto [id, v] : c.expect) {
            EXPECT_EQ(e.get(id), v) << c.name << " id " << id;
        }
    }
}

struct Refusal {
    const char* name;
    uint32_t id;
    int32_t bad;
    int32_t good;
    bool message;  // quality 0 is refused without a message
};

// Illegal values are answered with E_INVALIDARG; the object stays as it was
// and works once the value is fixed.
TEST(KrelObject, RefusedConfigurationsLeaveTheObjectUsable) {
    const Refusal cases[] = {
        {"bitrate not in the table", PARAM_BITRATE, 100, 96, true},
        {"output rate not legal", PARAM_OUTPUT_RATE, 12345, 32000, true},
        {"quality 0", PARAM_QUALITY, 0, 2, false},
        {"VBR floor not in the table", PARAM_VBR_MIN_BITRATE, 33, 32, true},
        // Fault: 1 Hz was taken and resampled into hours of output.
        {"input rate below 1 kHz", PARAM_INPUT_RATE, 999, 1000, true},
        {"input rate of 1 Hz", PARAM_INPUT_RATE, 1, 8000, true},
    };
    for (const Refusal& c : cases) {
        Encoder e;
        if (c.id == PARAM_VBR_MIN_BITRATE) {
            ASSERT_EQ(e->SetParameter(PARAM_VBR, 1), S_OK);
        }
        ASSERT_EQ(e->SetParameter(c.id, c.bad), S_OK);
        std::string messages;
        EXPECT_EQ(quiet_initialize(e.p, &messages), E_INVALIDARG) << c.name;
        EXPECT_EQ(!messages.empty(), c.message) << c.name << ": " << messages;
        // Unchanged: the client's values, not half-resolved ones.
        EXPECT_EQ(e.get(c.id), c.bad) << c.name;
        EXPECT_EQ(e.get(PARAM_OUTPUT_RATE), c.id == PARAM_OUTPUT_RATE ? c.bad : 0) << c.name;
        EXPECT_EQ(stream_open(e.p), 0) << c.name;
        int16_t pcm[2] = {};
        uint8_t out[16];
        int32_t count = 0;
        EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 2, out, 0, &count), E_UNEXPECTED) << c.name;
        ASSERT_EQ(e->SetParameter(c.id, c.good), S_OK);
        EXPECT_EQ(quiet_initialize(e.p), S_OK) << c.name;
    }
}

// Values outside a parameter's range: once taken (0 or 3 input channels
// were coded as stereo, quality 10 set no switch), now refused by
// Initialize, silently where resolution has nothing to say about them. The
// value set stays readable, and the fixed object initialises.
TEST(KrelObject, ValuesOutsideTheirRangeAreRefusedByInitialize) {
    struct OutOfRange {
        uint32_t id;
        int32_t bad;
        bool message;  // resolution explains it (a rate, a mode, a bitrate)
    };
    const OutOfRange cases[] = {
        {PARAM_INPUT_CHANNELS, 0, false},
        {PARAM_INPUT_CHANNELS, 3, false},
        {PARAM_INPUT_CHANNELS, -1, false},
        {PARAM_INPUT_CHANNELS, INT32_MIN, false},
        {PARAM_QUALITY, 10, false},
        {PARAM_QUALITY, -1, false},
        {PARAM_QUALITY, INT32_MAX, false},
        {PARAM_VBR_QUALITY, 10, false},
        {PARAM_VBR_QUALITY, -1, false},
        {PARAM_VBR_QUALITY, INT32_MIN, false},
        {PARAM_CHANNEL_MODE, 4, true},
        {PARAM_CHANNEL_MODE, -1, true},
        {PARAM_BITRATE, 321, true},
        {PARAM_OUTPUT_RATE, 48001, true},
        {PARAM_INPUT_RATE, 999, true},
        // A VBR bound out of range is refused even for a CBR stream, which
        // does not use it.
        {PARAM_VBR_MIN_BITRATE, 321, false},
        {PARAM_VBR_MAX_BITRATE, -1, false},
    };
    for (const OutOfRange& c : cases) {
        const std::string label =
            std::string(krelcom::find_parameter(c.id)->name) + " = " + std::to_string(c.bad);
        Encoder e;
        ASSERT_EQ(e->SetParameter(c.id, c.bad), S_OK) << label;
        std::string messages;
        EXPECT_EQ(quiet_initialize(e.p, &messages), E_INVALIDARG) << label;
        EXPECT_EQ(!messages.empty(), c.message) << label << ": " << messages;
        EXPECT_EQ(e.get(c.id), c.bad) << label;
        EXPECT_EQ(stream_open(e.p), 0) << label;
        ASSERT_EQ(e->SetParameter(c.id, krelcom::find_parameter(c.id)->default_value), S_OK);
        EXPECT_EQ(quiet_initialize(e.p), S_OK) << label;
    }
}

// Every listed range, from the list itself: its ends are taken and the
// values just outside refused, for every parameter alike.
TEST(KrelObject, EveryParameterTakesItsRangeAndNothingOutside) {
    for (const krelcom::ParameterInfo& p : krelcom::PARAMETERS) {
        std::vector<std::pair<int32_t, HRESULT>> tries = {{p.minimum, S_OK}, {p.maximum, S_OK}};
        if (p.minimum > INT32_MIN) tries.push_back({p.minimum - 1, E_INVALIDARG});
        if (p.maximum < INT32_MAX) tries.push_back({p.maximum + 1, E_INVALIDARG});
        if (p.kind == KREL_SWITCH) {
            EXPECT_EQ(p.minimum, INT32_MIN) << p.name << ": any value is on or off";
            EXPECT_EQ(p.maximum, INT32_MAX) << p.name;
        }
        EXPECT_LE(p.minimum, p.default_value) << p.name;
        EXPECT_GE(p.maximum, p.default_value) << p.name;
        for (const auto& t : tries) {
            Encoder e;
            ASSERT_EQ(e->SetParameter(p.id, t.first), S_OK);
            EXPECT_EQ(quiet_initialize(e.p), t.second) << p.name << " = " << t.first;
        }
    }
}

// A broken invariant inside the stream (here the reservoir no longer matches
// the back-pointer) fails the call with E_FAIL and its text; the object then
// refuses to encode until it is released, and the process goes on.
TEST(KrelObject, ABrokenInvariantFailsTheCallAndStopsTheStream) {
    Encoder e;
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    std::vector<int16_t> pcm = tone(4608, 50, 8000);
    std::vector<uint8_t> out(1 << 16);
    int32_t count = 0;
    ASSERT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 4608, out.data(), 0, &count), S_OK);
    krel::StreamContext* ctx =
        krelcom::KrelObjectTesting::context(static_cast<krelcom::KrelObject*>(e.p));
    krel::encoder_skew_reservoir(ctx, 1, 0);
    ::testing::internal::CaptureStderr();
    count = 42;
    EXPECT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 4608, out.data(), 0, &count), E_FAIL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Assertion failed: (l3_side->main_data_begin * 8) == ResvSize, file "
                        "engine/reservoir.cpp, line ",
                        0),
              0u)
        << err;
    EXPECT_EQ(count, 42);
    EXPECT_EQ(stream_open(e.p), 0) << "the stream was given up and what it held freed";
    EXPECT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 4608, out.data(), 0, &count), E_UNEXPECTED);
    EXPECT_EQ(e->EncodeFinish(out.data(), 0, &count), E_UNEXPECTED);
    int32_t frames = 0, bytes = 0, delay = 0, padding = 0;
    IKrelStreamInfo* info = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
    EXPECT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, &padding), E_UNEXPECTED);
    info->Release();
    // Other objects are untouched.
    Encoder other;
    EXPECT_EQ(quiet_initialize(other.p), S_OK);
    EXPECT_EQ(other->EncodeBuffer(pcm.data(), pcm.data(), 4608, out.data(), 0, &count), S_OK);
}

TEST(KrelObject, NoMemoryForTheBufferIsOutOfMemoryAndRecoverable) {
    Encoder e;
    krel::alloc_zeroed_fail_after(1);  // the context is had, its buffer is not
    std::string messages;
    EXPECT_EQ(quiet_initialize(e.p, &messages), E_OUTOFMEMORY);
    krel::alloc_zeroed_fail_after(-1);
    EXPECT_EQ(messages, "Unable to allocate buffer\n");
    EXPECT_EQ(stream_open(e.p), 0);
    EXPECT_EQ(quiet_initialize(e.p), S_OK);
}

// Each object encodes its own stream: another object's open stream is no
// reason to refuse (the busy result stays defined for clients, unused).
TEST(KrelObject, OtherObjectsOpenStreamsDoNotMatter) {
    Encoder a, b;
    ASSERT_EQ(quiet_initialize(a.p), S_OK);
    ASSERT_EQ(b->SetParameter(PARAM_INPUT_RATE, 22050), S_OK);
    EXPECT_EQ(quiet_initialize(b.p), S_OK);
    EXPECT_EQ(static_cast<uint32_t>(KREL_E_BUSY), 0x800700AAu);
    EXPECT_EQ(b.get(PARAM_OUTPUT_RATE), 22050);
    EXPECT_EQ(a.get(PARAM_OUTPUT_RATE), 44100);
    EXPECT_EQ(stream_open(a.p), 1);
    EXPECT_EQ(stream_open(b.p), 1);
    std::vector<uint8_t> big(1 << 16);
    int32_t count = 0;
    ASSERT_EQ(a->EncodeFinish(big.data(), static_cast<int32_t>(big.size()), &count), S_OK);
    EXPECT_EQ(stream_open(a.p), 0);
    EXPECT_EQ(stream_open(b.p), 1);  // finishing one stream ends no other
}

TEST(KrelObject, ReleasingTheOpenStreamEndsIt) {
    IKrelEncoder* a = create_encoder();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(quiet_initialize(a), S_OK);
    std::vector<int16_t> pcm = tone(5000, 100, 8000);
    std::vector<uint8_t> out(1 << 16);
    int32_t count = 0;
    ASSERT_EQ(a->EncodeBuffer(pcm.data(), pcm.data(), 5000, out.data(), 0, &count), S_OK);
    EXPECT_EQ(stream_open(a), 1);
    const LONG live = krelcom::live_object_count();
    // The context and everything the stream holds go with the object (the
    // leak checker of the sanitizer build sees any that would not).
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(krelcom::live_object_count(), live - 1);
    Encoder b;
    EXPECT_EQ(quiet_initialize(b.p), S_OK);
}

// Threads of the process, from the kernel's count.
int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Threads of the process once a first threaded stream has come and gone,
// so that threads the runtime adds once for good (a sanitizer's own) are
// there before counting.
int threads_before_streams() {
    {
        Encoder warm;
        EXPECT_EQ(warm->SetParameter(PARAM_THREADS, 3), S_OK);
        EXPECT_EQ(quiet_initialize(warm.p), S_OK);
    }
    return process_threads();
}

// A threaded stream's workers live and die with the stream: released in
// the middle of the stream (and of a second one, finished), the object
// leaves no thread behind and frees what it held (the sanitizer build's
// leak checker sees the rest); one thread asked for makes none, two make
// the analysis worker, three and more (and 0) the writer beside it.
TEST(KrelObject, AThreadedStreamReleasedMidStreamLeavesNoThread) {
    std::vector<int16_t> pcm = tone(20000, 100, 8000);
    std::vector<uint8_t> out(1 << 17);
    const int before = threads_before_streams();
    ASSERT_GT(before, 0);
    const struct {
        int32_t threads;
        int workers;
    } cases[] = {{2, 1}, {0, 2}, {1, 0}, {3, 2}, {8, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("PARAM_THREADS " + std::to_string(c.threads));
        IKrelEncoder* a = create_encoder();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->SetParameter(PARAM_THREADS, c.threads), S_OK);
        ASSERT_EQ(quiet_initialize(a), S_OK);
        EXPECT_EQ(process_threads(), before + c.workers);
        int32_t count = 0;
        ASSERT_EQ(a->EncodeBuffer(pcm.data(), pcm.data(), 20000, out.data(), 0, &count), S_OK);
        EXPECT_GT(count, 0);
        EXPECT_EQ(stream_open(a), 1);
        EXPECT_EQ(a->Release(), 0u);
        EXPECT_EQ(process_threads(), before);
    }
    Encoder b;
    ASSERT_EQ(b->SetParameter(PARAM_THREADS, 3), S_OK);
    ASSERT_EQ(quiet_initialize(b.p), S_OK);
    int32_t count = 0;
    ASSERT_EQ(b->EncodeBuffer(pcm.data(), pcm.data(), 20000, out.data(), 0, &count), S_OK);
    ASSERT_EQ(b->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count), S_OK);
    // The finished stream's worker is gone before the object is.
    EXPECT_EQ(process_threads(), before);
}

// A broken invariant met in the frame writing (the reservoir counts a byte
// the assembly does not have) fails the call alike on every thread count: on
// three the check runs on the stream's writer and is answered on the
// caller's thread, and the stream's workers are gone with it.
TEST(KrelObject, ABrokenInvariantInTheWritingFailsTheCallOnEveryThreadCount) {
    std::vector<int16_t> pcm = tone(9216, 50, 8000);
    std::vector<uint8_t> out(1 << 16);
    const int before = threads_before_streams();
    ASSERT_GT(before, 0);
    for (const int32_t threads : {1, 2, 3}) {
        SCOPED_TRACE("PARAM_THREADS " + std::to_string(threads));
        Encoder e;
        ASSERT_EQ(e->SetParameter(PARAM_THREADS, threads), S_OK);
        ASSERT_EQ(quiet_initialize(e.p), S_OK);
        int32_t count = 0;
        ASSERT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 9216, out.data(), 0, &count), S_OK);
        krel::StreamContext* ctx =
            krelcom::KrelObjectTesting::context(static_cast<krelcom::KrelObject*>(e.p));
        // The reservoir and the next back-pointer agree; the assembly has
        // no such byte.
        krel::encoder_skew_reservoir(ctx, 1, 1);
        ::testing::internal::CaptureStderr();
        count = 42;
        EXPECT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 9216, out.data(), 0, &count), E_FAIL);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Assertion failed: f->side.main_data_begin == f->next_main_data_begin, "
                            "file engine/frame_driver.cpp, line ",
                            0),
                  0u)
            << err;
        EXPECT_EQ(count, 42);
        EXPECT_EQ(stream_open(e.p), 0);
        EXPECT_EQ(process_threads(), before);
        EXPECT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 9216, out.data(), 0, &count),
                  E_UNEXPECTED);
    }
}

// A parameter set while the stream is open is kept and read back, but the
// stream goes on as resolved (a mode of one channel over two coded ones
// made frames that no decoder could read).
TEST(KrelObject, ParametersSetMidStreamLeaveTheStreamAlone) {
    const std::vector<int16_t> pcm = tone(12000, 90, 8000);
    const std::vector<uint8_t> reference = default_stream(pcm);
    Encoder e;
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    const std::pair<uint32_t, int32_t> changes[] = {{PARAM_CHANNEL_MODE, 3},
                                                    {PARAM_VBR, 1},
                                                    {PARAM_INPUT_CHANNELS, 1},
                                                    {PARAM_BITRATE, 320},
                                                    {PARAM_VBR_INFO_FRAME, 0}};
    for (const auto& c : changes) ASSERT_EQ(e->SetParameter(c.first, c.second), S_OK);
    for (const auto& c : changes) EXPECT_EQ(e.get(c.first), c.second) << c.first;
    EXPECT_EQ(encode_all(e.p, pcm, pcm), reference);
}

TEST(KrelObject, NothingAfterAFinishedStream) {
    Encoder e;
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    std::vector<int16_t> pcm = tone(3000, 80, 6000);
    const std::vector<uint8_t> mp3 = encode_all(e.p, pcm, pcm);
    ASSERT_GE(mp3.size(), 4u);
    EXPECT_EQ(mp3[0], 0xFF);
    EXPECT_EQ(mp3[1] & 0xE0, 0xE0);
    uint8_t out[4096];
    int32_t count = 3;
    EXPECT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), 100, out, 0, &count), E_UNEXPECTED);
    EXPECT_EQ(e->EncodeFinish(out, 0, &count), E_UNEXPECTED);
    EXPECT_EQ(e->Initialize(), E_UNEXPECTED);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(e.get(PARAM_OUTPUT_RATE), 44100);
}

TEST(KrelObject, ZeroSamplesGiveNoBytes) {
    Encoder e;
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    int16_t pcm[1] = {};
    uint8_t out[16];
    int32_t count = -5;
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 0, out, sizeof out, &count), S_OK);
    EXPECT_EQ(count, 0);
}

// A finish that cannot take the last bytes keeps them; a second finish with
// room returns exactly what one finish with room would have.
TEST(KrelObject, FinishIntoASmallBufferKeepsTheBytes) {
    std::vector<int16_t> pcm = tone(4000, 64, 9000);
    const std::vector<uint8_t> reference = default_stream(pcm);
    Encoder e;
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    std::vector<uint8_t> out(1 << 16);
    std::vector<int16_t> l = pcm, r = pcm;
    int32_t n = 0;
    ASSERT_EQ(e->EncodeBuffer(l.data(), r.data(), static_cast<int32_t>(l.size()), out.data(),
                              static_cast<int32_t>(out.size()), &n),
              S_OK);
    ASSERT_GE(n, 0);
    int32_t count = 99;
    EXPECT_EQ(e->EncodeFinish(out.data() + n, 1, &count), KREL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(static_cast<uint32_t>(KREL_E_INSUFFICIENT_BUFFER), 0x8007007Au);
    EXPECT_EQ(stream_open(e.p), 1);  // still open: nothing delivered yet
    // The stream's closing silence is coded: no more input.
    EXPECT_EQ(e->EncodeBuffer(l.data(), r.data(), 10, out.data() + n, 0, &count), E_UNEXPECTED);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(e->EncodeFinish(out.data() + n, static_cast<int32_t>(out.size()) - n, &count), S_OK);
    out.resize(static_cast<size_t>(n + count));
    EXPECT_EQ(out, reference);
    EXPECT_EQ(stream_open(e.p), 0);
}

struct SmallRoom {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> set;
};

// Output buffers far too small for the stream: every -1 is answered by the
// same call with more room, a refused finish by another finish. The bytes
// equal those of an encoding with room to spare, so nothing was lost,
// repeated or coded twice (the down-mix rewrites the arrays, the resampler
// carries its position).
TEST(KrelObject, OutputThatDoesNotFitIsRecoveredByRepeatingTheCall) {
    const SmallRoom cases[] = {
        {"stereo", {{PARAM_BITRATE, 320}}},
        {"stereo input coded mono", {{PARAM_BITRATE, 320}, {PARAM_CHANNEL_MODE, 3}}},
        {"resampled",
         {{PARAM_BITRATE, 320}, {PARAM_INPUT_RATE, 48000}, {PARAM_OUTPUT_RATE, 32000}}},
    };
    const std::vector<int16_t> left = tone(22050, 90, 9000), right = tone(22050, 37, 7000);
    const int32_t blocks[] = {15000, 7050};
    // Encodes the signal in the blocks above, each call starting with
    // first_room bytes (0 = no limit) and doubling it after every refusal.
    auto encode = [&](const SmallRoom& c, int32_t first_room, int* stops) {
        std::vector<uint8_t> stream;
        Encoder e;
        for (auto [id, v] : c.set) EXPECT_EQ(e->SetParameter(id, v), S_OK);
        EXPECT_EQ(quiet_initialize(e.p), S_OK) << c.name;
        std::vector<int16_t> l = left, r = right;
        std::vector<uint8_t> out(1 << 16);
        int32_t at = 0;
        for (int32_t block : blocks) {
            int32_t room = first_room, count = -1;
            while (e->EncodeBuffer(l.data() + at, r.data() + at, block, out.data(), room, &count) ==
                       S_OK &&
                   count < 0 && room < (1 << 16)) {
                ++*stops;
                room *= 2;
            }
            EXPECT_GE(count, 0) << c.name << ": more room did not help";
            if (count < 0) return stream;
            stream.insert(stream.end(), out.begin(), out.begin() + count);
            at += block;
        }
        int32_t room = first_room, count = -1;
        HRESULT hr;
        while ((hr = e->EncodeFinish(out.data(), room, &count)) == KREL_E_INSUFFICIENT_BUFFER &&
               room < (1 << 16)) {
            EXPECT_EQ(count, 0);
            ++*stops;
            room *= 2;
        }
        EXPECT_EQ(hr, S_OK) << c.name;
        if (hr == S_OK) stream.insert(stream.end(), out.begin(), out.begin() + count);
        return stream;
    };
    for (const SmallRoom& c : cases) {
        int unlimited_stops = 0, stops = 0;
        const std::vector<uint8_t> reference = encode(c, 0, &unlimited_stops);
        const std::vector<uint8_t> stream = encode(c, 64, &stops);
        EXPECT_EQ(unlimited_stops, 0) << c.name;
        EXPECT_GT(stops, 0) << c.name << ": the small room never stopped a call";
        ASSERT_GT(reference.size(), 10000u) << c.name;
        EXPECT_EQ(stream.size(), reference.size()) << c.name;
        EXPECT_TRUE(stream == reference) << c.name;
    }
}

TEST(KrelObject, MonoCodingOfStereoInputDownMixesInPlace) {
    Encoder e;
    ASSERT_EQ(e->SetParameter(PARAM_CHANNEL_MODE, 3), S_OK);
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    std::vector<int16_t> l = {1000, -3, 7, 32767, -32768}, r = {3000, 3, 8, 32767, -32768};
    std::vector<uint8_t> out(1 << 16);
    int32_t count = 0;
    ASSERT_EQ(e->EncodeBuffer(l.data(), r.data(), 5, out.data(), 0, &count), S_OK);
    const std::vector<int16_t> mixed = {2000, 0, 7, 32767, -32768};
    EXPECT_EQ(l, mixed);
    EXPECT_EQ(r, std::vector<int16_t>(5, 0));
}

TEST(KrelObject, ReferenceCountsAndInterfaces) {
    const LONG live = krelcom::live_object_count();
    IKrelEncoder* e = create_encoder();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(krelcom::live_object_count(), live + 1);
    EXPECT_EQ(e->AddRef(), 2u);
    void* unknown = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(e));
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(e->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(e->Release(), 2u);
    EXPECT_EQ(e->Release(), 1u);
    EXPECT_EQ(krelcom::live_object_count(), live + 1);
    EXPECT_EQ(e->Release(), 0u);
    EXPECT_EQ(krelcom::live_object_count(), live);
}

// ---- IKrelStreamInfo ---------------------------------------------------------

IKrelStreamInfo* stream_info(IKrelEncoder* e) {
    IKrelStreamInfo* info = nullptr;
    EXPECT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
    return info;
}

TEST(KrelStreamInfo, SecondInterfaceOfTheSameObject) {
    IKrelEncoder* e = create_encoder();
    ASSERT_NE(e, nullptr);
    IKrelStreamInfo* info = stream_info(e);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(static_cast<void*>(info), static_cast<void*>(e));  // its own view
    // One reference count: each view's AddRef and Release count for both.
    EXPECT_EQ(info->AddRef(), 3u);
    EXPECT_EQ(e->Release(), 2u);
    // Identity: IUnknown from either view is one pointer; each view is
    // reached again from the other.
    void* from_encoder = nullptr;
    void* from_info = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IUnknown, &from_encoder), S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, &from_info), S_OK);
    EXPECT_EQ(from_encoder, from_info);
    void* encoder_again = nullptr;
    void* info_again = nullptr;
    ASSERT_EQ(info->QueryInterface(IID_IKrelEncoder, &encoder_again), S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IKrelStreamInfo, &info_again), S_OK);
    EXPECT_EQ(encoder_again, static_cast<void*>(e));
    EXPECT_EQ(info_again, static_cast<void*>(info));
    EXPECT_EQ(e->Release(), 5u);
    EXPECT_EQ(e->Release(), 4u);
    EXPECT_EQ(e->Release(), 3u);
    EXPECT_EQ(e->Release(), 2u);
    EXPECT_EQ(info->Release(), 1u);
    EXPECT_EQ(info->Release(), 0u);  // the last reference, through the second view

    // The class factory is not the encoder: it does not hand the interface
    // out itself, but creates an encoder asked for by it.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->QueryInterface(IID_IKrelStreamInfo, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    IKrelStreamInfo* created = nullptr;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IKrelStreamInfo, reinterpret_cast<void**>(&created)),
        S_OK);
    factory->Release();
    EXPECT_EQ(created->Release(), 0u);
}

TEST(KrelStreamInfo, AnswersOnlyOnceTheStreamIsFinished) {
    Encoder e;
    ASSERT_EQ(e->SetParameter(PARAM_VBR, 1), S_OK);
    IKrelStreamInfo* info = stream_info(e.p);
    ASSERT_NE(info, nullptr);
    std::vector<uint8_t> frame(1024);
    int32_t count = 99, frames = 99, bytes = 99, delay = 99, padding = 99;
    const int32_t room = static_cast<int32_t>(frame.size());
    EXPECT_EQ(info->GetInfoFrame(frame.data(), room, &count), E_UNEXPECTED);  // uninitialised
    EXPECT_EQ(count, 0);
    EXPECT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, &padding), E_UNEXPECTED);
    ASSERT_EQ(quiet_initialize(e.p), S_OK);
    EXPECT_EQ(info->GetInfoFrame(frame.data(), room, &count), E_UNEXPECTED);  // open
    std::vector<int16_t> pcm = tone(20000, 50, 8000);
    std::vector<uint8_t> out(1 << 20);
    int32_t n = 0;
    ASSERT_EQ(e->EncodeBuffer(pcm.data(), pcm.data(), static_cast<int32_t>(pcm.size()), out.data(),
                              static_cast<int32_t>(out.size()), &n),
              S_OK);
    ASSERT_GT(n, 0);
    // Finishing into too little room has not delivered the last bytes yet.
    int32_t last = 0;
    EXPECT_EQ(e->EncodeFinish(out.data() + n, 1, &last), KREL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(info->GetInfoFrame(frame.data(), room, &count), E_UNEXPECTED);
    EXPECT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, &padding), E_UNEXPECTED);
    ASSERT_EQ(e->EncodeFinish(out.data() + n, static_cast<int32_t>(out.size()) - n, &last), S_OK);
    out.resize(static_cast<size_t>(n + last));

    // Null pointers, then a buffer one byte short, then asked again.
    EXPECT_EQ(info->GetInfoFrame(nullptr, room, &count), E_POINTER);
    EXPECT_EQ(info->GetInfoFrame(frame.data(), room, nullptr), E_POINTER);
    EXPECT_EQ(info->GetStreamFacts(nullptr, &bytes, &delay, &padding), E_POINTER);
    EXPECT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, nullptr), E_POINTER);
    const int32_t reserved = 208;  // 44.1 kHz
    count = 99;
    EXPECT_EQ(info->GetInfoFrame(frame.data(), reserved - 1, &count), KREL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(info->GetInfoFrame(frame.data(), -5, &count), KREL_E_INSUFFICIENT_BUFFER);
    ASSERT_EQ(info->GetInfoFrame(frame.data(), reserved, &count), S_OK);
    ASSERT_EQ(count, reserved);
    std::vector<uint8_t> again(reserved);
    ASSERT_EQ(info->GetInfoFrame(again.data(), reserved, &count), S_OK);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), frame.begin()));
    // The frame goes over the zeros the stream reserved; it reads back.
    for (int i = 0; i < reserved; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0) << i;
    krel::VbrFrameInfo tag{};
    ASSERT_EQ(krel::vbr_frame_parse(&tag, frame.data(), static_cast<size_t>(reserved)), 1);
    ASSERT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, &padding), S_OK);
    EXPECT_EQ(tag.frame_count, frames);
    EXPECT_EQ(tag.byte_count, bytes);
    EXPECT_EQ(static_cast<size_t>(bytes), out.size());
    EXPECT_EQ(delay, krel::ENCODER_DELAY);
    EXPECT_EQ(static_cast<int64_t>(frames) * 1152 - delay - padding,
              static_cast<int64_t>(pcm.size()));
    info->Release();
}

struct NoFrame {
    const char* name;
    int vbr, info_frame, bitrate;
};

TEST(KrelStreamInfo, StreamsWithoutTheFrameAnswerFalseButHaveFacts) {
    for (const NoFrame& c : {NoFrame{"cbr", 0, 1, 128}, NoFrame{"vbr without the frame", 1, 0, 0},
                             NoFrame{"cbr at 320, where VBR is switched off", 1, 1, 320}}) {
        Encoder e;
        e->SetParameter(PARAM_VBR, c.vbr);
        e->SetParameter(PARAM_VBR_INFO_FRAME, c.info_frame);
        e->SetParameter(PARAM_BITRATE, c.bitrate);
        ASSERT_EQ(quiet_initialize(e.p), S_OK) << c.name;
        const std::vector<uint8_t> stream =
            encode_all(e.p, tone(5000, 40, 7000), tone(5000, 40, 7000));
        IKrelStreamInfo* info = stream_info(e.p);
        ASSERT_NE(info, nullptr);
        uint8_t frame[512];
        int32_t count = 99;
        EXPECT_EQ(info->GetInfoFrame(frame, sizeof frame, &count), S_FALSE) << c.name;
        EXPECT_EQ(count, 0) << c.name;
        EXPECT_EQ(info->GetInfoFrame(frame, 0, &count), S_FALSE) << c.name;
        int32_t frames = 0, bytes = 0, delay = 0, padding = 0;
        ASSERT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, &padding), S_OK) << c.name;
        EXPECT_EQ(static_cast<size_t>(bytes), stream.size()) << c.name;
        EXPECT_EQ(stream[0], 0xFF) << c.name;  // no reserved head
        EXPECT_EQ(static_cast<int64_t>(frames) * 1152 - delay - padding, 5000) << c.name;
        info->Release();
    }
}

// Counts of streams of hours, set through the test seam on a finished
// stream: what the interface's 32-bit counts hold is given as it is, and
// anything beyond 2^31 - 1 reads 2^31 - 1.
TEST(KrelStreamInfo, CountsPastTheirFieldsReadTheLargest) {
    constexpr int64_t MAX = INT32_MAX;
    struct Case {
        int64_t input_samples, frames, bytes;
        int32_t read_frames, read_bytes, read_padding;
    } cases[] = {
        {1000, 3, MAX - 1, 3, INT32_MAX - 1, 3 * 1152 - 800 - 1000},
        {1000, 3, MAX, 3, INT32_MAX, 3 * 1152 - 800 - 1000},
        {1000, 3, MAX + 1, 3, INT32_MAX, 3 * 1152 - 800 - 1000},
        {1000, 3, int64_t{5} << 32, 3, INT32_MAX, 3 * 1152 - 800 - 1000},
        // 2^32 frames of a stream whose padding is still a few hundred samples.
        {(int64_t{1} << 32) * 1152 - 800 - 700, int64_t{1} << 32, int64_t{1} << 40, INT32_MAX,
         INT32_MAX, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Encoder e;
        ASSERT_EQ(quiet_initialize(e.p), S_OK);
        encode_all(e.p, tone(1000, 40, 7000), tone(1000, 40, 7000));
        krel::encoder_set_counts(
            krelcom::KrelObjectTesting::context(static_cast<krelcom::KrelObject*>(e.p)),
            c.input_samples, c.frames, c.bytes);
        IKrelStreamInfo* info = stream_info(e.p);
        ASSERT_NE(info, nullptr);
        int32_t frames = 0, bytes = 0, delay = 0, padding = 0;
        ASSERT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, &padding), S_OK);
        EXPECT_EQ(frames, c.read_frames);
        EXPECT_EQ(bytes, c.read_bytes);
        EXPECT_EQ(delay, krel::ENCODER_DELAY);
        EXPECT_EQ(padding, c.read_padding);
        info->Release();
    }
}

}  // namespace
