// The few module-loading calls the client tests make, on Windows: a module
// the tests name by its Linux file (KrelCom.so) is the DLL of the same
// name. Only on the include path of the Windows build's tests.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#define RTLD_NOW 2
#define RTLD_LOCAL 0

inline const char* krel_module_error(const char* set = nullptr) {
    static thread_local char text[64];
    if (set != nullptr) std::snprintf(text, sizeof text, "%s (error %lu)", set, GetLastError());
    return text;
}

inline void* dlopen(const char* path, int) {
    std::string name = path;
    const size_t n = name.size();
    if (n > 3 && name.compare(n - 3, 3, ".so") == 0) name.replace(n - 3, 3, ".dll");
    HMODULE module = LoadLibraryA(name.c_str());
    if (module == nullptr) krel_module_error("LoadLibrary failed");
    return reinterpret_cast<void*>(module);
}

inline void* dlsym(void* module, const char* name) {
    FARPROC f = GetProcAddress(static_cast<HMODULE>(module), name);
    if (f == nullptr) krel_module_error("GetProcAddress failed");
    void* p;
    static_assert(sizeof p == sizeof f, "function and data pointers differ");
    std::memcpy(&p, &f, sizeof p);
    return p;
}

inline int dlclose(void* module) { return FreeLibrary(static_cast<HMODULE>(module)) ? 0 : 1; }

inline const char* dlerror() { return krel_module_error(); }
