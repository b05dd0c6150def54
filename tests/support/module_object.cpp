/*
 * Gets an encoder object straight from the built module through its exported DllGetClassObject and
 * the class factory that returns.
 */
#include "tests/support/module_object.h"

#include <dlfcn.h>

namespace krel::test {

IKrelEncoder* encoder_from_module(std::string* error) {
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    // Being static, the handle is opened on the first call and shared by later ones. It is never
    // closed, so the code behind living objects stays mapped.
    static void* const module = dlopen(KREL_BINARY_DIR "/KrelCom.so", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *error = dlerror();
        return nullptr;
    }
    auto get = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (get == nullptr ||
        get(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
        *error = "no class object";
        return nullptr;
    }
    IKrelEncoder* encoder = nullptr;
    if (factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&encoder)) !=
        S_OK)
        *error = "no encoder object";
    factory->Release();
    return encoder;
}

}  // namespace krel::test
