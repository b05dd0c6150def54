// The registry stand-in: keys and values, the export file it keeps them in,
// refusal of damaged files, and concurrent writers.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/registry_sandbox.h"

namespace {

// Gives each test a registry file of its own through the sandbox, so tests neither see each
// other's keys nor touch the user's. put and get go through the registry functions themselves,
// while file_ is the same data seen from outside: tests read it to check the exact text written,
// or overwrite it to check how the next call parses it. The sandbox has to exist before the first
// registry call of a test, which is why SetUp asserts it.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_ = std::make_unique<krel::test::RegistrySandbox>(
            "sub/registry.reg");  // the directory is created on demand
        ASSERT_TRUE(sandbox_->ok());
        dir_ = sandbox_->dir();
        file_ = sandbox_->file();
    }
    void TearDown() override { sandbox_.reset(); }
    std::unique_ptr<krel::test::RegistrySandbox> sandbox_;

    // Creates key and sets its default value; asserts every step.
    void put(const char* key, const char* value) {
        // The ASSERT macros return from this helper only, so a failed step is recorded as fatal
        // but the calling test goes on with its next line.
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        // The size of a string value counts its terminating NUL: "x" is stored with size 2.
        ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                 static_cast<DWORD>(std::strlen(value) + 1)),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    }

    // The default value of key, or the error as text.
    std::string get(const char* key, const char* name = nullptr) {
        // Errors come back as text so that one EXPECT_EQ can check either a value or a failure. A
        // missing key and a missing value both give ERROR_FILE_NOT_FOUND, so the text does not
        // tell which of the two calls failed.
        HKEY h = nullptr;
        LONG err = RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h);
        if (err != ERROR_SUCCESS) return "error " + std::to_string(err);
        char buf[512];
        DWORD size = sizeof buf;
        DWORD type = 0;
        err = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(h);
        if (err != ERROR_SUCCESS) return "error " + std::to_string(err);
        if (type != REG_SZ) return "type " + std::to_string(type);
        // The size reported includes the NUL, which must not become part of the string: "twelve
        // chars" reports 13 and yields 12 characters.
        return std::string(buf, size - 1);
    }

    std::string dir_, file_;
};

// Creating the nested key also creates its parent CLSID, which gets a section of its own without
// values, written before its children. Quotes and backslashes are escaped inside values, but the
// path in a section heading is written with plain single backslashes.
TEST_F(RegistryTest, KeysAndValuesPersistInTheExportFormat) {
    put("CLSID\\{ABC}", "Server \"quoted\" name");
    put("CLSID\\{ABC}\\InprocServer32", "C:\\path\\to\\module.so");
    EXPECT_EQ(krel::test::read_text(file_),
              "REGEDIT4\n"
              "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
              "\n[HKEY_CLASSES_ROOT\\CLSID\\{ABC}]\n"
              "@=\"Server \\\"quoted\\\" name\"\n"
              "\n[HKEY_CLASSES_ROOT\\CLSID\\{ABC}\\InprocServer32]\n"
              "@=\"C:\\\\path\\\\to\\\\module.so\"\n");
    // Read back through the file (a fresh parse each call), names without case.
    EXPECT_EQ(get("clsid\\{abc}"), "Server \"quoted\" name");
    EXPECT_EQ(get("CLSID\\{ABC}\\InprocServer32"), "C:\\path\\to\\module.so");
}

// The disposition tells a caller whether the key is new. The same call made twice must answer
// created, then opened, and succeed both times.
TEST_F(RegistryTest, CreateReportsDispositionAndOpenFailsForMissingKeys) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(h);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(h);
    // This one fails on opening the key; the next opens A\B and fails on querying its default
    // value, which was never set.
    EXPECT_EQ(get("A\\C"), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(get("A\\B"), "error " + std::to_string(ERROR_FILE_NOT_FOUND));  // no value
}

TEST_F(RegistryTest, BadArgumentsAreRefused) {
    HKEY h = nullptr;
    // Empty path components are refused wherever they occur: at the start, at the end or between
    // two backslashes. A line break is refused too, since a key path takes up one line of the
    // export file.
    for (const char* bad : {"\\lead", "trail\\", "dou\\\\ble", "new\nline"})
        EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, bad, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &h, nullptr),
                  ERROR_BAD_PATHNAME)
            << bad;
    // A readable address that no create or open call returned, so the functions have to recognise
    // their own handles rather than accept a pointer for being non-null.
    RegistryKey* bogus = reinterpret_cast<RegistryKey*>(&h);
    EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExA(bogus, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_INVALID_HANDLE);
    // An empty subkey names the key passed in, here the root itself.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);  // the root stays
}

