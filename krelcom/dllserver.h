// The server module: its counters, its entry (DllMain, run on load and
// unload), self-registration and the four exported entry points.
#pragma once

#include "platform/com.h"

#if defined(_WIN32)
#define KRELCOM_EXPORT  // the module's .def file names the exports
#elif defined(KRELCOM_BUILDING_MODULE)
#define KRELCOM_EXPORT __attribute__((visibility("default")))
#else
#define KRELCOM_EXPORT
#endif

extern "C" {
KRELCOM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
KRELCOM_EXPORT HRESULT DllCanUnloadNow();
KRELCOM_EXPORT HRESULT DllRegisterServer();
KRELCOM_EXPORT HRESULT DllUnregisterServer();
}

// The module entry; always TRUE. Called with DLL_PROCESS_ATTACH when the
// module is loaded and DLL_PROCESS_DETACH when it is unloaded.
#ifdef _WIN32
// The run-time library's entry point calls it by this name.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
// regsvr32 /n /i:user [/u]: the per-user registration under
// HKEY_CURRENT_USER\Software\Classes; an empty command line registers for
// the machine, as DllRegisterServer does.
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR command_line);
#else
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
#endif

namespace krelcom {

// Creates HKEY_CLASSES_ROOT\key[\subkey] and, when value is given, sets its
// default value to that text. True when all of it succeeded.
bool set_class_key(const char* key, const char* subkey, const char* value);

// The module's counters (class factories plus encoder objects; server locks).
void module_object_created();
void module_object_destroyed();
void module_lock_server(bool lock);
LONG live_object_count();
LONG server_lock_count();
HINSTANCE module_instance();

}  // namespace krelcom
