// krelreg [-u] MODULE: registers (or with -u unregisters) a component
// server through its own DllRegisterServer / DllUnregisterServer.
// krelreg --list shows the registrations (class, module) and flags those
// whose module is gone; krelreg --prune removes those, which -u cannot (it
// must load the module). krelreg --version prints the product's version.
//
// Exit status: 0 done, 2 usage, 3 the module cannot be loaded, 4 it lacks
// the entry point, 5 the entry point reported a failure (or the registry
// cannot be read or changed).
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "krelcom/comtypes.h"
#include "krelcom/krelcom.h"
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
                 "       krelreg --list | --prune | --version\n"
                 "  registers the component server MODULE; -u unregisters it\n"
                 "  --list shows the registrations, --prune removes those whose module is "
                 "missing\n");
    return EXIT_USAGE;
}

struct Registration {
    std::string clsid;   // "{...}"
    std::string module;  // the InprocServer32 path
    bool missing;        // no file there
};

int registry_failure(LONG err) {
    if (err == ERROR_REGISTRY_CORRUPT)
        std::fprintf(stderr,
                     "krelreg: the registry file %s is corrupt (ERROR_REGISTRY_CORRUPT); it was "
                     "left as it is: repair or remove it\n",
                     krelcom::registry_file_path().c_str());
    else
        std::fprintf(stderr, "krelreg: cannot read the registry file %s (error %ld)\n",
                     krelcom::registry_file_path().c_str(), static_cast<long>(err));
    return EXIT_CALL;
}

// Every class with a server module, in the file's order.
LONG registrations(std::vector<Registration>* out) {
    out->clear();
    HKEY classes = nullptr;
    LONG err = RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &classes);
    if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing registered yet
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> ids;
    err = krelcom::registry_subkeys(classes, &ids);
    RegCloseKey(classes);
    if (err != ERROR_SUCCESS) return err;
    for (const std::string& id : ids) {
        HKEY server = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + id + "\\InprocServer32").c_str(), 0,
                          KEY_READ, &server) != ERROR_SUCCESS)
            continue;  // a class without a module: not ours to judge
        DWORD type = REG_NONE;
        DWORD size = 0;
        std::string module;
        if (RegQueryValueExA(server, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            type == REG_SZ && size > 0) {
            std::vector<char> text(size);
            if (RegQueryValueExA(server, nullptr, nullptr, &type,
                                 reinterpret_cast<BYTE*>(text.data()), &size) == ERROR_SUCCESS)
                module.assign(text.data());
        }
        RegCloseKey(server);
        struct stat st;
        out->push_back({id, module, module.empty() || stat(module.c_str(), &st) != 0});
    }
    return ERROR_SUCCESS;
}

int list() {
    std::vector<Registration> regs;
    const LONG err = registrations(&regs);
    if (err != ERROR_SUCCESS) return registry_failure(err);
    const std::string file = krelcom::registry_file_path();
    if (regs.empty()) std::printf("krelreg: no registrations in %s\n", file.c_str());
    for (const Registration& r : regs)
        std::printf("%s %s%s\n", r.clsid.c_str(), r.module.c_str(),
                    r.missing ? " (module missing: krelreg --prune removes it)" : "");
    return 0;
}

int prune() {
    std::vector<Registration> regs;
    LONG err = registrations(&regs);
    if (err != ERROR_SUCCESS) return registry_failure(err);
    const std::string file = krelcom::registry_file_path();
    int removed = 0;
    for (const Registration& r : regs) {
        if (!r.missing) continue;
        const std::string key = "CLSID\\" + r.clsid;
        err = RegDeleteKeyA(HKEY_CLASSES_ROOT, (key + "\\InprocServer32").c_str());
        // The class key goes too unless something else lives below it.
        if (err == ERROR_SUCCESS) {
            const LONG class_err = RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
            if (class_err != ERROR_SUCCESS && class_err != ERROR_ACCESS_DENIED) err = class_err;
        }
        if (err != ERROR_SUCCESS) return registry_failure(err);
        std::printf("krelreg: removed %s (its module %s is missing)\n", r.clsid.c_str(),
                    r.module.c_str());
        ++removed;
    }
    if (removed == 0) std::printf("krelreg: nothing to prune in %s\n", file.c_str());
    return 0;
}

// Whether some class names the module at path (compared by real path).
bool registered(const std::string& path) {
    char buf[PATH_MAX];
    const std::string real = realpath(path.c_str(), buf) != nullptr ? buf : path;
    std::vector<Registration> regs;
    if (registrations(&regs) != ERROR_SUCCESS) return true;  // cannot tell: say nothing new
    for (const Registration& r : regs)
        if (r.module == real) return true;
    return false;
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
        else if (std::strcmp(argv[i], "--list") == 0 && argc == 2)
            return list();
        else if (std::strcmp(argv[i], "--prune") == 0 && argc == 2)
            return prune();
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
        if (unregister && !registered(path)) {
            std::fprintf(stderr, "krelreg: %s is not registered in %s: nothing to remove\n", module,
                         krelcom::registry_file_path().c_str());
            return EXIT_CALL;
        }
        std::fprintf(stderr, "krelreg: %s in %s failed: %s (0x%08X)\n", entry, module,
                     KrelResultText(hr), static_cast<unsigned>(hr));
        return EXIT_CALL;
    }
    std::printf("krelreg: %s in %s succeeded; registry file: %s\n", entry, module,
                krelcom::registry_file_path().c_str());
    return 0;
}
