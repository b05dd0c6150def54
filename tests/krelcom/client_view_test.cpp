// What a client written only from the client header sees: the module loaded
// with dlopen, the encoder made by its class factory, the resolved
// configuration read back through GetParameter after Initialize.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "krelcom/krelcom.h"

namespace {

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

class ClientView : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        module_ = dlopen(KREL_BINARY_DIR "/KrelCom.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        auto get = reinterpret_cast<GetClassObject>(dlsym(module_, "DllGetClassObject"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory_)), S_OK);
    }
    static void TearDownTestSuite() {
        if (factory_) factory_->Release();
        factory_ = nullptr;
    }
    static IKrelEncoder* create() {
        IKrelEncoder* e = nullptr;
        EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&e)),
                  S_OK);
        return e;
    }
    static int32_t get(IKrelEncoder* e, uint32_t id) {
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
    EXPECT_EQ(get(e, PARAM_QUALITY), 5);
    EXPECT_EQ(get(e, PARAM_INPUT_RATE), 44100);
    EXPECT_EQ(get(e, PARAM_LOWPASS_WIDTH), -1);
    int32_t version = 0;
    EXPECT_EQ(e->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 838);
    int32_t v = 0;
    EXPECT_EQ(e->SetParameter(15, 1), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(15, &v), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(15, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(0, nullptr), E_POINTER);
    EXPECT_EQ(e->SetParameter(0xFFFFFFFFu, 1), E_INVALIDARG);
    int32_t count = 0;
    EXPECT_EQ(e->EncodeBuffer(nullptr, nullptr, 0, nullptr, 0, nullptr), E_UNEXPECTED);
    EXPECT_EQ(e->EncodeFinish(nullptr, 0, nullptr), E_UNEXPECTED);
    ASSERT_EQ(e->Initialize(), S_OK);
    EXPECT_EQ(e->Initialize(), E_UNEXPECTED);
    int16_t pcm[4] = {};
    uint8_t out[64];
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 0, out, sizeof out, &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(e->Release(), 0u);
}

struct Resolution {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> set;
    std::vector<std::pair<uint32_t, int32_t>> expect;  // after Initialize
};

TEST_F(ClientView, InitializeResolvesWhatTheClientReadsBack) {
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
    const std::pair<uint32_t, int32_t> bad[] = {{PARAM_QUALITY, 0},
                                                {PARAM_OUTPUT_RATE, 11025},
                                                {PARAM_BITRATE, 144},
                                                {PARAM_VBR_MAX_BITRATE, 100}};
    for (const auto& b : bad) {
        IKrelEncoder* e = create();
        ASSERT_NE(e, nullptr);
        if (b.first == PARAM_VBR_MAX_BITRATE) {
            ASSERT_EQ(e->SetParameter(PARAM_VBR, 1), S_OK);
        }
        ASSERT_EQ(e->SetParameter(b.first, b.second), S_OK);
        testing::internal::CaptureStderr();
        EXPECT_EQ(e->Initialize(), E_INVALIDARG) << "id " << b.first;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(get(e, b.first), b.second);
        int16_t pcm[2] = {};
        uint8_t out[8];
        int32_t count;
        EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 1, out, 0, &count), E_UNEXPECTED);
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
    int16_t left[4] = {100, -200, 301, 32767}, right[4] = {50, 200, -1, 32767};
    uint8_t out[8192];
    int32_t count = -5;
    ASSERT_EQ(e->EncodeBuffer(left, right, 4, out, sizeof out, &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(std::vector<int16_t>(left, left + 4), (std::vector<int16_t>{75, 0, 150, 32767}));
    EXPECT_EQ(std::vector<int16_t>(right, right + 4), (std::vector<int16_t>{0, 0, 0, 0}));
    e->Release();
}

}  // namespace
