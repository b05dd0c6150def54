// KrelCom.dll through the platform's component runtime (ole32 as Wine
// implements it), registered by regsvr32 before this program runs
// (scripts/windows-tests.sh): creation from every kind of apartment, the
// object's rules as a client meets them, the stream-information interface,
// unloading, and several objects on threads at once.
#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "krelcom/krelcom.h"
#include "tests/e2e/stream_hash_cases.h"
#include "tests/support/sha256.h"

namespace krel::test {
namespace {

std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

HRESULT create(IKrelEncoder** encoder) {
    *encoder = nullptr;
    return CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                            reinterpret_cast<void**>(encoder));
}

bool module_loaded() { return GetModuleHandleW(L"KrelCom.dll") != nullptr; }

enum class Apartment { MAIN_STA, SECOND_STA, MTA };
const char* apartment_name(Apartment a) {
    return a == Apartment::MAIN_STA     ? "main STA"
           : a == Apartment::SECOND_STA ? "second STA"
                                        : "MTA";
}

// Runs body(i) on n new threads and waits for them while this thread's
// apartment takes its calls: a thread that needed the main apartment (an
// object it cannot have in its own) fails instead of waiting for ever.
template <class Body>
void on_threads(size_t n, Body body) {
    std::vector<HANDLE> done;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        done.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HANDLE event = done.back();
        threads.emplace_back([&body, event, i] {
            body(i);
            SetEvent(event);
        });
    }
    // One handle at a time: waiting for all at once in a single-threaded
    // apartment would also wait for a message to arrive.
    for (HANDLE h : done) {
        DWORD which = 0;
        const HRESULT hr = CoWaitForMultipleHandles(0, 300000, 1, &h, &which);
        EXPECT_EQ(hr, S_OK) << "a thread is still running: " << hex(hr);
    }
    for (std::thread& t : threads) t.join();
    for (HANDLE h : done) CloseHandle(h);
}

// Runs body in the apartment: on this (main) thread, or on a new thread
// that enters an apartment of its own or the process's MTA.
template <class Body>
void in_apartment(Apartment a, Body body) {
    if (a == Apartment::MAIN_STA) {
        body();
        return;
    }
    on_threads(1, [&](size_t) {
        const DWORD model =
            a == Apartment::SECOND_STA ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
        const HRESULT hr = CoInitializeEx(nullptr, model);
        EXPECT_EQ(hr, S_OK) << hex(hr);
        if (SUCCEEDED(hr)) {
            body();
            CoUninitialize();
        }
    });
}

StereoSignal signal_for(const HashCase& c) {
    SignalShape shape;
    shape.kind = c.signal;
    shape.seed = 7;
    return make_signal(shape, static_cast<size_t>(c.seconds * c.setup.input_rate),
                       c.setup.input_rate);
}

Encoded encode_created(const EncodeSetup& setup, const StereoSignal& signal) {
    IKrelEncoder* e = nullptr;
    const HRESULT hr = create(&e);
    Encoded out;
    if (FAILED(hr)) {
        out.error = "CoCreateInstance: " + hex(hr);
        return out;
    }
    out = encode_with_object(e, setup, signal);
    e->Release();
    return out;
}

// The object is "Both": every apartment gets it directly (no proxy exists for
// its interfaces), and it encodes the same bytes in each.
TEST(ComRuntime, EveryApartmentCreatesTheObjectAndGetsTheSameBytes) {
    const HashCase& c = kCases[0];
    const StereoSignal signal = signal_for(c);
    const Encoded alone = encode_created(c.setup, signal);
    ASSERT_TRUE(alone.ok) << alone.error;
    for (const Apartment a : {Apartment::MAIN_STA, Apartment::SECOND_STA, Apartment::MTA}) {
        SCOPED_TRACE(apartment_name(a));
        in_apartment(a, [&] {
            IKrelEncoder* e = nullptr;
            ASSERT_EQ(create(&e), S_OK);
            int32_t version = 0;
            EXPECT_EQ(e->GetVersion(&version), S_OK);
            EXPECT_EQ(version, KREL_ENCODER_VERSION);
            const Encoded here = encode_with_object(e, c.setup, signal);
            ASSERT_TRUE(here.ok) << here.error;
            EXPECT_TRUE(here.bytes == alone.bytes) << "bytes differ from the main thread's";
            e->Release();
        });
    }
}

// The platform's runtime needs CoInitializeEx on a thread first (the
// examples call it); a thread that did not gets CO_E_NOTINITIALIZED.
TEST(ComRuntime, AThreadOutsideEveryApartmentIsRefused) {
    HRESULT hr = S_OK;
    IKrelEncoder* e = reinterpret_cast<IKrelEncoder*>(&hr);
    std::thread t([&] { hr = create(&e); });
    t.join();
    EXPECT_EQ(hr, CO_E_NOTINITIALIZED) << hex(hr);
    EXPECT_EQ(e, nullptr);
}

