/*
 * Calls the linked entry point directly for a class factory, has it make one encoder, then queries
 * that object for its two other interfaces, each holding its own reference.
 */
#include "cli/component.h"

// The server's entry point, linked into the program with the server's objects.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);

namespace krel::cli {

namespace {

template <typename Interface>
void release(Interface** p) {
    // Nulling the pointer lets the destructor run harmlessly after a failed create has already
    // released it.
    if (*p != nullptr) (*p)->Release();
    *p = nullptr;
}

}  // namespace

Component::~Component() {
    release(&details);
    release(&info);
    release(&encoder);
}

HRESULT component_create(Component* c) {
    IClassFactory* factory = nullptr;
    HRESULT hr =
        DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&c->encoder));
    // Dropped before hr is checked, so neither outcome leaks the factory.
    factory->Release();
    if (FAILED(hr)) return hr;
    hr = c->encoder->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&c->info));
    if (SUCCEEDED(hr)) {
        hr = c->encoder->QueryInterface(IID_IKrelStreamDetails,
                                        reinterpret_cast<void**>(&c->details));
    }
    // If the first query failed, details was never requested and release skips its null.
    if (FAILED(hr)) {
        release(&c->details);
        release(&c->info);
        release(&c->encoder);
    }
    return hr;
}

}  // namespace krel::cli
