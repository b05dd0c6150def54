// Process times: the pseudo-handle of the current process and its CPU and
// creation times.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ctime>

namespace {

// Brackets one reading of the process times between two getrusage calls, since CPU time only grows
// and the reading must fall between them. Both sides are brought to ticks of 100 nanoseconds
// before they are compared.
uint64_t ticks(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint64_t rusage_ticks(const timeval& tv) {
    // One second is 10000000 ticks and one microsecond is 10, so 1 s and 5 us give 10000050.
    return static_cast<uint64_t>(tv.tv_sec) * 10000000ull +
           static_cast<uint64_t>(tv.tv_usec) * 10ull;
}

TEST(GetProcessTimes, AgreesWithTheKernelsAccounting) {
    // The exit time starts nonzero, so the later check for 0 proves that the call wrote it.
    FILETIME creation{}, exit_time{1, 1}, kernel{}, user{};
    rusage before{}, after{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    ASSERT_EQ(GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user), TRUE);
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    EXPECT_GE(ticks(user), rusage_ticks(before.ru_utime));
    EXPECT_LE(ticks(user), rusage_ticks(after.ru_utime));
    EXPECT_GE(ticks(kernel), rusage_ticks(before.ru_stime));
    EXPECT_LE(ticks(kernel), rusage_ticks(after.ru_stime));
    EXPECT_EQ(ticks(exit_time), 0u);  // still running
    // Started in the past, and after 2020 (ticks since 1601).
    const uint64_t now =
        116444736000000000ull + static_cast<uint64_t>(std::time(nullptr)) * 10000000ull;
    // Allows two seconds of difference, as time() counts whole seconds.
    EXPECT_LE(ticks(creation), now + 20000000ull);
    EXPECT_GT(ticks(creation), 116444736000000000ull + 1577836800ull * 10000000ull);
}

TEST(GetProcessTimes, OnlyTheCurrentProcessIsKnown) {
    FILETIME t{};
    EXPECT_EQ(GetProcessTimes(nullptr, &t, &t, &t, &t), FALSE);
    // Each output pointer may be null.
    EXPECT_EQ(GetProcessTimes(GetCurrentProcess(), nullptr, nullptr, nullptr, nullptr), TRUE);
}

}  // namespace
