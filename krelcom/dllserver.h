// The server module: its counters, its entry (DllMain, run on load and
// unload), self-registration and the four exported entry points.
#pragma once

#include "platform/com.h"

#if defined(KRELCOM_BUILDING_MODULE)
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
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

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