TEST_F(RegistryTest, QueryReportsSizeAndTooSmallBuffers) {
    put("K", "twelve chars");
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "K", 0, KEY_READ, &h), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null buffer asks for type and size only and counts as success. The empty name here and the
    // null name below both mean the default value.
    EXPECT_EQ(RegQueryValueExA(h, "", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 13u);
    char buf[8];
    // size is read and written: capacity going in, size of the value coming out. It must be set
    // again before each query that passes a buffer.
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_MORE_DATA);
    // On ERROR_MORE_DATA the size needed replaces the capacity of 8, so a caller can allocate 13
    // bytes and ask again.
    EXPECT_EQ(size, 13u);
    RegCloseKey(h);
}

TEST_F(RegistryTest, NamedAndBinaryValuesRoundTrip) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "V", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    // The little-endian bytes of 0x12345678. The file shows the number, dword:12345678, not the
    // bytes in memory order.
    const BYTE dword[4] = {0x78, 0x56, 0x34, 0x12};
    const BYTE blob[3] = {0x00, 0xFF, 0x10};
    ASSERT_EQ(RegSetValueExA(h, "Count", 0, REG_DWORD, dword, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, "Blob", 0, REG_BINARY, blob, 3), ERROR_SUCCESS);
    // A type number without a notation of its own in the file must survive too: it is written as
    // hex(7) and read back as type 7.
    ASSERT_EQ(RegSetValueExA(h, "Odd", 0, 7, blob, 3), ERROR_SUCCESS);
    BYTE out[8] = {};
    DWORD size = sizeof out, type = 0;
    // Value names match without regard to case, while the file keeps the spelling given when the
    // value was set, "Count".
    ASSERT_EQ(RegQueryValueExA(h, "count", nullptr, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(std::memcmp(out, dword, 4), 0);
    size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(h, "Blob", nullptr, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(out, blob, 3), 0);
    size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(h, "Odd", nullptr, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, 7u);
    RegCloseKey(h);
    const std::string text = krel::test::read_text(file_);
    EXPECT_NE(text.find("\"Count\"=dword:12345678\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Blob\"=hex:00,ff,10\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Odd\"=hex(7):00,ff,10\n"), std::string::npos) << text;
}

TEST_F(RegistryTest, DeleteNeedsAnExistingKeyWithoutSubkeys) {
    // Creates P along the way, so P has a subkey and cannot be deleted until P\Q is gone.
    put("P\\Q", "x");
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "P"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "P\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "p\\q"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "P"), ERROR_SUCCESS);
    // With both keys deleted only the signature line is left; the file itself stays.
    EXPECT_EQ(krel::test::read_text(file_), "REGEDIT4\n");
}

// A handle can outlive its key. Setting a value through it must fail rather than bring the deleted
// key back.
TEST_F(RegistryTest, SettingAValueOfADeletedKeyFails) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Gone"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_KEY_DELETED);
    RegCloseKey(h);
}

TEST_F(RegistryTest, ReadsFilesWrittenByHand) {
    put("Init", "x");  // creates the directory
    // Covers what an editor may leave behind: CRLF line ends, a comment, a blank line, spaces
    // after a heading, and a hex value continued on the next line by a trailing backslash.
    krel::test::write_file(file_,
                           "REGEDIT4\r\n"
                           "; a comment\r\n"
                           "\r\n"
                           "[HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32]  \r\n"
                           "@=\"/opt/x.so\"\r\n"
                           "\"Data\"=hex:01,02,\\\r\n"
                           "  03\r\n");
    EXPECT_EQ(get("CLSID\\{X}\\InprocServer32"), "/opt/x.so");
    EXPECT_EQ(get("CLSID\\{X}"),
              "error " + std::to_string(ERROR_FILE_NOT_FOUND));  // parent exists, no value
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", 0, KEY_READ, &h),
              ERROR_SUCCESS);
    BYTE out[4];
    DWORD size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(h, "Data", nullptr, nullptr, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    // The third byte stands on the continuation line, so it is there only if the two lines were
    // joined.
    EXPECT_EQ(out[2], 3);
    RegCloseKey(h);
}

