/*
 * Maps a class id to a module path through the registry, keeps one table entry per path, and
 * forwards class requests to the module's own entry point. CoCreateInstance builds on
 * CoGetClassObject, which reads the registry before taking the lock and then looks up or loads the
 * module while holding it. The table is shared by the whole process, and entries leave it only in
 * CoFreeUnusedLibraries. Initialization keeps no state, so the other calls do not depend on it.
 */
#include "krelcom/comruntime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"
#include "runtime/runtime_testing.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

struct LoadedModule {
    std::string path;
    // One dlopen reference, owned by this entry and given back when the entry is removed.
    void* handle;
    GetClassObjectFn get_class_object;
    CanUnloadNowFn can_unload_now;  // null: the module stays loaded
};

// Modules loaded on behalf of clients. Calls into a module happen under the
// lock, so that no module is unloaded while one of its entry points runs.
struct RuntimeState {
    // Recursive because a module's entry point, called under the lock, may itself ask for another
    // class on the same thread.
    std::recursive_mutex mutex;
    std::vector<LoadedModule> modules;
} runtime;

// The InprocServer32 path of clsid into *path.
HRESULT server_path(REFCLSID clsid, std::string* path) {
    WCHAR wide[GUID_TEXT_CHARS];
    char text[GUID_TEXT_CHARS];
    if (StringFromGUID2(clsid, wide, GUID_TEXT_CHARS) == 0 ||
        WideCharToMultiByte(CP_ACP, 0, wide, -1, text, GUID_TEXT_CHARS, nullptr, nullptr) == 0)
        return E_FAIL;
    // The fixed parts add 6 + 15 = 21 characters, within the 32 spare.
    char key[GUID_TEXT_CHARS + 32];
    std::snprintf(key, sizeof key, "CLSID\\%s\\InprocServer32", text);
    HKEY handle = nullptr;
    LONG err = RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &handle);
    if (err == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (err != ERROR_SUCCESS) return REGDB_E_READREGDB;
    DWORD type = REG_NONE;
    DWORD size = 0;
    err = RegQueryValueExA(handle, nullptr, nullptr, &type, nullptr, &size);
    std::vector<char> value;
    if (err == ERROR_SUCCESS && type == REG_SZ) {
        // One byte more than the stored size: the second query is still told size, so the last
        // byte stays zero and ends the text even if the stored data has no terminator.
        value.resize(size + 1, 0);
        err = RegQueryValueExA(handle, nullptr, nullptr, &type,
                               reinterpret_cast<BYTE*>(value.data()), &size);
    }
    RegCloseKey(handle);
    // A key deleted after it was opened counts as not registered, as does a value that is absent
    // or not a string.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_KEY_DELETED ||
        (err == ERROR_SUCCESS && type != REG_SZ))
        return REGDB_E_CLASSNOTREG;
    if (err != ERROR_SUCCESS) return REGDB_E_READREGDB;
    *path = value.data();
    if (path->empty()) return REGDB_E_CLASSNOTREG;
    return S_OK;
}

// The loaded module of path, loading it when needed.
HRESULT module_for(const std::string& path, LoadedModule** module) {
    // Needs the lock held. The pointer handed back points into the vector, so it holds only until
    // the table next grows or shrinks. Paths are compared as text: two spellings of one file get
    // two entries.
    for (LoadedModule& m : runtime.modules)
        if (m.path == path) {
            *module = &m;
            return S_OK;
        }
    // RTLD_NOW makes unresolved symbols fail here rather than in a later call; RTLD_LOCAL keeps
    // modules that export the same entry names apart.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    if (get == nullptr) {
        dlclose(handle);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    auto can_unload = reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    runtime.modules.push_back(LoadedModule{path, handle, get, can_unload});
    *module = &runtime.modules.back();
    return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void* reserved, REFIID iid, void** out) {
    (void)reserved;
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Other bits are ignored when this one is set: 0x5 goes on, 0x4 is refused.
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    try {
        std::string path;
        HRESULT hr = server_path(clsid, &path);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> guard(runtime.mutex);
        LoadedModule* module = nullptr;
        hr = module_for(path, &module);
        if (FAILED(hr)) return hr;
        return module->get_class_object(clsid, iid, out);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid,
                         void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, out);
    // Released whether or not the instance was created; the caller never sees the factory.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard<std::recursive_mutex> guard(runtime.mutex);
    // The predicate also closes the module. remove_if applies it exactly once per element, so no
    // handle is closed twice.
    auto unused = [](const LoadedModule& m) {
        if (m.can_unload_now == nullptr || m.can_unload_now() != S_OK) return false;
        dlclose(m.handle);
        return true;
    };
    runtime.modules.erase(std::remove_if(runtime.modules.begin(), runtime.modules.end(), unused),
                          runtime.modules.end());
}

HRESULT CoInitializeEx(void* reserved, uint32_t model) {
    (void)reserved;
    // The model (apartment or multithreaded) and the platform's two hints,
    // no OLE1 DDE (0x4) and speed over memory (0x8), which change nothing here.
    constexpr uint32_t KNOWN_FLAGS = COINIT_APARTMENTTHREADED | 0x4u | 0x8u;
    // For example, 0xC (both hints) gives S_OK, as does 0.
    return (model & ~KNOWN_FLAGS) == 0 ? S_OK : E_INVALIDARG;
}

void CoUninitialize() {}

namespace krelcom {

int runtime_loaded_module_count() {
    std::lock_guard<std::recursive_mutex> guard(runtime.mutex);
    return static_cast<int>(runtime.modules.size());
}

}  // namespace krelcom
