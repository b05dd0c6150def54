// What a client written only from the client header sees: the module loaded
// with dlopen, the encoder made by its class factory, the resolved
// configuration read back through GetParameter after Initialize. Its C half
// (client_view_test.c) reads the same headers as C99 and drives the same
// object through lpVtbl.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

extern "C" {
// These declarations are repeated by hand from the C half. C linkage carries no parameter types,
// so a signature changed on one side alone still links and goes wrong at run time: change both
// together.
int c_view_is_busy(HRESULT hr);
// The array's bound is unknown here, so std::size cannot be applied to it. Loops take their limit
// from c_view_result_count, which the C half computes with sizeof.
extern const HRESULT c_view_results[];
extern const int c_view_result_count;
const char* c_view_result_text(HRESULT hr);
extern const int32_t c_view_ranges[][4];
extern const int c_view_range_count;
}

// The list's ranges as C++ reads them: id, minimum, maximum, kind.
static std::vector<std::array<int32_t, 4>> krelcom_listed_ranges() {
// Turns each row of the parameter table into one braced initialiser of four numbers and drops the
// other columns. The column order must stay that of C_VIEW_RANGE in the C half, because the rows
// are compared position by position.
#define CPP_VIEW_RANGE(name, id, field, kind, default_value, minimum, maximum, key, meaning) \
    {id, minimum, maximum, kind},
    return {KREL_PARAMETER_TABLE(CPP_VIEW_RANGE)};
#undef CPP_VIEW_RANGE
}
extern "C" {
extern const int32_t c_view_numbers[];
extern const int c_view_number_count;
// Writes five GUIDs through the pointer. The bound in the declaration is not enforced, so the
// caller must provide room for all five.
void c_view_identifiers(GUID out[5]);
// Fills layout in a fixed order: the record's size, then the offsets of refused, rate_ratio and
// crc.
void c_view_details(GUID* iid, size_t layout[4]);
// Sets d->size itself before asking, so the caller need not. It returns the QueryInterface failure
// or else GetDescription's own answer, which lets S_FALSE reach the caller, and it releases the
// interface it asked for.
HRESULT c_view_describe(IKrelEncoder* encoder, KrelStreamDescription* d);
// The C view's IClassFactory is this one's object: same pointer.
HRESULT c_view_encode(IClassFactory* factory, const int32_t* parameters, int parameter_count,
                      int16_t* left, int16_t* right, int32_t samples, int32_t block, uint8_t* out,
                      int32_t outsize, int32_t* bytes);
}

namespace {

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

// The tests of this suite share one loaded module and one class factory. Each test makes its own
// encoder and has to release it, since the fixture keeps no track of the objects it hands out.
class ClientView : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // RTLD_NOW binds the module's undefined symbols at load, so a missing one fails here and
        // not in the middle of a test. RTLD_LOCAL keeps its exports out of the global scope, so
        // the entry point is reached through dlsym.
        module_ = dlopen(KREL_BINARY_DIR "/KrelCom.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        // dlsym yields an untyped address, so nothing checks that GetClassObject matches the
        // exported function. The alias must follow any change of that signature.
        auto get = reinterpret_cast<GetClassObject>(dlsym(module_, "DllGetClassObject"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory_)), S_OK);
    }
    static void TearDownTestSuite() {
        // The factory is still null when the set-up stopped at an earlier assertion. The module is
        // not unloaded here, so its code stays mapped.
        if (factory_) factory_->Release();
        factory_ = nullptr;
    }
    // Hands out an encoder with one reference, which the caller owns. ASSERT macros need a
    // function returning void, so a failure is only recorded here and callers test the pointer for
    // null themselves.
    static IKrelEncoder* create() {
        IKrelEncoder* e = nullptr;
        EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&e)),
                  S_OK);
        return e;
    }
    static int32_t get(IKrelEncoder* e, uint32_t id) {
        // A start value that no test expects: if GetParameter fails without writing, the caller's
        // comparison fails as well. Zero or -1 would not do, because both are legitimate parameter
        // values.
        int32_t v = -12345;
        EXPECT_EQ(e->GetParameter(id, &v), S_OK);
        return v;
    }
    static void* module_;
    static IClassFactory* factory_;
};
void* ClientView::module_ = nullptr;
IClassFactory* ClientView::factory_ = nullptr;

