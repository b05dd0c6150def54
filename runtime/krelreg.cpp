// krelreg [-u] MODULE: registers (or with -u unregisters) a component
// server through its own DllRegisterServer / DllUnregisterServer.
// krelreg --version prints the product's version.
//
// Exit status: 0 done, 2 usage, 3 the module cannot be loaded, 4 it lacks
// the entry point, 5 the entry point reported a failure.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "krelcom/comtypes.h"
#include "krelcom/version.h"
#include "platform/registry.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LOAD = 3;
constexpr int EXIT_ENTRY = 4;
constexpr int EXIT_CALL = 5;

int usage() {
    std::fprintf(stderr,
                 "usage: krelreg [-u] MODULE\n"
                 "       krelreg --version\n"
                 "  registers the component server MODULE; -u unregisters it\n");
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    const char* module = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0 && module == nullptr && !unregister)
            unregister = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return usage(), 0;
        else if (std::strcmp(argv[i], "--version") == 0)
            return std::printf("krelreg %s\n", KRELCOM_VERSION), 0;
        else if (argv[i][0] == '-' || module != nullptr)
            return usage();
        else
            module = argv[i];
    }
    if (module == nullptr) return usage();
    // A bare name means the file in the working directory, not a library
    // search.
    std::string path = module;
    if (path.find('/') == std::string::npos) path = "./" + path;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::fprintf(stderr, "krelreg: cannot load %s: %s\n", module, why ? why : "unknown error");
        return EXIT_LOAD;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(handle, entry));
    if (fn == nullptr) {
        std::fprintf(stderr, "krelreg: %s has no entry point %s\n", module, entry);
        dlclose(handle);
        return EXIT_ENTRY;
    }
    const HRESULT hr = fn();
    dlclose(handle);
    if (FAILED(hr)) {
        // The module reports only that it failed; a damaged registry file is
        // the likely reason, and the user can act on it.
        HKEY root = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "", 0, KEY_READ, &root) == ERROR_REGISTRY_CORRUPT) {
            std::fprintf(stderr,
                         "krelreg: %s in %s failed: the registry file %s is corrupt "
                         "(ERROR_REGISTRY_CORRUPT); it was left as it is: repair or remove it\n",
                         entry, module, krelcom::registry_file_path().c_str());
            return EXIT_CALL;
        }
        if (root != nullptr) RegCloseKey(root);
        std::fprintf(stderr, "krelreg: %s in %s failed: 0x%08X\n", entry, module,
                     static_cast<unsigned>(hr));
        return EXIT_CALL;
    }
    std::printf("krelreg: %s in %s succeeded.\n", entry, module);
    return 0;
}
