// The server module in this process: class objects, the unload query,
// self-registration and the module entry.
#include "krelcom/dllserver.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krelcom/krelcom.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/support/files.h"
#include "tests/support/registry_sandbox.h"

namespace {

// Path below HKEY_CLASSES_ROOT of the key that DllRegisterServer writes. The registration tests
// hand it to set_class_key to build a half-made registration by hand, so it must match the class
// id spelled out in the expected file text.
constexpr char CLASS_KEY[] = "CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}";

// The caller owns the one reference returned and must release it: a factory left over keeps the
// live count up and DllCanUnloadNow at S_FALSE, which fails later tests too. ASSERT_EQ cannot be
// used in a function that returns a value, so a failure can come back as null and callers test for
// that.
IClassFactory* get_factory() {
    IClassFactory* f = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&f)),
              S_OK);
    return f;
}

TEST(DllGetClassObject, ServesOnlyItsClassAndTheFactoryInterfaces) {
    // The counts are process-wide, so the checks compare with this starting value instead of
    // assuming zero.
    const LONG live = krelcom::live_object_count();
    // A non-null marker: without it, the null check after the refusal would pass even if the call
    // had never written to out.
    void* out = reinterpret_cast<void*>(1);
    // An interface id stands in for an unknown class id, so the class test fails although the
    // interface asked for is a valid one.
    EXPECT_EQ(DllGetClassObject(IID_IKrelEncoder, IID_IClassFactory, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(CLSID_KrelCom, IID_IKrelEncoder, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(krelcom::live_object_count(), live);  // the refused factory is gone
    EXPECT_EQ(DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, nullptr), E_POINTER);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_KrelCom, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
              S_OK);
    EXPECT_EQ(krelcom::live_object_count(), live + 1);
    void* factory = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IClassFactory, &factory), S_OK);
    // Both interfaces are one pointer on the factory. The query added a second reference to it, so
    // the two releases that follow return 1 and then 0.
    EXPECT_EQ(factory, static_cast<void*>(unknown));
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(krelcom::live_object_count(), live);
}

TEST(ClassFactory, CreateInstanceRefusesAggregationAndOtherInterfaces) {
    const LONG live = krelcom::live_object_count();
    IClassFactory* f = get_factory();
    ASSERT_NE(f, nullptr);
    void* out = reinterpret_cast<void*>(1);
    // The factory itself serves as the outer object, since a non-null outer pointer is enough to
    // ask for aggregation.
    EXPECT_EQ(f->CreateInstance(f, IID_IKrelEncoder, &out), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(krelcom::live_object_count(), live + 1);  // only the factory
    IUnknown* object = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    EXPECT_EQ(krelcom::live_object_count(), live + 2);
    object->Release();
    f->Release();
    EXPECT_EQ(krelcom::live_object_count(), live);
}

TEST(DllCanUnloadNow, WaitsForFactoriesObjectsAndLocks) {
    // A precondition as much as a check: an object or lock leaked by an earlier test in this
    // process would make the later answers meaningless.
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    IClassFactory* f = get_factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    IKrelEncoder* e = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&e)), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    // The lock outlives the factory it was taken through, because it is counted for the server as
    // a whole. That is why a different factory can give it back below.
    f->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // object and lock
    e->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the lock alone
    EXPECT_EQ(krelcom::server_lock_count(), 1);
    f = get_factory();
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    f->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// The counters and reference counts are the parts shared safely by every
// thread of a client: factories, references and locks taken and given back
// from several threads at once leave every count where it started. (Objects
// are created up front: their defaults touch engine state.)
TEST(DllCanUnloadNow, CountersHoldUnderConcurrentUse) {
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    IClassFactory* shared = get_factory();
    ASSERT_NE(shared, nullptr);
    IUnknown* object = nullptr;
    ASSERT_EQ(shared->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
              S_OK);
    // Taken after both shared objects exist, so it includes them. The factories the threads create
    // must add up to nothing on top of it.
    const LONG live = krelcom::live_object_count();
    constexpr int THREADS = 4;
    // 4 threads of 5000 rounds make 20000 balanced rounds, so a lost update in a counter would
    // probably leave a wrong total.
    constexpr int ROUNDS = 5000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                // The main thread keeps its own reference to both objects until after the joins,
                // so no release inside the loop can be the last one.
                shared->AddRef();
                object->AddRef();
                if (shared->LockServer(TRUE) != S_OK) ++failures;
                IClassFactory* f = nullptr;
                if (DllGetClassObject(CLSID_KrelCom, IID_IClassFactory,
                                      reinterpret_cast<void**>(&f)) != S_OK)
                    ++failures;
                else
                    f->Release();
                if (shared->LockServer(FALSE) != S_OK) ++failures;
                object->Release();
                shared->Release();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(krelcom::live_object_count(), live);
    EXPECT_EQ(krelcom::server_lock_count(), 0);
    // Each count is intact: one more reference, then the last one frees it.
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(shared->AddRef(), 2u);
    EXPECT_EQ(shared->Release(), 1u);
    EXPECT_EQ(shared->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Gives each test its own registry sandbox, with file_ naming the text file that holds the keys,
// so registrations do not carry over from one test to the next.
class Registration : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_ = std::make_unique<krel::test::RegistrySandbox>();
        // A fatal failure in SetUp keeps the test body from running, so no test registers anything
        // without a working sandbox.
        ASSERT_TRUE(sandbox_->ok());
        dir_ = sandbox_->dir();
        file_ = sandbox_->file();
    }
    void TearDown() override { sandbox_.reset(); }
    std::unique_ptr<krel::test::RegistrySandbox> sandbox_;
    std::string dir_, file_;
};

