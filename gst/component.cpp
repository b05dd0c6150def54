/*
 * Finds the encoder module on disk, loads it with dlopen and creates encoder objects through the
 * class factory its DllGetClassObject hands out. A ComponentModule carries the handle and entry
 * point between calls: module_load fills it, module_create_encoder reads it and module_unload
 * resets it. Encoder objects run code inside the module, so they must be released before the
 * unload.
 */
#include "gst/component.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace krelgst {

namespace {

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory of the shared object this function is part of (the plugin).
std::string plugin_directory() {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&plugin_directory), &where) == 0 ||
        where.dli_fname == nullptr)
        return ".";
    const std::string file = where.dli_fname;
    const size_t slash = file.rfind('/');
    // "/usr/lib/gst/x.so" gives "/usr/lib/gst"; a bare file name gives ".".
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

}  // namespace

std::string module_path(const std::string& chosen) {
    // Neither this path nor the variable's is checked here; a wrong one fails in module_load, with
    // no fallback.
    if (!chosen.empty()) return chosen;
    const char* env = std::getenv(MODULE_ENV);
    if (env != nullptr && env[0] != '\0') return env;
    const std::string dir = plugin_directory();
    const std::string installed = dir + "/../krelcom/KrelCom.so";
    const std::string build_tree = dir + "/../KrelCom.so";
    if (!is_file(installed) && is_file(build_tree)) return build_tree;
    return installed;  // named in the error when neither exists
}

bool module_load(ComponentModule* module, const std::string& path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here, not in the middle of a stream.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : "cannot be loaded";
        return false;
    }
    auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    if (get == nullptr) {
        dlclose(handle);
        *error = path + ": no DllGetClassObject (not the encoder component)";
        return false;
    }
    // Written only once both lookups have succeeded, so a failed load leaves *module as it was.
    module->handle = handle;
    module->get_class_object = get;
    module->path = path;
    return true;
}

void module_unload(ComponentModule* module) {
    // The reset below nulls the handle, so a second unload closes nothing.
    if (module->handle != nullptr) dlclose(module->handle);
    *module = ComponentModule{};
}

HRESULT module_create_encoder(const ComponentModule* module, IKrelEncoder** encoder,
                              IKrelStreamInfo** info) {
    *encoder = nullptr;
    *info = nullptr;
    if (module->get_class_object == nullptr) return E_UNEXPECTED;
    IClassFactory* factory = nullptr;
    HRESULT hr = module->get_class_object(CLSID_KrelCom, IID_IClassFactory,
                                          reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(encoder));
    factory->Release();
    if (FAILED(hr)) return hr;
    // The caller gets both interfaces, each with its own reference to release, or two nulls.
    hr = (*encoder)->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(info));
    if (FAILED(hr)) {
        (*encoder)->Release();
        *encoder = nullptr;
    }
    return hr;
}

std::string describe_result(HRESULT hr) {
    char code[16];
    // Ten characters and the terminator fit in the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return std::string(code) + " (" + KrelResultText(hr) + ")";
}

}  // namespace krelgst