TEST_F(ClientView, FreshObjectAndItsRules) {
    IKrelEncoder* e = create();
    ASSERT_NE(e, nullptr);
    // Read before Initialize, these are the values a new object starts with, not resolved ones.
    EXPECT_EQ(get(e, PARAM_QUALITY), 5);
    EXPECT_EQ(get(e, PARAM_INPUT_RATE), 44100);
    EXPECT_EQ(get(e, PARAM_LOWPASS_WIDTH), -1);
    int32_t version = 0;
    EXPECT_EQ(e->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 838);
    int32_t v = 0;
    EXPECT_EQ(get(e, PARAM_INFO_FRAME), 0);
    // The parameter count used as an id is already out of range. The id is judged before the
    // pointer: a bad id with a null pointer gives E_INVALIDARG, while the valid id 0 with a null
    // pointer gives E_POINTER.
    EXPECT_EQ(e->SetParameter(KREL_PARAMETER_COUNT, 1), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(KREL_PARAMETER_COUNT, &v), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(KREL_PARAMETER_COUNT, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(0, nullptr), E_POINTER);
    // All bits set would be -1 if the id were compared as a signed number, and would then slip
    // under an upper-limit check.
    EXPECT_EQ(e->SetParameter(0xFFFFFFFFu, 1), E_INVALIDARG);
    int32_t count = 0;
    // Before Initialize the state decides the answer: even null pointers get E_UNEXPECTED, not
    // E_POINTER.
    EXPECT_EQ(e->EncodeBuffer(nullptr, nullptr, 0, nullptr, 0, nullptr), E_UNEXPECTED);
    EXPECT_EQ(e->EncodeFinish(nullptr, 0, nullptr), E_UNEXPECTED);
    ASSERT_EQ(e->Initialize(), S_OK);
    EXPECT_EQ(e->Initialize(), E_UNEXPECTED);
    int16_t pcm[4] = {};
    uint8_t out[64];
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 0, out, sizeof out, &count), S_OK);
    EXPECT_EQ(count, 0);
    // The stream is still open here, without EncodeFinish. A count of zero shows that the client
    // held the sole reference.
    EXPECT_EQ(e->Release(), 0u);
}

// One configuration: the (id, value) pairs in set are applied in order before Initialize, and the
// pairs in expect are read back afterwards. Parameters not named in set keep their starting
// values.
struct Resolution {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> set;
    std::vector<std::pair<uint32_t, int32_t>> expect;  // after Initialize
};

