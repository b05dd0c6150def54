/*
 * Hands out encoder objects through the COM factory protocol. A factory starts at count 0 and gets
 * its first reference from the QueryInterface call in DllGetClassObject; CreateInstance brings up
 * each KrelObject the same way. Constructor and destructor move the module's live count, so a
 * factory that a client still holds makes DllCanUnloadNow answer S_FALSE.
 */
#include "krelcom/classfactory.h"

#include <new>

#include "krelcom/dllserver.h"
#include "krelcom/krelobject.h"

namespace krelcom {

ClassFactory::ClassFactory() : ref_count_(0) { module_object_created(); }

ClassFactory::~ClassFactory() { module_object_destroyed(); }

HRESULT ClassFactory::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG ClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&ref_count_)); }

ULONG ClassFactory::Release() {
    const LONG remaining = InterlockedDecrement(&ref_count_);
    if (remaining != 0) return static_cast<ULONG>(remaining);
    delete this;
    return 0;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Refused before anything is allocated, with *out already null.
    if (outer != nullptr) return E_NOTIMPL;
    KrelObject* object;
    try {
        object = new KrelObject();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(iid, out);
    // The object starts at count 0, so a failed query leaves nobody holding it.
    if (FAILED(hr)) delete object;
    return hr;
}

// Any non-zero BOOL counts as one lock.
HRESULT ClassFactory::LockServer(BOOL lock) {
    module_lock_server(lock != FALSE);
    return S_OK;
}

}  // namespace krelcom
