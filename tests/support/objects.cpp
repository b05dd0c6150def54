/*
 * Gets a factory from the linked-in DllGetClassObject and has it make one encoder, turning any
 * failure into null.
 */
#include "tests/support/objects.h"

#include "krelcom/dllserver.h"

namespace krel::test {

IKrelEncoder* create_encoder() {
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)) !=
            S_OK ||
        factory == nullptr) {
        return nullptr;
    }
    IKrelEncoder* encoder = nullptr;
    if (factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&encoder)) !=
        S_OK) {
        encoder = nullptr;
    }
    // The factory goes on both outcomes; the encoder has its own reference.
    factory->Release();
    return encoder;
}

}  // namespace krel::test
