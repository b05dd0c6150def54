// A stand-in for the system registry, enough for a component server to
// register itself and for the runtime to find it: one root,
// HKEY_CLASSES_ROOT, with keys, and default or named values.
//
// The keys persist in a text file in the registry export format ("REGEDIT4",
// "[HKEY_CLASSES_ROOT\CLSID\{...}]", "@=\"...\"") at $KRELCOM_REGISTRY, else
// $XDG_CONFIG_HOME/krelcom/registry.reg, else ~/.config/krelcom/registry.reg.
// Every change is one transaction: lock (flock on FILE.lock), read, change,
// write a temporary file, rename it over the file. Concurrent registrations
// therefore never lose or corrupt each other. A damaged file makes every call
// return ERROR_REGISTRY_CORRUPT and is left as it is.
//
// Results are system error numbers (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND...).
#pragma once

#ifdef _WIN32

// The platform's registry (advapi32).
#include "platform/com.h"

#else  // not _WIN32

#include <string>
#include <vector>

#include "platform/com.h"

struct RegistryKey;  // an open key: its full path
using HKEY = RegistryKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// The predefined root. Not a real object: never dereferenced.
extern HKEY const HKEY_CLASSES_ROOT;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Creates key (and any missing parents) below parent, or opens it when it
// exists. An empty subkey opens parent itself. Path components are separated
// by '\'; an empty component or a leading '\' is ERROR_BAD_PATHNAME.
LONG RegCreateKeyExA(HKEY parent, LPCSTR subkey, DWORD reserved, LPSTR key_class, DWORD options,
                     REGSAM access, void* security, PHKEY result, DWORD* disposition);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegOpenKeyExA(HKEY parent, LPCSTR subkey, DWORD options, REGSAM access, PHKEY result);
// Sets a value of an open key; a null or empty name is the default value.
// REG_SZ data is the text with its terminator. ERROR_KEY_DELETED when the key
// vanished since it was opened.
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
// Reads a value. data null = only the size (*size) and type. A buffer that
// is too small gives ERROR_MORE_DATA with *size = the size needed.
LONG RegQueryValueExA(HKEY key, LPCSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegCloseKey(HKEY key);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some,
// ERROR_FILE_NOT_FOUND when it does not exist).
LONG RegDeleteKeyA(HKEY parent, LPCSTR subkey);

namespace krelcom {
// The file the registry lives in (empty when no location can be formed).
std::string registry_file_path();
// The names of the subkeys right below key, in the file's order (an empty
// list when it has none). ERROR_FILE_NOT_FOUND when key no longer exists.
LONG registry_subkeys(HKEY key, std::vector<std::string>* names);
}  // namespace krelcom

#endif  // _WIN32