TEST_F(ClientView, InitializeResolvesWhatTheClientReadsBack) {
    // Several rows belong together. With 44.1 kHz input, 112 kbit/s keeps 44100, 96 gives 32000
    // and 64 gives 22050, but naming the output rate switches that choice off. Qualities 3 and 4
    // become 2, 6 becomes 5 and 8 becomes 7. VBR alone moves the quality from 5 to 2, and 320
    // kbit/s turns VBR off again.
    const Resolution cases[] = {
        {"defaults",
         {},
         {{PARAM_OUTPUT_RATE, 44100},
          {PARAM_BITRATE, 128},
          {PARAM_CHANNEL_MODE, 1},
          {PARAM_QUALITY, 5},
          {PARAM_VBR_INFO_FRAME, 0}}},
        {"16 kHz input",
         {{PARAM_INPUT_RATE, 16000}},
         {{PARAM_OUTPUT_RATE, 16000}, {PARAM_BITRATE, 64}, {PARAM_CHANNEL_MODE, 0}}},
        {"mono input",
         {{PARAM_INPUT_CHANNELS, 1}},
         {{PARAM_CHANNEL_MODE, 3}, {PARAM_OUTPUT_RATE, 44100}}},
        {"44.1 kHz at 64 kbit/s goes to 22.05 kHz",
         {{PARAM_BITRATE, 64}},
         {{PARAM_OUTPUT_RATE, 22050}, {PARAM_CHANNEL_MODE, 1}}},
        {"44.1 kHz at 96 kbit/s goes to 32 kHz",
         {{PARAM_BITRATE, 96}},
         {{PARAM_OUTPUT_RATE, 32000}}},
        {"44.1 kHz at 112 kbit/s stays", {{PARAM_BITRATE, 112}}, {{PARAM_OUTPUT_RATE, 44100}}},
        {"a given output rate is kept",
         {{PARAM_OUTPUT_RATE, 44100}, {PARAM_BITRATE, 64}},
         {{PARAM_OUTPUT_RATE, 44100}, {PARAM_CHANNEL_MODE, 1}}},
        {"VBR at quality 4",
         {{PARAM_VBR, 1}},
         {{PARAM_VBR, 1}, {PARAM_CHANNEL_MODE, 0}, {PARAM_QUALITY, 2}, {PARAM_VBR_INFO_FRAME, 1}}},
        {"320 kbit/s turns VBR off",
         {{PARAM_VBR, 1}, {PARAM_BITRATE, 320}},
         {{PARAM_VBR, 0}, {PARAM_VBR_INFO_FRAME, 0}}},
        {"quality 8 is 7", {{PARAM_QUALITY, 8}}, {{PARAM_QUALITY, 7}}},
        {"quality 6 is 5", {{PARAM_QUALITY, 6}}, {{PARAM_QUALITY, 5}}},
        {"quality 4 is 2", {{PARAM_QUALITY, 4}}, {{PARAM_QUALITY, 2}}},
        {"quality 3 is 2", {{PARAM_QUALITY, 3}}, {{PARAM_QUALITY, 2}}},
        {"quality 9 stays", {{PARAM_QUALITY, 9}}, {{PARAM_QUALITY, 9}}},
        {"dual channel at a low ratio becomes stereo",
         {{PARAM_CHANNEL_MODE, 2}, {PARAM_BITRATE, 192}},
         {{PARAM_CHANNEL_MODE, 0}}},
    };
    for (const Resolution& c : cases) {
        // Each case needs a fresh object, because an initialised one answers a second Initialize
        // with E_UNEXPECTED.
        IKrelEncoder* e = create();
        ASSERT_NE(e, nullptr);
        for (const auto& p : c.set) {
            ASSERT_EQ(e->SetParameter(p.first, p.second), S_OK) << c.name;
        }
        ASSERT_EQ(e->Initialize(), S_OK) << c.name;
        for (const auto& x : c.expect) {
            EXPECT_EQ(get(e, x.first), x.second) << c.name << ", id " << x.first;
        }
        e->Release();  // ends the open stream
    }
}

TEST_F(ClientView, IllegalConfigurationsAreRefusedAndFixable) {
    // SetParameter stores each of these values without complaint; it is Initialize that refuses
    // them.
    const std::pair<uint32_t, int32_t> bad[] = {{PARAM_QUALITY, 0},
                                                {PARAM_OUTPUT_RATE, 11025},
                                                {PARAM_BITRATE, 144},
                                                {PARAM_VBR_MAX_BITRATE, 100}};
    for (const auto& b : bad) {
        IKrelEncoder* e = create();
        ASSERT_NE(e, nullptr);
        // The VBR limit is tried with VBR switched on. The switch stays set for the second
        // Initialize, so the corrected limit is tried under the same mode.
        if (b.first == PARAM_VBR_MAX_BITRATE) {
            ASSERT_EQ(e->SetParameter(PARAM_VBR, 1), S_OK);
        }
        ASSERT_EQ(e->SetParameter(b.first, b.second), S_OK);
        // Keeps whatever Initialize prints on stderr out of the test log. Captures cannot be
        // nested, so each one has to be closed before the next begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(e->Initialize(), E_INVALIDARG) << "id " << b.first;
        testing::internal::GetCapturedStderr();
        // A refusal leaves the parameter as the client set it, so the client can read back the
        // value at fault.
        EXPECT_EQ(get(e, b.first), b.second);
        int16_t pcm[2] = {};
        uint8_t out[8];
        int32_t count;
        EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 1, out, 0, &count), E_UNEXPECTED);
        // Zero is accepted for the other rows, but for the quality it is the refused value itself,
        // so that row goes back to 5, the starting value. The same object must then initialise.
        ASSERT_EQ(e->SetParameter(b.first, b.first == PARAM_QUALITY ? 5 : 0), S_OK);
        EXPECT_EQ(e->Initialize(), S_OK) << "id " << b.first;
        e->Release();
    }
}

