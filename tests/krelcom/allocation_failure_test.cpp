// Every allocation the module makes while clients encode, failed one at a
// time: the call that meets it answers E_OUTOFMEMORY (Initialize may be
// called again; a stream the failure hit refuses further encoding with
// E_UNEXPECTED), every object goes on answering, an object the failure did
// not reach gives exactly its bytes of a clean run, and releasing the
// objects frees everything (the sanitizer build checks for leaks).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/testing.h"
#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"
#include "tests/support/objects.h"
#include "tests/support/signals.h"

namespace {

using krel::test::make_signal;
using krel::test::SignalShape;
using krel::test::StereoSignal;

struct Setting {
    uint32_t id;
    int32_t value;
};

struct FailureCase {
    const char* name;
    std::vector<Setting> settings;
    int input_rate;
    int objects;  // encoding at once, their calls interleaved
};

const FailureCase CASES[] = {
    {"CBR", {{PARAM_BITRATE, 128}}, 44100, 1},
    {"VBR", {{PARAM_VBR, 1}, {PARAM_VBR_QUALITY, 4}}, 44100, 1},
    {"resampled", {{PARAM_INPUT_RATE, 48000}, {PARAM_OUTPUT_RATE, 44100}}, 48000, 1},
    {"several objects", {{PARAM_VBR, 1}, {PARAM_QUALITY, 9}}, 44100, 2},
    // The frames' part buffers grow on the stream's writer.
    {"three threads", {{PARAM_BITRATE, 320}, {PARAM_THREADS, 3}}, 44100, 1},
};

using krel::test::create_encoder;

// One object's stream: what it delivered and whether a call told it of a failure.
struct ObjectRun {
    IKrelEncoder* encoder = nullptr;
    std::vector<uint8_t> bytes;
    bool failed = false;    // a call answered E_OUTOFMEMORY
    bool refusing = false;  // its stream was abandoned: encoding calls are refused
    std::string wrong;      // the first answer outside the documented ones
};

void note(ObjectRun* run, const std::string& call, HRESULT hr,
          std::initializer_list<HRESULT> allowed) {
    for (HRESULT ok : allowed)
        if (hr == ok) return;
    if (run->wrong.empty()) run->wrong = call + " answered " + std::to_string(hr);
}

// Judges the answer of an encoding call and keeps the bytes it delivered:
// after a failure in the stream only E_UNEXPECTED, E_OUTOFMEMORY when the
// failure is met, S_OK otherwise.
void take(ObjectRun* run, const std::string& call, HRESULT hr, const uint8_t* out, int32_t count) {
    if (run->refusing) {
        note(run, call + " after the failure", hr, {E_UNEXPECTED});
    } else if (hr == E_OUTOFMEMORY) {
        run->failed = run->refusing = true;
    } else {
        note(run, call, hr, {S_OK});
        if (hr == S_OK && count > 0) run->bytes.insert(run->bytes.end(), out, out + count);
    }
}

// Encodes one second of the signal through every object, the objects' calls
// interleaved, with the allocation numbered fail_index failing (-1: none).
std::vector<ObjectRun> encode(const FailureCase& c, const StereoSignal& signal, long fail_index) {
    krel::allocation_faults_reset();
    krel::allocation_fail_at(fail_index);
    std::vector<ObjectRun> runs(static_cast<size_t>(c.objects));
    for (ObjectRun& run : runs) {
        run.encoder = create_encoder();
        for (const Setting& s : c.settings) (void)run.encoder->SetParameter(s.id, s.value);
        testing::internal::CaptureStderr();
        HRESULT hr = run.encoder->Initialize();
        (void)testing::internal::GetCapturedStderr();
        if (hr == E_OUTOFMEMORY) {
            // Nothing was left behind: the same object initialises again.
            run.failed = true;
            hr = run.encoder->Initialize();
        }
        note(&run, "Initialize", hr, {S_OK});
    }
    const size_t block = 4096;
    std::vector<uint8_t> out(1 << 20);
    for (size_t at = 0; at < signal.size(); at += block) {
        const int32_t n = static_cast<int32_t>(std::min(block, signal.size() - at));
        for (ObjectRun& run : runs) {
            std::vector<int16_t> l(signal.left.begin() + static_cast<long>(at),
                                   signal.left.begin() + static_cast<long>(at) + n);
            std::vector<int16_t> r(signal.right.begin() + static_cast<long>(at),
                                   signal.right.begin() + static_cast<long>(at) + n);
            int32_t count = 0;
            testing::internal::CaptureStderr();
            const HRESULT hr = run.encoder->EncodeBuffer(l.data(), r.data(), n, out.data(),
                                                         static_cast<int32_t>(out.size()), &count);
            (void)testing::internal::GetCapturedStderr();
            take(&run, "EncodeBuffer", hr, out.data(), count);
        }
    }
    for (ObjectRun& run : runs) {
        int32_t count = 0;
        testing::internal::CaptureStderr();
        const HRESULT hr =
            run.encoder->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count);
        (void)testing::internal::GetCapturedStderr();
        take(&run, "EncodeFinish", hr, out.data(), count);
        // The second interface answers whatever happened.
        IKrelStreamInfo* info = nullptr;
        note(&run, "QueryInterface",
             run.encoder->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)),
             {S_OK});
        if (info == nullptr) continue;
        uint8_t frame[512];
        const HRESULT frame_hr = info->GetInfoFrame(frame, sizeof frame, &count);
        // The information frame's table is the one allocation a stream can
        // do without: only the completed frame is lost.
        if (frame_hr == E_OUTOFMEMORY) run.failed = true;
        note(&run, "GetInfoFrame", frame_hr,
             {S_OK, S_FALSE, E_OUTOFMEMORY, run.refusing ? E_UNEXPECTED : S_OK});
        int32_t frames = 0, bytes = 0, delay = 0, padding = 0;
        note(&run, "GetStreamFacts", info->GetStreamFacts(&frames, &bytes, &delay, &padding),
             {run.refusing ? E_UNEXPECTED : S_OK});
        info->Release();
    }
    for (ObjectRun& run : runs) run.encoder->Release();
    krel::allocation_fail_at(-1);
    return runs;
}

class AllocationFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AllocationFailure, EveryAllocationFailedInTurnLeavesTheHostAndTheObjectsAnswering) {
    const FailureCase& c = GetParam();
    SignalShape shape;
    const StereoSignal signal = make_signal(shape, static_cast<size_t>(c.input_rate), c.input_rate);
    const std::vector<ObjectRun> clean = encode(c, signal, -1);
    const long allocations = krel::allocations_taken();
    RecordProperty("allocations", static_cast<int>(allocations));
    ASSERT_GT(allocations, 2) << "the stream allocates (context, buffer, parts)";
    for (const ObjectRun& run : clean) {
        ASSERT_FALSE(run.failed);
        ASSERT_EQ(run.wrong, "");
        ASSERT_GT(run.bytes.size(), 1000u);
    }
    int failures_seen = 0;
    for (long k = 0; k < allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        const std::vector<ObjectRun> runs = encode(c, signal, k);
        bool any_failed = false;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].wrong, "") << "object " << i;
            any_failed = any_failed || runs[i].failed;
            // An object the failure did not reach encodes as if alone.
            if (!runs[i].failed) {
                EXPECT_EQ(runs[i].bytes, clean[i].bytes) << "object " << i;
            }
        }
        EXPECT_TRUE(any_failed) << "the failed allocation was answered by some call";
        failures_seen += any_failed;
    }
    EXPECT_EQ(failures_seen, allocations);
}

INSTANTIATE_TEST_SUITE_P(Streams, AllocationFailure, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

}  // namespace
