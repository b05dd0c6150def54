// Registration on Windows, through the platform's registry. The module's
// path is read and written with the wide functions: the narrow ones cut a
// path longer than 260 characters and turn characters outside the ANSI
// code page into '?', and registering such a text would report success
// over a registration that cannot load. Beside the path goes the threading
// model "Both": the object may be called from any thread, and without the
// value the runtime would create it only in the main single-threaded
// apartment (the interfaces have no proxy for the others).
#include <windows.h>

#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"

namespace {

constexpr wchar_t SERVER_NAME[] = L"Krel COM Server";
constexpr wchar_t INPROC_SUBKEY[] = L"\\InprocServer32";
constexpr wchar_t THREADING_MODEL_NAME[] = L"ThreadingModel";
constexpr wchar_t THREADING_MODEL[] = L"Both";
constexpr DWORD LONGEST_PATH_CHARS = 32768;  // the longest path the platform knows

// Where the classes are registered: the machine's (HKEY_CLASSES_ROOT, which
// needs administrator rights) or the user's own.
struct ClassesRoot {
    HKEY root;
    const wchar_t* prefix;  // of the CLSID key below root
};
const ClassesRoot MACHINE = {HKEY_CLASSES_ROOT, L""};
const ClassesRoot USER = {HKEY_CURRENT_USER, L"Software\\Classes\\"};

// "[prefix]CLSID\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}".
std::wstring class_key(const ClassesRoot& where) {
    wchar_t text[GUID_TEXT_CHARS];
    if (StringFromGUID2(CLSID_KrelCom, text, GUID_TEXT_CHARS) == 0) return std::wstring();
    return std::wstring(where.prefix) + L"CLSID\\" + text;
}

// The full path of this module, however long; empty when it cannot be had.
std::wstring module_path() {
    HINSTANCE module = krelcom::module_instance();
    if (module == nullptr) return std::wstring();  // a null handle names the executable
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::wstring();
        // A cut path fills the buffer (and says so, where the system does).
        if (n < buffer.size() - 1 && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return std::wstring(buffer.data(), n);
        if (buffer.size() >= LONGEST_PATH_CHARS) return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

bool set_text(HKEY key, const wchar_t* name, const std::wstring& text) {
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          bytes) == ERROR_SUCCESS;
}

// Creates root\path with its default value text and, when name is given,
// the value name = named_text. True when all of it was written.
bool write_key(HKEY root, const std::wstring& path, const std::wstring& text,
               const wchar_t* name = nullptr, const wchar_t* named_text = nullptr) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = set_text(key, nullptr, text);
    if (ok && name != nullptr) ok = set_text(key, name, named_text);
    RegCloseKey(key);
    return ok;
}

HRESULT register_in(const ClassesRoot& where) try {
    // Nothing is written unless the whole path is known.
    const std::wstring path = module_path();
    const std::wstring key = class_key(where);
    if (path.empty() || key.empty()) return E_FAIL;
    if (!write_key(where.root, key, SERVER_NAME)) return E_FAIL;
    if (!write_key(where.root, key + INPROC_SUBKEY, path, THREADING_MODEL_NAME, THREADING_MODEL))
        return E_FAIL;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT unregister_in(const ClassesRoot& where) try {
    const std::wstring key = class_key(where);
    if (key.empty()) return E_FAIL;
    if (RegDeleteKeyW(where.root, (key + INPROC_SUBKEY).c_str()) != ERROR_SUCCESS) return E_FAIL;
    if (RegDeleteKeyW(where.root, key.c_str()) != ERROR_SUCCESS) return E_FAIL;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

}  // namespace

extern "C" {

HRESULT DllRegisterServer() { return register_in(MACHINE); }

HRESULT DllUnregisterServer() { return unregister_in(MACHINE); }

HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR command_line) {
    const ClassesRoot* where = nullptr;
    if (command_line == nullptr || command_line[0] == 0)
        where = &MACHINE;
    else if (_wcsicmp(command_line, L"user") == 0)
        where = &USER;
    else
        return E_INVALIDARG;
    return install ? register_in(*where) : unregister_in(*where);
}

}  // extern "C"
