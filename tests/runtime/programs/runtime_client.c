/* A client of the installed runtime library: it includes only the client
 * headers, links only libkrelcom-runtime.so, and calls every function
 * comruntime.h declares. runtime_client_cpp.cpp does the same in C++, so a
 * declaration either view makes without an exported definition fails the
 * build. Exit status 0 when every answer is
 * the expected one; else the number of the step that failed, with a line on
 * standard error. */
#include <stdio.h>
#include <string.h>

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

static int failed(int step, const char* what, HRESULT hr) {
    fprintf(stderr, "runtime_client: step %d: %s: 0x%08X (%s)\n", step, what, (unsigned)hr,
            KrelResultText(hr));
    return step;
}

/* argv[1]: "registered" (the encoder class is registered) or "unregistered". */
static int run(int argc, char** argv) {
    const int registered = argc > 1 && strcmp(argv[1], "registered") == 0;
    IClassFactory* factory = NULL;
    IKrelEncoder* encoder = NULL;
    HRESULT hr = CoGetClassObject(&CLSID_KrelCom, CLSCTX_INPROC_SERVER, NULL, &IID_IClassFactory,
                                  (void**)&factory);
    if (!registered) {
        if (hr != REGDB_E_CLASSNOTREG || factory != NULL)
            return failed(1, "CoGetClassObject of an unregistered class", hr);
        hr = CoCreateInstance(&CLSID_KrelCom, NULL, CLSCTX_INPROC_SERVER, &IID_IKrelEncoder,
                              (void**)&encoder);
        if (hr != REGDB_E_CLASSNOTREG || encoder != NULL)
            return failed(2, "CoCreateInstance of an unregistered class", hr);
        CoFreeUnusedLibraries();
        return 0;
    }
    if (hr != S_OK || factory == NULL) return failed(3, "CoGetClassObject", hr);
    hr = CoCreateInstance(&CLSID_KrelCom, NULL, CLSCTX_INPROC_SERVER, &IID_IKrelEncoder,
                          (void**)&encoder);
    if (hr != S_OK || encoder == NULL) return failed(4, "CoCreateInstance", hr);
    {
        int32_t version = 0;
        hr = encoder->lpVtbl->GetVersion(encoder, &version);
        if (hr != S_OK || version != KREL_ENCODER_VERSION) return failed(5, "GetVersion", hr);
    }
    /* While objects live the module stays. */
    CoFreeUnusedLibraries();
    {
        int32_t quality = 0;
        hr = encoder->lpVtbl->GetParameter(encoder, PARAM_QUALITY, &quality);
        if (hr != S_OK || quality != 5)
            return failed(6, "GetParameter after CoFreeUnusedLibraries", hr);
    }
    encoder->lpVtbl->Release(encoder);
    factory->lpVtbl->Release(factory);
    CoFreeUnusedLibraries();
    /* Loaded again on demand. */
    hr = CoCreateInstance(&CLSID_KrelCom, NULL, CLSCTX_INPROC_SERVER, &IID_IKrelEncoder,
                          (void**)&encoder);
    if (hr != S_OK || encoder == NULL) return failed(7, "CoCreateInstance after unloading", hr);
    encoder->lpVtbl->Release(encoder);
    CoFreeUnusedLibraries();
    return 0;
}

/* The runtime is initialised first and left last, as the platform's asks. */
int main(int argc, char** argv) {
    HRESULT hr = CoInitializeEx(NULL, 0x40u);
    if (hr != E_INVALIDARG) return failed(8, "CoInitializeEx with an unknown flag", hr);
    hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    if (hr != S_OK) return failed(9, "CoInitializeEx", hr);
    const int status = run(argc, argv);
    CoUninitialize();
    return status;
}
