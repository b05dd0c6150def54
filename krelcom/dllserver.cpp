/*
 * Provides the encoder class's COM entry points and the module-wide state behind them: one handle
 * and two counters in a single static struct. DllMain stores the handle that registration later
 * turns into a path; outside Windows, a constructor and a destructor function call it on load and
 * unload. DllGetClassObject hands out a factory, which counts as a live object just as an encoder
 * does, and DllCanUnloadNow weighs that count together with the server locks. Registration writes
 * the class key first and then its subkey; unregistration deletes them in the opposite order.
 */
#include "krelcom/dllserver.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "krelcom/classfactory.h"
#include "krelcom/krelcom.h"
#include "krelcom/version.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace {

// The initialisers are constants, so the struct is ready before module_attach runs and stores the
// handle in it.
struct ServerState {
    HINSTANCE module_instance = nullptr;
    std::atomic<LONG> live_object_count{0};  // class factories plus encoder objects
    std::atomic<LONG> server_lock_count{0};  // LockServer(TRUE) not yet undone
} server;

// On Windows the loader calls DllMain, the version is a resource
// (KrelCom.rc) and registration writes the module's true path
// (win32/registration.cpp).
#ifndef _WIN32
constexpr DWORD MODULE_PATH_CHARS = 260;
constexpr int GUID_BUFFER_CHARS = 260;
constexpr char SERVER_NAME[] = "Krel COM Server";
constexpr char INPROC_SUBKEY[] = "InprocServer32";

// The version resource, as an ELF note that `readelf -n` and
// `readelf -p .note.krelcom.version` show: owner "KrelCom", type 1, and
// "key=value" texts, each with its terminator. Translation 040904E4 is the
// language 0x0409 with code page 1252. The versions are the project's.
#define KRELCOM_VERSION_TEXT                            \
    "Translation=040904E4\0"                            \
    "FileVersion=" KRELCOM_VERSION                      \
    "\0"                                                \
    "ProductVersion=" KRELCOM_VERSION                   \
    "\0"                                                \
    "CompanyName=KrelCom developers\0"                  \
    "FileDescription=Krel COM InProc Server\0"          \
    "InternalName=KrelCom\0"                            \
    "LegalCopyright=Copyright (C) KrelCom developers\0" \
    "OriginalFilename=KrelCom.dll\0"                    \
    "ProductName=KrelCom"

// Rounds up to a multiple of four by adding 3 and clearing the two low bits: 5 gives 8, and 8
// stays 8.
constexpr uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// An ELF note is three 32-bit words, then the name and the description, each padded to four bytes.
// "KrelCom" with its terminator fills exactly 8, so only desc needs pad4; descsz holds the length
// before padding.
struct VersionNote {
    uint32_t namesz;
    uint32_t descsz;
    uint32_t type;
    char name[8];
    char desc[pad4(sizeof(KRELCOM_VERSION_TEXT))];
};

// Nothing refers to this object, so without "used" the compiler could drop it.
__attribute__((section(".note.krelcom.version"), used, aligned(4)))
const VersionNote version_note = {8, sizeof(KRELCOM_VERSION_TEXT), 1, "KrelCom",
                                  KRELCOM_VERSION_TEXT};

// "CLSID\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}" into key; false on failure.
bool class_key(char* key, size_t size) {
    WCHAR wide[GUID_BUFFER_CHARS];
    char text[GUID_BUFFER_CHARS];
    if (StringFromGUID2(CLSID_KrelCom, wide, GUID_BUFFER_CHARS) == 0) return false;
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text, GUID_BUFFER_CHARS, nullptr, nullptr) == 0)
        return false;
    // snprintf returns the length it needed, so a result of size or more means the key was cut.
    // The 6 characters of the prefix and 38 of the braced GUID need 45 bytes with the terminator.
    const int n = std::snprintf(key, size, "CLSID\\%s", text);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The module is loaded: the platform would call DllMain now.