TEST_F(ClientView, StereoInputCodedMonoIsDownMixedInTheCallersArrays) {
    IKrelEncoder* e = create();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->SetParameter(PARAM_CHANNEL_MODE, 3), S_OK);
    ASSERT_EQ(e->Initialize(), S_OK);
    // Each left sample becomes half the sum of the pair and the right one becomes zero: (100 + 50)
    // / 2 = 75, (-200 + 200) / 2 = 0, (301 - 1) / 2 = 150. The last pair sums to 65534, which does
    // not fit in 16 bits, yet must give 32767. All four sums are even, so rounding is not tested.
    int16_t left[4] = {100, -200, 301, 32767}, right[4] = {50, 200, -1, 32767};
    uint8_t out[8192];
    // Starts at a value the call cannot deliver, so the zero expected below must have been written
    // by EncodeBuffer.
    int32_t count = -5;
    ASSERT_EQ(e->EncodeBuffer(left, right, 4, out, sizeof out, &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(std::vector<int16_t>(left, left + 4), (std::vector<int16_t>{75, 0, 150, 32767}));
    EXPECT_EQ(std::vector<int16_t>(right, right + 4), (std::vector<int16_t>{0, 0, 0, 0}));
    e->Release();
}

// Needs no encoder, so it does without the fixture. It has a suite name of its own because
// GoogleTest does not allow TEST and TEST_F to share one.
TEST(ClientViewInC, ConstantsEqualTheCppView) {
    // Must list the codes in the order of c_view_results. A new code goes into both arrays at the
    // same place.
    const HRESULT cpp_results[] = {S_OK,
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
    // A fatal check, because the loop below indexes the C++ array by the C count.
    ASSERT_EQ(c_view_result_count, static_cast<int>(std::size(cpp_results)));
    for (int i = 0; i < c_view_result_count; ++i) {
        EXPECT_EQ(c_view_results[i], cpp_results[i]) << "result code " << i;
        // Compares characters, not addresses: each language compiles its own copy of the header's
        // inline function.
        EXPECT_STREQ(c_view_result_text(cpp_results[i]), KrelResultText(cpp_results[i]))
            << "result code " << i;
    }
    // The list's ranges read the same in C.
    const std::vector<std::array<int32_t, 4>> ranges = krelcom_listed_ranges();
    ASSERT_EQ(c_view_range_count, static_cast<int>(ranges.size()));
    for (int i = 0; i < c_view_range_count; ++i) {
        const std::array<int32_t, 4>& r = ranges[static_cast<size_t>(i)];
        for (int k = 0; k < 4; ++k) EXPECT_EQ(c_view_ranges[i][k], r[k]) << "row " << i;
    }
    // Index 14, counted from zero, is KREL_E_BUSY. The value is a failure bit, facility 7 for
    // Win32 and code 0xAA, that is 170. The cast is there because HRESULT is signed and the
    // literal is not.
    EXPECT_EQ(static_cast<uint32_t>(c_view_results[14]), 0x800700AAu);
    EXPECT_TRUE(c_view_is_busy(KREL_E_BUSY));
    EXPECT_FALSE(c_view_is_busy(KREL_E_INSUFFICIENT_BUFFER));

    // Matched with c_view_numbers by position, so the two lists must be extended together.
    const int32_t cpp_numbers[] = {PARAM_INPUT_CHANNELS,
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
                                   static_cast<int32_t>(KREL_PARAMETER_COUNT),
                                   KREL_ENCODER_VERSION,
                                   static_cast<int32_t>(CLSCTX_INPROC_SERVER)};
    ASSERT_EQ(c_view_number_count, static_cast<int>(std::size(cpp_numbers)));
    for (int i = 0; i < c_view_number_count; ++i)
        EXPECT_EQ(c_view_numbers[i], cpp_numbers[i]) << "number " << i;

    GUID ids[5];
    c_view_identifiers(ids);
    const GUID cpp_ids[] = {IID_IUnknown, IID_IClassFactory, IID_IKrelEncoder, IID_IKrelStreamInfo,
                            CLSID_KrelCom};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ids[i] == cpp_ids[i]) << "identifier " << i;

    // The third interface and its record are laid out alike in both views.
    GUID details_id;
    size_t layout[4];
    c_view_details(&details_id, layout);
    EXPECT_TRUE(details_id == IID_IKrelStreamDetails);
    // Same order as c_view_details fills. An offset moves when a field before it changes size or
    // padding, and the total size covers what follows the last offset.
    const size_t cpp_layout[4] = {
        sizeof(KrelStreamDescription), offsetof(KrelStreamDescription, refused),
        offsetof(KrelStreamDescription, rate_ratio), offsetof(KrelStreamDescription, crc)};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(layout[i], cpp_layout[i]) << "layout " << i;
}

// The same stream through both views: a C client gets the C++ client's bytes.
TEST_F(ClientView, CClientEncodesTheSameStream) {
    struct Case {
        const char* name;
        std::vector<int32_t> parameters;  // id, value pairs
        int32_t block;
    };
    // The block sizes divide the 20000 samples differently: 1152 gives 17 full blocks and one of
    // 416, 1000 gives exactly 20, and 4096 gives four and one of 3616.
    const Case cases[] = {
        {"defaults, stereo", {}, 1152},
        {"VBR mono at 22.05 kHz",
         {PARAM_INPUT_CHANNELS, 1, PARAM_INPUT_RATE, 22050, PARAM_VBR, 1},
         1000},
        {"96 kbit/s, quality 2", {PARAM_BITRATE, 96, PARAM_QUALITY, 2}, 4096},
    };
    const int32_t samples = 20000;
    for (const Case& c : cases) {
        std::vector<int16_t> left(samples), right(samples);
        for (int32_t i = 0; i < samples; ++i) {
            // A sawtooth from -4500 to 4499, and one from -3500 to 3499 on the right. Being
            // computed from the index, the input is the same on every run, and the largest
            // product, 19999 * 53, fits in 32 bits.
            left[static_cast<size_t>(i)] = static_cast<int16_t>((i * 37) % 9000 - 4500);
            right[static_cast<size_t>(i)] = static_cast<int16_t>((i * 53) % 7000 - 3500);
        }
        // Copied before the first encoding, since EncodeBuffer may rewrite the caller's arrays, as
        // the down-mix test shows. The C client must start from the same samples.
        std::vector<int16_t> left_c = left, right_c = right;
        std::vector<uint8_t> by_cpp(1 << 20), by_c(1 << 20);

        IKrelEncoder* e = create();
        ASSERT_NE(e, nullptr);
        // Walks the flat list two entries at a time. Writing the bound as i + 1 also handles the
        // empty list, where size() - 1 would wrap around.
        for (size_t i = 0; i + 1 < c.parameters.size(); i += 2)
            ASSERT_EQ(e->SetParameter(static_cast<uint32_t>(c.parameters[i]), c.parameters[i + 1]),
                      S_OK);
        ASSERT_EQ(e->Initialize(), S_OK) << c.name;
        int32_t done = 0, count = 0;
        for (int32_t i = 0; i < samples; i += c.block) {
            const int32_t n = std::min(c.block, samples - i);
            // Each call writes behind the bytes already delivered and is told only the room that
            // remains.
            ASSERT_EQ(e->EncodeBuffer(&left[static_cast<size_t>(i)], &right[static_cast<size_t>(i)],
                                      n, by_cpp.data() + done,
                                      static_cast<int32_t>(by_cpp.size()) - done, &count),
                      S_OK);
            done += count;
        }
        ASSERT_EQ(e->EncodeFinish(by_cpp.data() + done, static_cast<int32_t>(by_cpp.size()) - done,
                                  &count),
                  S_OK);
        done += count;
        e->Release();
        // Cuts the buffer to the stream's length, so that the comparison covers encoded bytes and
        // not the unused rest.
        by_cpp.resize(static_cast<size_t>(done));

        int32_t bytes = -1;
        // Makes a second encoder from the same factory with the same pairs and block size. S_OK
        // also means that the C side found the expected version, one shared identity for IUnknown
        // and no reference left at the end, as it answers E_FAIL otherwise.
        ASSERT_EQ(
            c_view_encode(factory_, c.parameters.data(), static_cast<int>(c.parameters.size() / 2),
                          left_c.data(), right_c.data(), samples, c.block, by_c.data(),
                          static_cast<int32_t>(by_c.size()), &bytes),
            S_OK)
            << c.name;
        by_c.resize(static_cast<size_t>(bytes));
        // Keeps two empty or nearly empty streams from passing as equal.
        EXPECT_GT(by_cpp.size(), 1000u) << c.name;
        EXPECT_EQ(by_c, by_cpp) << c.name;
    }
}

// The third interface through the C view: the module's object describes its
// stream to a C client as to a C++ one, refusals included.
TEST_F(ClientView, CClientReadsTheStreamsDescription) {
    IKrelEncoder* e = create();
    ASSERT_NE(e, nullptr);
    KrelStreamDescription d{};
    EXPECT_EQ(c_view_describe(e, &d), E_UNEXPECTED);  // nothing resolved yet
    // Without a given output rate Initialize would pick one to suit the bitrate. Fixing 44100
    // keeps the combination with 8 kbit/s, which is to be refused.
    ASSERT_EQ(e->SetParameter(PARAM_OUTPUT_RATE, 44100), S_OK);
    ASSERT_EQ(e->SetParameter(PARAM_BITRATE, 8), S_OK);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(e->Initialize(), E_INVALIDARG);
    ::testing::internal::GetCapturedStderr();
    // S_FALSE is a success code, so the record is filled although the configuration was refused:
    // it shows the rate and bitrate that were turned down, with refused set.
    ASSERT_EQ(c_view_describe(e, &d), S_FALSE);
    EXPECT_EQ(d.refused, 1);
    EXPECT_EQ(d.output_rate_hz, 44100);
    EXPECT_EQ(d.mpeg_version, 1);
    EXPECT_EQ(d.bitrate_kbps, 8);

    // Zero withdraws the bitrate and the same object is tried again. The next description must
    // show refused back at 0, so nothing of the first attempt may linger.
    ASSERT_EQ(e->SetParameter(PARAM_BITRATE, 0), S_OK);
    ASSERT_EQ(e->SetParameter(PARAM_VBR, 1), S_OK);
    ASSERT_EQ(e->Initialize(), S_OK);
    ASSERT_EQ(c_view_describe(e, &d), S_OK);
    EXPECT_EQ(d.refused, 0);
    EXPECT_EQ(d.vbr, 1);
    // The test sets neither limit, so 32 and 224 are what Initialize resolved by itself.
    EXPECT_EQ(d.vbr_min_kbps, 32);
    EXPECT_EQ(d.vbr_max_kbps, 224);
    EXPECT_EQ(d.info_frame_bytes, 208);
    EXPECT_EQ(d.frame_samples, 1152);
    // Reaching zero shows that the C view gave back the references it took through QueryInterface.
    EXPECT_EQ(e->Release(), 0u);
}

}  // namespace
