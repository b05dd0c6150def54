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

// On Windows the runtime is the platform's (ole32, declared by <objbase.h>
// through comtypes.h); a client calls CoInitializeEx first there.
#ifndef _WIN32

#ifdef __cplusplus
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t COINIT_MULTITHREADED = 0x0;
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
#else
#define CLSCTX_INPROC_SERVER ((uint32_t)0x1)
#define COINIT_MULTITHREADED ((uint32_t)0x0)
#define COINIT_APARTMENTTHREADED ((uint32_t)0x2)
#endif

#define KRELCOM_RUNTIME_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* CoGetClassObject(clsid, context, reserved, iid, out): the class object of
 * clsid, as the interface iid (IID_IClassFactory), into *out. context must
 * include CLSCTX_INPROC_SERVER (the only kind there is); reserved is
 * ignored. The module is loaded the first time and stays loaded (see
 * CoFreeUnusedLibraries). Returns S_OK with *out set; E_POINTER for a null
 * out; REGDB_E_CLASSNOTREG also for a context without CLSCTX_INPROC_SERVER;
 * REGDB_E_READREGDB, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) or
 * HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) as above; E_OUTOFMEMORY; else
 * what the module's DllGetClassObject answers (E_FAIL for a class it does
 * not serve). *out is null on every failure. */
KRELCOM_RUNTIME_API HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void* reserved,
                                             REFIID iid, void** out);
/* CoCreateInstance(clsid, outer, context, iid, out): a new object of clsid
 * through its class factory, as the interface iid (IID_IKrelEncoder,
 * IID_IKrelStreamInfo or IID_IUnknown for the encoder), into *out; the
 * caller releases it. outer must be null (no aggregation). Returns S_OK;
 * the failures of CoGetClassObject; else what the factory's CreateInstance
 * answers (E_NOINTERFACE for an interface the object lacks, E_OUTOFMEMORY,
 * E_NOTIMPL for an outer object). *out is null on every failure. */
KRELCOM_RUNTIME_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context,
                                             REFIID iid, void** out);
/* Unloads every module loaded here whose DllCanUnloadNow returns S_OK (no
 * live object, class factory or server lock). Safe to call at any time. */
KRELCOM_RUNTIME_API void CoFreeUnusedLibraries(void);
// The platform's runtime must be initialised on a thread before it creates
// objects there; this one needs nothing, and takes the same calls so that a
// client is written once: S_OK for either model (with the platform's hints
// 0x4 and 0x8 or not), E_INVALIDARG for other flags.
KRELCOM_RUNTIME_API HRESULT CoInitializeEx(void* reserved, uint32_t model);
KRELCOM_RUNTIME_API void CoUninitialize(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // _WIN32

#endif  // KRELCOM_COMRUNTIME_H
