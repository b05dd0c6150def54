// The client side of the component model: find a class's in-process server
// in the registry (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32), load it,
// and ask its DllGetClassObject for the class object or a new instance.
// Loaded modules stay loaded until CoFreeUnusedLibraries finds that their
// DllCanUnloadNow answers S_OK. Library krelcom-runtime (pkg-config krelcom).
//
// Results: REGDB_E_CLASSNOTREG when the class has no server entry,
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the module cannot be loaded,
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) when it lacks the entry point,
// REGDB_E_READREGDB when the registry cannot be read; otherwise what the
// module answers.
//
// C and C++ call the same functions: in C the identifiers are passed by
// address (CoCreateInstance(&CLSID_KrelCom, NULL, CLSCTX_INPROC_SERVER,
// &IID_IKrelEncoder, (void**)&encoder)).
#ifndef KRELCOM_COMRUNTIME_H
#define KRELCOM_COMRUNTIME_H

#include "krelcom/comtypes.h"

#ifdef __cplusplus
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
#else
#define CLSCTX_INPROC_SERVER ((uint32_t)0x1)
#endif

#define KRELCOM_RUNTIME_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

KRELCOM_RUNTIME_API HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void* reserved,
                                             REFIID iid, void** out);
KRELCOM_RUNTIME_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context,
                                             REFIID iid, void** out);
// Unloads every module loaded here whose DllCanUnloadNow returns S_OK.
KRELCOM_RUNTIME_API void CoFreeUnusedLibraries(void);

#ifdef __cplusplus
}  // extern "C"

namespace krelcom {
// The number of modules the runtime holds loaded.
int runtime_loaded_module_count();
}  // namespace krelcom
#endif

#endif  // KRELCOM_COMRUNTIME_H
