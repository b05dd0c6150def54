// runtime_client.c in C++: the C++ view of the client headers, linked
// against libkrelcom-runtime.so alone, calling every function comruntime.h
// declares. Same arguments and exit statuses.
#include <cstdio>
#include <cstring>

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

namespace {

// Returns the step it was given, so a check can report and leave in one statement. The number
// travels through run and main to become the exit status.
int failed(int step, const char* what, HRESULT hr) {
    std::fprintf(stderr, "runtime_client_cpp: step %d: %s: 0x%08X (%s)\n", step, what,
                 static_cast<unsigned>(hr), KrelResultText(hr));
    return step;
}

}  // namespace

// Steps 1 and 2 cover the unregistered state, steps 3 to 7 the registered one.
int run(int argc, char** argv) {
    const bool registered = argc > 1 && std::strcmp(argv[1], "registered") == 0;
    IClassFactory* factory = nullptr;
    IKrelEncoder* encoder = nullptr;
    HRESULT hr = CoGetClassObject(CLSID_KrelCom, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (!registered) {
        // The failure must also leave the out pointer null, so a client that tests only the
        // pointer is not misled.
        if (hr != REGDB_E_CLASSNOTREG || factory != nullptr)
            return failed(1, "CoGetClassObject of an unregistered class", hr);
        hr = CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                              reinterpret_cast<void**>(&encoder));
        if (hr != REGDB_E_CLASSNOTREG || encoder != nullptr)
            return failed(2, "CoCreateInstance of an unregistered class", hr);
        CoFreeUnusedLibraries();
        return 0;
    }
    if (hr != S_OK || factory == nullptr) return failed(3, "CoGetClassObject", hr);
    hr = CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                          reinterpret_cast<void**>(&encoder));
    if (hr != S_OK || encoder == nullptr) return failed(4, "CoCreateInstance", hr);
    int32_t version = 0;
    hr = encoder->GetVersion(&version);
    if (hr != S_OK || version != KREL_ENCODER_VERSION) return failed(5, "GetVersion", hr);
    // While objects live the module stays.
    CoFreeUnusedLibraries();
    // Starts at 0 so that the 5 must come from the encoder. The call runs code inside the module,
    // so it also shows that the module is still loaded.
    int32_t quality = 0;
    hr = encoder->GetParameter(PARAM_QUALITY, &quality);
    if (hr != S_OK || quality != 5)
        return failed(6, "GetParameter after CoFreeUnusedLibraries", hr);
    encoder->Release();
    factory->Release();
    // Both references are gone now, so the module may be unloaded; the next creation has to work
    // from the registry again.
    CoFreeUnusedLibraries();
    // Loaded again on demand.
    hr = CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                          reinterpret_cast<void**>(&encoder));
    if (hr != S_OK || encoder == nullptr) return failed(7, "CoCreateInstance after unloading", hr);
    encoder->Release();
    CoFreeUnusedLibraries();
    return 0;
}

// The runtime is initialised first and left last, as the platform's asks.
int main(int argc, char** argv) {
    // Tried before the real initialisation. A refused call does not count as one, so it needs no
    // CoUninitialize.
    HRESULT hr = CoInitializeEx(nullptr, 0x40u);
    if (hr != E_INVALIDARG) return failed(8, "CoInitializeEx with an unknown flag", hr);
    hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (hr != S_OK) return failed(9, "CoInitializeEx", hr);
    const int status = run(argc, argv);
    // Balances the one successful CoInitializeEx, whatever run returned.
    CoUninitialize();
    return status;
}