__attribute__((constructor)) void module_attach() {
    (void)DllMain(krelcom::module_handle_of(&server), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void module_detach() {
    (void)DllMain(server.module_instance, DLL_PROCESS_DETACH, nullptr);
}
#endif  // not _WIN32

}  // namespace

namespace krelcom {

void module_object_created() { InterlockedIncrement(&server.live_object_count); }
void module_object_destroyed() { InterlockedDecrement(&server.live_object_count); }
// Locks nest: two calls with true need two with false before the count is back at zero.
void module_lock_server(bool lock) {
    if (lock)
        InterlockedIncrement(&server.server_lock_count);
    else
        InterlockedDecrement(&server.server_lock_count);
}
LONG live_object_count() { return server.live_object_count.load(); }
LONG server_lock_count() { return server.server_lock_count.load(); }
HINSTANCE module_instance() { return server.module_instance; }

bool set_class_key(const char* key, const char* subkey, const char* value) {
    std::string path;
    try {
        path = key;
        if (subkey != nullptr) {
            path += '\\';
            path += subkey;
        }
    } catch (const std::bad_alloc&) {
        // Caught here because the registration entry point that calls this has C linkage and
        // reports failure by HRESULT.
        return false;
    }
    HKEY handle = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &handle, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    // A null value name selects the key's default value, and a REG_SZ size includes the
    // terminator, hence the + 1.
    if (value != nullptr)
        ok = RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>(std::strlen(value) + 1)) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return ok;
}

}  // namespace krelcom

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        server.module_instance = instance;
        // DllMain acts only on process attach and detach, so thread notifications would be wasted
        // calls.
        DisableThreadLibraryCalls(instance);
        OutputDebugStringA("KrelCom : DllMain() DLL_PROCESS_ATTACH\n");
    } else if (reason == DLL_PROCESS_DETACH) {
        server.module_instance = nullptr;
        OutputDebugStringA("KrelCom : DllMain() DLL_PROCESS_DETACH\n");
    }
    return TRUE;
}

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_KrelCom)) return E_FAIL;
    krelcom::ClassFactory* factory;
    try {
        factory = new krelcom::ClassFactory();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(iid, out);
    if (FAILED(hr)) delete factory;  // nobody holds it: its count is still 0
    return hr;
}

// Either count alone keeps the module loaded: an encoder that outlives its factory does, and so
// does a lock with no objects.
HRESULT DllCanUnloadNow() {
    return (server.server_lock_count.load() != 0 || server.live_object_count.load() != 0) ? S_FALSE
                                                                                          : S_OK;
}

#ifndef _WIN32
HRESULT DllRegisterServer() {
    char module_path[MODULE_PATH_CHARS];
    // A path that does not fit returns the full buffer size, so 259 characters is the longest
    // accepted.
    const DWORD n = GetModuleFileNameA(server.module_instance, module_path, MODULE_PATH_CHARS);
    // A cut path would register a file that does not exist.
    if (n == 0 || n >= MODULE_PATH_CHARS) return E_FAIL;
    char key[GUID_BUFFER_CHARS];
    if (!class_key(key, sizeof key)) return E_FAIL;
    if (!krelcom::set_class_key(key, nullptr, SERVER_NAME)) return E_FAIL;
    if (!krelcom::set_class_key(key, INPROC_SUBKEY, module_path)) return E_FAIL;
    return S_OK;
}

HRESULT DllUnregisterServer() {
    char key[GUID_BUFFER_CHARS];
    if (!class_key(key, sizeof key)) return E_FAIL;
    // The 260 bytes for key include a terminator, whose place the backslash takes; the other 15
    // hold the subkey name and the final terminator.
    char subkey[GUID_BUFFER_CHARS + sizeof INPROC_SUBKEY];
    std::snprintf(subkey, sizeof subkey, "%s\\%s", key, INPROC_SUBKEY);
    // The subkey goes first because RegDeleteKeyA refuses a key that still has subkeys. If it is
    // absent, the call fails and the class key stays.
    if (RegDeleteKeyA(HKEY_CLASSES_ROOT, subkey) != ERROR_SUCCESS) return E_FAIL;
    if (RegDeleteKeyA(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return E_FAIL;
    return S_OK;
}
#endif  // not _WIN32

}  // extern "C"
