/*
 * Reports when the calling process started and how much CPU time it has used, in 100-ns ticks.
 * GetProcessTimes takes the CPU times from getrusage and the start from creation_ticks, which
 * combines /proc/self/stat with two clocks; set_filetime then splits each 64-bit count into the
 * halves of a FILETIME. Nothing is kept between calls.
 */
#include "platform/process.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t EPOCH_1601_TICKS = 116444736000000000ull;

HANDLE const CURRENT_PROCESS = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

void set_filetime(FILETIME* ft, uint64_t ticks) {
    if (ft == nullptr) return;
    ft->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// 1 s and 500000 us give 10000000 + 5000000 = 15000000 ticks.
uint64_t timeval_ticks(const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000ull +
           static_cast<uint64_t>(tv.tv_usec) * 10ull;
}

// The process start as calendar time: now less the time the process has
// been running (start ticks from /proc against the boot clock). 0 when the
// kernel does not tell.
uint64_t creation_ticks() {
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (f == nullptr) return 0;
    char line[1024];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return 0;
    // The command name may contain spaces; fields resume after its ')'.
    const char* p = std::strrchr(line, ')');
    if (p == nullptr) return 0;
    unsigned long long start_clock = 0;
    // After ')' come field 3 (state) ... field 22 (starttime).
    int field = 2;
    // The space right after ')' opens field 3, so the 20th space opens field 22, where the loop
    // ends with the number parsed.
    for (const char* q = p + 1; *q != 0 && field < 22; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 22 && std::sscanf(q + 1, "%llu", &start_clock) != 1) return 0;
        }
    }
    if (field != 22) return 0;
    const long hz = sysconf(_SC_CLK_TCK);
    timespec boot_now{}, real_now{};
    if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot_now) != 0 ||
        clock_gettime(CLOCK_REALTIME, &real_now) != 0)
        return 0;
    // Multiplying first keeps fractions of a second: 250 clock ticks at 100 per second give
    // 25000000, which is 2.5 s.
    const uint64_t start_since_boot = start_clock * 10000000ull / static_cast<uint64_t>(hz);
    const uint64_t boot_ticks = static_cast<uint64_t>(boot_now.tv_sec) * 10000000ull +
                                static_cast<uint64_t>(boot_now.tv_nsec) / 100;
    const uint64_t real_ticks = static_cast<uint64_t>(real_now.tv_sec) * 10000000ull +
                                static_cast<uint64_t>(real_now.tv_nsec) / 100;
    // The test keeps the unsigned difference from wrapping below zero.
    const uint64_t running = boot_ticks > start_since_boot ? boot_ticks - start_since_boot : 0;
    return EPOCH_1601_TICKS + (real_ticks > running ? real_ticks - running : 0);
}

}  // namespace

HANDLE GetCurrentProcess() { return CURRENT_PROCESS; }

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                     FILETIME* user) {
    if (process != CURRENT_PROCESS) return FALSE;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return FALSE;
    // The null test spares reading /proc when the start is not wanted. A start of 0 does not fail
    // the call.
    if (creation != nullptr) set_filetime(creation, creation_ticks());
    set_filetime(exit, 0);
    set_filetime(kernel, timeval_ticks(usage.ru_stime));
    set_filetime(user, timeval_ticks(usage.ru_utime));
    return TRUE;
}