TEST(ComRuntime, ObjectRulesThroughTheRuntime) {
    IKrelEncoder* e = nullptr;
    ASSERT_EQ(create(&e), S_OK);
    // Reference counts: the runtime hands over the only reference.
    EXPECT_EQ(e->AddRef(), 2u);
    EXPECT_EQ(e->Release(), 1u);
    // Identity across the two interfaces; no other interface.
    IKrelStreamInfo* info = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
    IUnknown *from_encoder = nullptr, *from_info = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&from_encoder)), S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&from_info)), S_OK);
    EXPECT_EQ(from_encoder, from_info);
    from_encoder->Release();
    from_info->Release();
    void* none = e;
    EXPECT_EQ(e->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Parameters: the defaults, ids out of range, null pointers.
    struct Fresh {
        uint32_t id;
        int32_t value;
    };
    for (const Fresh& f : {Fresh{PARAM_QUALITY, 5}, Fresh{PARAM_INPUT_RATE, 44100},
                           Fresh{PARAM_LOWPASS_WIDTH, -1}, Fresh{PARAM_THREADS, 1}}) {
        int32_t v = -12345;
        EXPECT_EQ(e->GetParameter(f.id, &v), S_OK) << "id " << f.id;
        EXPECT_EQ(v, f.value) << "id " << f.id;
    }
    int32_t v = 0;
    EXPECT_EQ(e->SetParameter(KREL_PARAMETER_COUNT, 1), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(KREL_PARAMETER_COUNT, &v), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(KREL_PARAMETER_COUNT, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->GetParameter(PARAM_BITRATE, nullptr), E_POINTER);

    // Call order.
    int16_t pcm[1152] = {};
    uint8_t out[16384];
    int32_t count = 7;
    EXPECT_EQ(e->EncodeBuffer(nullptr, nullptr, 0, nullptr, 0, nullptr), E_UNEXPECTED);
    EXPECT_EQ(e->EncodeFinish(out, sizeof out, &count), E_UNEXPECTED);
    EXPECT_EQ(info->GetStreamFacts(&v, &v, &v, &v), E_UNEXPECTED);
    ASSERT_EQ(e->SetParameter(PARAM_INPUT_RATE, 16000), S_OK);
    ASSERT_EQ(e->Initialize(), S_OK);
    EXPECT_EQ(e->Initialize(), E_UNEXPECTED);
    EXPECT_EQ(e->GetParameter(PARAM_OUTPUT_RATE, &v), S_OK);
    EXPECT_EQ(v, 16000);
    EXPECT_EQ(e->GetParameter(PARAM_BITRATE, &v), S_OK);
    EXPECT_EQ(v, 64);
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, -1, out, sizeof out, &count), E_INVALIDARG);
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 1152, out, sizeof out, &count), S_OK);
    EXPECT_EQ(e->EncodeFinish(out, sizeof out, &count), S_OK);
    EXPECT_GT(count, 0);
    EXPECT_EQ(e->EncodeBuffer(pcm, pcm, 1152, out, sizeof out, &count), E_UNEXPECTED);
    info->Release();
    EXPECT_EQ(e->Release(), 0u);
}