// Each damaged file makes reads and writes fail and stays byte for byte.
TEST_F(RegistryTest, DamagedFilesAreRefusedAndKept) {
    // The damage ranges from a wrong or absent signature, a value outside any key, an unclosed
    // heading, a foreign root and an empty path component to values with an unknown escape, three
    // dword digits instead of eight, a non-hex digit or a continuation with nothing after it.
    const char* damaged[] = {
        "REGEDIT5\n",
        "garbage",
        "REGEDIT4\n@=\"value before any key\"\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K\n@=\"x\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\n@=\"unterminated\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\n@=\"bad \\q escape\"\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\n@=dword:123\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\n\"v\"=hex:0g\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\nstray line\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\\\K]\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\n\"v\"=hex:01,\\\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\n@=\"nul\0inside\"\n",
    };
    put("Init", "x");
    for (size_t i = 0; i < sizeof damaged / sizeof damaged[0]; ++i) {
        // The last case carries a NUL byte: take its full length.
        std::string text = damaged[i];
        if (i + 1 == sizeof damaged / sizeof damaged[0])
            text = std::string("REGEDIT4\n[HKEY_CLASSES_ROOT\\K]\n@=\"nul\0inside\"\n", 44);
        krel::test::write_file(file_, text);
        HKEY h = nullptr;
        // Several cases hold a well-formed heading for K and are damaged only after it. Opening K
        // must still fail, so no result may be taken from a file that parses only in part.
        EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "K", 0, KEY_READ, &h), ERROR_REGISTRY_CORRUPT)
            << "case " << i;
        // Writing is refused as well: saving what could be parsed would lose the rest of the
        // user's file.
        EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &h, nullptr),
                  ERROR_REGISTRY_CORRUPT)
            << "case " << i;
        EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "K"), ERROR_REGISTRY_CORRUPT) << "case " << i;
        EXPECT_EQ(krel::test::read_text(file_), text) << "case " << i;
    }
}

TEST_F(RegistryTest, FileLocationFollowsTheEnvironment) {
    // The path is looked up anew on each call: KRELCOM_REGISTRY first, then XDG_CONFIG_HOME, then
    // .config under HOME. The test removes them one at a time to reach the next.
    EXPECT_EQ(krelcom::registry_file_path(), file_);
    unsetenv("KRELCOM_REGISTRY");
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(krelcom::registry_file_path(), "/xdg/krelcom/registry.reg");
    unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
        EXPECT_EQ(krelcom::registry_file_path(),
                  std::string(home) + "/.config/krelcom/registry.reg");
    }
    if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    // Points the process back at the sandbox file for whatever runs after this.
    setenv("KRELCOM_REGISTRY", file_.c_str(), 1);
}

// Writers in several processes at once: every key of every writer arrives
// and the file stays well formed.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    constexpr int WRITERS = 6;
    constexpr int KEYS = 15;
    // Creates the directory and the file before the fork, so the writers compete over updating one
    // existing file.
    put("Init", "x");
    pid_t children[WRITERS];
    for (int w = 0; w < WRITERS; ++w) {
        // Processes rather than threads: they share no memory, so only coordination through the
        // file system can keep one writer's update from overwriting another's.
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            // A failed expectation in the child would not reach the parent's test result, so
            // failures are counted and passed on as the exit status.
            int failures = 0;
            for (int k = 0; k < KEYS; ++k) {
                const std::string key = "W" + std::to_string(w) + "\\K" + std::to_string(k);
                // Distinct for every key, since k stays below 100: writer 3, key 7 stores "value
                // 307".
                const std::string value = "value " + std::to_string(w * 100 + k);
                HKEY h = nullptr;
                if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &h, nullptr) != ERROR_SUCCESS ||
                    RegSetValueExA(h, nullptr, 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1)) != ERROR_SUCCESS)
                    ++failures;
                if (h) RegCloseKey(h);
            }
            // _exit skips the exit handlers and buffered output inherited from the parent, and
            // keeps the child from running on into the rest of the test program.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (int w = 0; w < WRITERS; ++w) {
        int status = 0;
        // All writers must have ended before the 90 keys are read back.
        ASSERT_EQ(waitpid(children[w], &status, 0), children[w]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w;
    }
    for (int w = 0; w < WRITERS; ++w)
        for (int k = 0; k < KEYS; ++k) {
            const std::string key = "W" + std::to_string(w) + "\\K" + std::to_string(k);
            EXPECT_EQ(get(key.c_str()), "value " + std::to_string(w * 100 + k));
        }
    // No temporary file is left behind.
    const std::string cmd = "ls '" + dir_ + "/sub' | grep -c tmp > /dev/null";
    // grep succeeds only when some name contains tmp, so a non-zero status is the good outcome.
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
