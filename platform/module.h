// Stand-ins for the module services: module handles and file names, thread
// notifications and the debugger channel.
//
// A module handle is the load address of the module (as on the platform
// we stand in for), found with dladdr; a null handle names the executable.
#pragma once

#ifdef _WIN32

// The platform's module services (kernel32): the loader calls DllMain.
#include "platform/com.h"

#else  // not _WIN32

#include "platform/com.h"

namespace krelcom {
// The handle of the module that contains address (null if none does).
HMODULE module_handle_of(const void* address);
}  // namespace krelcom

// Copies the module's real (absolute, symlink-free) path into name, at most
// size characters with the terminator. Returns the length without the
// terminator; when the path is truncated, returns size (the text is cut and
// terminated); 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size);

// No thread notifications are ever sent here; always succeeds.
BOOL DisableThreadLibraryCalls(HMODULE module);

// The debugger channel: the text goes to the standard error stream, and only
// when the environment variable KRELCOM_DEBUG is set (to anything).
void OutputDebugStringA(LPCSTR text);

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

#endif  // _WIN32
