// The class factory of the encoder class: one heap instance per
// DllGetClassObject call; counts as a live object of the module.
#pragma once

#include <atomic>

#include "platform/com.h"

namespace krelcom {

class ClassFactory final : public IClassFactory {
  public:
    ClassFactory();
    ~ClassFactory();
    ClassFactory(const ClassFactory&) = delete;
    ClassFactory& operator=(const ClassFactory&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // Aggregation is not supported (E_NOTIMPL).
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT LockServer(BOOL lock) override;

  private:
    std::atomic<LONG> ref_count_;
};

}  // namespace krelcom
