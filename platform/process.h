// Stand-ins for the process services the progress line uses: the current
// process and its CPU times.
#pragma once

#ifdef _WIN32

// The platform's process services (kernel32).
#include "platform/com.h"

#else  // not _WIN32

#include "platform/com.h"

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// A pseudo-handle that always names the calling process.
HANDLE GetCurrentProcess();

// Times in 100-nanosecond units: creation and exit as calendar times since
// 1601-01-01 (exit is 0 for a running process), kernel and user as the CPU
// time spent. Only the current process is known; any other handle fails
// (FALSE). Null out pointers are skipped.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                     FILETIME* user);

#endif  // _WIN32