// A VBR stream completed through IKrelStreamInfo, as the sample client does.
TEST(ComRuntime, TheStreamInformationCompletesAVbrStream) {
    const HashCase* c = std::find_if(std::begin(kCases), std::end(kCases), [](const HashCase& h) {
        return std::strcmp(h.name, "vbr_44100_q4_music") == 0;
    });
    ASSERT_NE(c, std::end(kCases));
    IKrelEncoder* e = nullptr;
    ASSERT_EQ(create(&e), S_OK);
    const Encoded stream = encode_with_object(e, c->setup, signal_for(*c));
    ASSERT_TRUE(stream.ok) << stream.error;
    IKrelStreamInfo* info = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
    int32_t frames = 0, bytes = 0, delay = 0, padding = -1;
    ASSERT_EQ(info->GetStreamFacts(&frames, &bytes, &delay, &padding), S_OK);
    EXPECT_EQ(bytes, static_cast<int32_t>(stream.bytes.size()));
    // 3 s at 44.1 kHz, 1152 samples a frame, with the encoder's delay.
    EXPECT_GE(frames, 3 * 44100 / 1152);
    EXPECT_LE(frames, 3 * 44100 / 1152 + 3);
    EXPECT_GT(delay, 0);
    EXPECT_GE(padding, 0);
    uint8_t frame[2048];
    int32_t count = 0;
    EXPECT_EQ(info->GetInfoFrame(frame, 10, &count), KREL_E_INSUFFICIENT_BUFFER);
    ASSERT_EQ(info->GetInfoFrame(frame, sizeof frame, &count), S_OK);
    ASSERT_GT(count, 4);
    ASSERT_LE(static_cast<size_t>(count), stream.bytes.size());
    // The head the encoder reserved is zeros; the frame starts with a header
    // and carries the tag.
    EXPECT_TRUE(std::all_of(stream.bytes.begin(), stream.bytes.begin() + count,
                            [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1] & 0xE0, 0xE0);
    const std::string text(reinterpret_cast<const char*>(frame), static_cast<size_t>(count));
    EXPECT_NE(text.find("Xing"), std::string::npos);
    info->Release();
    e->Release();
}

// CoFreeUnusedLibraries unloads the module exactly when DllCanUnloadNow
// says so: not while an object, a factory or a server lock lives.
TEST(ComRuntime, UnusedModuleIsFreedOnlyWhenNothingHoldsIt) {
    CoFreeUnusedLibrariesEx(0, 0);
    ASSERT_FALSE(module_loaded()) << "loaded before the test";
    IKrelEncoder* e = nullptr;
    ASSERT_EQ(create(&e), S_OK);
    ASSERT_TRUE(module_loaded());
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(module_loaded()) << "freed under a live object";

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_KrelCom, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    e->Release();
    factory->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(module_loaded()) << "freed under a server lock";

    ASSERT_EQ(CoGetClassObject(CLSID_KrelCom, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(module_loaded()) << "freed under a live factory";
    factory->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(module_loaded()) << "still loaded with nothing alive";
}

// The module's entry points as a client that loads it itself calls them.
TEST(ComRuntime, EntryPointsOfTheLoadedModule) {
    HMODULE module = LoadLibraryW(L"KrelCom.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
    using Install = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
    const auto get = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    const auto can_unload = reinterpret_cast<CanUnloadNow>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    const auto install =
        reinterpret_cast<Install>(reinterpret_cast<void*>(GetProcAddress(module, "DllInstall")));
    ASSERT_TRUE(get != nullptr && can_unload != nullptr && install != nullptr);

    struct Case {
        const char* what;
        const GUID* clsid;
        const GUID* iid;
        HRESULT result;
    };
    const Case cases[] = {
        {"another class", &IID_IKrelEncoder, &IID_IClassFactory, E_FAIL},
        {"the encoder's interface", &CLSID_KrelCom, &IID_IKrelEncoder, E_NOINTERFACE},
        {"IUnknown", &CLSID_KrelCom, &IID_IUnknown, S_OK},
        {"IClassFactory", &CLSID_KrelCom, &IID_IClassFactory, S_OK}};
    for (const Case& c : cases) {
        void* out = &module;
        EXPECT_EQ(get(*c.clsid, *c.iid, &out), c.result) << c.what;
        EXPECT_EQ(out == nullptr, FAILED(c.result)) << c.what;
        if (out != nullptr && SUCCEEDED(c.result)) static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(can_unload(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(can_unload(), S_FALSE);
    // Any object as the outer one: aggregation is refused before it is used.
    void* out = &module;
    EXPECT_EQ(factory->CreateInstance(factory, IID_IKrelEncoder, &out), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload(), S_FALSE);
    ASSERT_EQ(get(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload(), S_OK);

    // Only "user" (any case) or nothing: another command line writes nothing.
    EXPECT_EQ(install(TRUE, L"nobody"), E_INVALIDARG);
    EXPECT_EQ(install(FALSE, L"machine"), E_INVALIDARG);
    FreeLibrary(module);
}

// Objects on several threads at once (MTA threads, started together) give
// each the bytes of its stream alone, which are the recorded ones.
TEST(ComRuntime, ObjectsOnSeveralThreadsAtOnceGiveTheirAloneBytes) {
    const char* const names[] = {
        "m1_44100_joint_128_q1_attacks",     "m2_22050_mono_32_q9_attacks",
        "vbr_48000_q0_64_256_music",         "crc_24000_vbr_q4_music",
        "resample_22050_to_44100_128_music", "filters_22050_64_lp6000_sharp_music"};
    std::vector<const HashCase*> cases;
    for (const char* name : names) {
        for (const HashCase& c : kCases)
            if (std::strcmp(c.name, name) == 0) cases.push_back(&c);
    }
    ASSERT_EQ(cases.size(), std::size(names));
    std::vector<StereoSignal> signals;
    std::vector<std::vector<unsigned char>> alone;
    for (const HashCase* c : cases) {
        signals.push_back(signal_for(*c));
        const Encoded e = encode_created(c->setup, signals.back());
        ASSERT_TRUE(e.ok) << c->name << ": " << e.error;
        alone.push_back(e.bytes);
    }
    for (const int threads : {1, 3}) {
        SCOPED_TRACE("PARAM_THREADS " + std::to_string(threads));
        std::vector<Encoded> together(cases.size());
        std::atomic<int> ready{0};
        on_threads(cases.size(), [&](size_t i) {
            const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
            ++ready;
            while (ready.load() < static_cast<int>(cases.size())) std::this_thread::yield();
            if (!entered) return;
            together[i] = encode_created(with_threads(cases[i]->setup, threads), signals[i]);
            CoUninitialize();
        });
        for (size_t i = 0; i < cases.size(); ++i) {
            ASSERT_TRUE(together[i].ok) << cases[i]->name << ": " << together[i].error;
            EXPECT_TRUE(together[i].bytes == alone[i]) << cases[i]->name << ": not its alone bytes";
        }
    }
}

}  // namespace
}  // namespace krel::test
