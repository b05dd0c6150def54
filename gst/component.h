// The encoder component as the element reaches it: the module KrelCom.so,
// loaded by its path and asked for encoder objects through its
// DllGetClassObject, as any client may do without registering it.
#pragma once

#include <string>

#include "krelcom/krelcom.h"

namespace krelgst {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

struct ComponentModule {
    void* handle = nullptr;  // from dlopen; null while not loaded
    GetClassObjectFn get_class_object = nullptr;
    std::string path;  // the file loaded
};

// The environment variable that names the module in place of the one
// installed beside the plugin.
constexpr const char* MODULE_ENV = "KRELCOM_MODULE";

// Where the module is: `chosen` when not empty (the element's property),
// else $KRELCOM_MODULE, else beside the plugin: ../krelcom/KrelCom.so from
// the plugin's directory (the installed tree), or ../KrelCom.so (the build
// tree), the first that exists.
std::string module_path(const std::string& chosen);

// Loads the module at path; false with the reason in *error.
bool module_load(ComponentModule* module, const std::string& path, std::string* error);
// Drops this loader's hold on the module; its objects must be released first.
void module_unload(ComponentModule* module);

// A new encoder object of the loaded module, with its second interface.
HRESULT module_create_encoder(const ComponentModule* module, IKrelEncoder** encoder,
                              IKrelStreamInfo** info);

// "0x80070057 (An invalid argument: ...)": the code and its text (KrelResultText).
std::string describe_result(HRESULT hr);

}  // namespace krelgst
