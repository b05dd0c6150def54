// The client side of the component model: find a class's in-process server
// in the registry (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32), load it,
// and ask its DllGetClassObject for the class object or a new instance.
// Loaded modules stay loaded until CoFreeUnusedLibraries finds that their
// DllCanUnloadNow answers S_OK.
//
// Results: REGDB_E_CLASSNOTREG when the class has no server entry,
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the module cannot be loaded,
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) when it lacks the entry point,
// REGDB_E_READREGDB when the registry cannot be read; otherwise what the
// module answers.
#pragma once

#include <cstdint>

#include "krelcom/comtypes.h"

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;

HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void* reserved, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** out);
// Unloads every module loaded here whose DllCanUnloadNow returns S_OK.
void CoFreeUnusedLibraries();

namespace krelcom {
// The number of modules the runtime holds loaded.
int runtime_loaded_module_count();
}  // namespace krelcom
