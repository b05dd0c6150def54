#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace krelcom {

HMODULE module_handle_of(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

}  // namespace krelcom

namespace {

struct ModuleSearch {
    HMODULE base;
    bool found;
    bool is_executable;
    std::string name;
};

// Matches an object by the start of its first loaded segment, the address
// dladdr reports as its base.
int match_module(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
        const uintptr_t start = (info->dlpi_addr + info->dlpi_phdr[i].p_vaddr) & ~(page - 1);
        if (reinterpret_cast<void*>(start) != search->base) return 0;
        search->found = true;
        // The executable comes first and carries no name.
        search->is_executable = info->dlpi_name == nullptr || info->dlpi_name[0] == 0;
        if (!search->is_executable) search->name = info->dlpi_name;
        return 1;
    }
    return 0;
}

// The file mapped at address, from /proc/self/maps.
bool mapped_file(const void* address, std::string* path) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    char line[PATH_MAX + 128];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long start = 0;
        int name_at = 0;
        if (std::sscanf(line, "%llx-%*s %*s %*s %*s %*s %n", &start, &name_at) < 1 ||
            name_at == 0 || reinterpret_cast<void*>(static_cast<uintptr_t>(start)) != address)
            continue;
        std::string name = line + name_at;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (name.empty() || name[0] != '/' || name.find(" (deleted)") != std::string::npos) break;
        *path = name;
        found = true;
    }
    std::fclose(maps);
    return found;
}

// The real path of the module loaded at base; the executable for null.
bool module_path(HMODULE module, std::string* path) {
    char resolved[PATH_MAX];
    ModuleSearch search{module, module == nullptr, module == nullptr, {}};
    if (module != nullptr) dl_iterate_phdr(match_module, &search);
    if (!search.found) return false;
    if (!search.is_executable) {
        // The kernel's map names the file absolutely, whatever path it was
        // loaded by and whatever the working directory is now.
        if (mapped_file(module, path)) return true;
        if (realpath(search.name.c_str(), resolved) == nullptr) return false;
        *path = resolved;
        return true;
    }
    const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0) return false;
    resolved[n] = 0;
    *path = resolved;
    return true;
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size) try {
    if (name == nullptr || size == 0) return 0;
    std::string path;
    if (!module_path(module, &path)) {
        name[0] = 0;
        return 0;
    }
    if (path.size() + 1 > size) {
        std::memcpy(name, path.data(), size - 1);
        name[size - 1] = 0;
        return size;
    }
    std::memcpy(name, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
} catch (...) {
    // No memory for the path: a failure, as for a module that is not found.
    if (name != nullptr && size != 0) name[0] = 0;
    return 0;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    (void)module;
    return TRUE;
}

void OutputDebugStringA(LPCSTR text) {
    if (text == nullptr || std::getenv("KRELCOM_DEBUG") == nullptr) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}
