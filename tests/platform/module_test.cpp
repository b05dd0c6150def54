// Module handles and file names, and the debugger channel.
#include "platform/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Checks module lookup both through the running executable and through a library loaded at run
// time, comparing each name with the path the kernel or realpath reports. A handle comes from the
// address of something inside the module, a variable here or an entry point there. The debugger
// channel is checked by capturing stderr with its environment variable unset and then set.
std::string executable_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int in_this_executable = 0;

TEST(GetModuleFileNameA, NamesTheExecutableByNullAndByItsHandle) {
    char name[PATH_MAX];
    const DWORD n = GetModuleFileNameA(nullptr, name, sizeof name);
    EXPECT_EQ(std::string(name), executable_path());
    // The returned count leaves out the terminating NUL.
    EXPECT_EQ(n, executable_path().size());
    HMODULE self = krelcom::module_handle_of(&in_this_executable);
    ASSERT_NE(self, nullptr);
    EXPECT_GT(GetModuleFileNameA(self, name, sizeof name), 0u);
    EXPECT_EQ(std::string(name), executable_path());
}

// Loaded by a relative path, from another working directory: the name is
// still the file's real, absolute path.
TEST(GetModuleFileNameA, NamesALoadedModuleByItsRealPath) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(KREL_BINARY_DIR), 0);
    void* lib = dlopen("./KrelCom.so", RTLD_NOW | RTLD_LOCAL);
    // The working directory changes again after loading, so a stored "./KrelCom.so" would no
    // longer lead to the file; the name must be absolute.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_NE(lib, nullptr) << dlerror();
    void* entry = dlsym(lib, "DllCanUnloadNow");
    ASSERT_NE(entry, nullptr);
    HMODULE module = krelcom::module_handle_of(entry);
    char name[PATH_MAX];
    EXPECT_GT(GetModuleFileNameA(module, name, sizeof name), 0u);
    char expected[PATH_MAX];
    ASSERT_NE(realpath(KREL_BINARY_DIR "/KrelCom.so", expected), nullptr);
    EXPECT_STREQ(name, expected);
    dlclose(lib);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(GetModuleFileNameA, TruncatesAndFails) {
    char name[8];
    // A full buffer is reported by returning its whole size, 8, although it holds 7 characters and
    // the NUL.
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof name), sizeof name);
    EXPECT_EQ(std::string(name), executable_path().substr(0, 7));
    // An address that starts no module.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&in_this_executable), name, sizeof name),
              0u);
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, 0), 0u);
}

TEST(OutputDebugStringA, WritesOnlyWhenDebugging) {
    unsetenv("KRELCOM_DEBUG");
    ::testing::internal::CaptureStderr();
    // Unset before the call, the variable leaves stderr empty.
    OutputDebugStringA("quiet\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    setenv("KRELCOM_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    OutputDebugStringA("loud\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loud\n");
    unsetenv("KRELCOM_DEBUG");
}

}  // namespace