TEST_F(Registration, RegisterWritesTheTwoKeysAndUnregisterRemovesThem) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    // Here the server is linked into the test program, so that is its module.
    char exe[PATH_MAX];
    // /proc/self/exe is a link to the running program; realpath resolves it to the full path
    // expected as the server's module.
    ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
    std::string escaped;
    for (const char* p = exe; *p; ++p) {
        // Backslashes and quotes are escaped inside a quoted registry value: a path /tmp/a"b is
        // expected as /tmp/a\"b.
        if (*p == '\\' || *p == '"') escaped.push_back('\\');
        escaped.push_back(*p);
    }
    // The whole file is compared, so an extra key, a missing one or a changed order fails as well.
    // The parent CLSID key has its own section without a value.
    EXPECT_EQ(
        krel::test::read_text(file_),
        "REGEDIT4\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}]\n"
        "@=\"Krel COM Server\"\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}\\InprocServer32]\n"
        "@=\"" +
            escaped + "\"\n");
    ASSERT_EQ(DllRegisterServer(), S_OK);  // again: the same keys, rewritten
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    // Only the class key and its subkey go; the shared CLSID parent stays.
    EXPECT_EQ(krel::test::read_text(file_), "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID]\n");
    EXPECT_EQ(DllUnregisterServer(), E_FAIL);  // not registered
}

TEST_F(Registration, PartialRegistrationIsReportedAndLeftInPlace) {
    // A null subkey puts the value on the class key itself, which leaves InprocServer32 missing.
    ASSERT_TRUE(krelcom::set_class_key(CLASS_KEY, nullptr, "Krel COM Server"));
    EXPECT_EQ(DllUnregisterServer(), E_FAIL);  // the subkey is missing: stop there
    HKEY h = nullptr;
    // The class key still opens, so the failed unregistration did not delete it.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, CLASS_KEY, 0, KEY_READ, &h), ERROR_SUCCESS);
    RegCloseKey(h);
    // A key without a value.
    ASSERT_TRUE(krelcom::set_class_key(CLASS_KEY, "Empty", nullptr));
    DWORD size = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string(CLASS_KEY) + "\\Empty").c_str(), 0,
                            KEY_READ, &h),
              ERROR_SUCCESS);
    // A null value name asks for the default value. ERROR_FILE_NOT_FOUND tells a key that has no
    // value from one whose value is empty.
    EXPECT_EQ(RegQueryValueExA(h, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
}

TEST_F(Registration, DamagedRegistryFailsAndIsKept) {
    // The section line lacks its closing bracket.
    const std::string damaged = "REGEDIT4\n[HKEY_CLASSES_ROOT\\CLSID\n";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    std::ofstream(file_) << damaged;
    EXPECT_FALSE(krelcom::set_class_key(CLASS_KEY, nullptr, "x"));
    EXPECT_EQ(DllRegisterServer(), E_FAIL);
    EXPECT_EQ(DllUnregisterServer(), E_FAIL);
    // Unchanged text shows that none of the three failed calls rewrote the file.
    EXPECT_EQ(krel::test::read_text(file_), damaged);
}

TEST(DllMain, RecordsTheModuleAndSaysSoOnTheDebuggerChannel) {
    // Kept because the detach below clears the recorded module; the later attach passes it back
    // in, so the tests that follow find the module as it was.
    const HINSTANCE original = krelcom::module_instance();
    ASSERT_NE(original, nullptr);  // attached when the program started
    setenv("KRELCOM_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DllMain(original, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(krelcom::module_instance(), nullptr);
    // Succeeds without a message: the captured text holds only the two process lines.
    EXPECT_EQ(DllMain(original, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(DllMain(original, DLL_PROCESS_ATTACH, nullptr), TRUE);
    const std::string said = ::testing::internal::GetCapturedStderr();
    unsetenv("KRELCOM_DEBUG");
    EXPECT_EQ(krelcom::module_instance(), original);
    EXPECT_EQ(said,
              "KrelCom : DllMain() DLL_PROCESS_DETACH\n"
              "KrelCom : DllMain() DLL_PROCESS_ATTACH\n");
}

}  // namespace
