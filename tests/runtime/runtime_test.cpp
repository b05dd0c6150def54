// The client runtime and krelreg against the real module: registration by
// the tool, creation by class identifier alone, the failure codes, and
// freeing unused modules.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"
#include "krelcom/version.h"
#include "platform/registry.h"
#include "runtime/runtime_testing.h"
#include "tests/support/command.h"
#include "tests/support/files.h"
#include "tests/support/registry_sandbox.h"

namespace {

// Both come from the build directory. krelreg runs as a separate process while the runtime
// functions are called in this one, so the registry file is the only link between registering a
// class and creating it.
const char* const MODULE = KREL_BINARY_DIR "/KrelCom.so";
const char* const KRELREG = KREL_BINARY_DIR "/krelreg";

// {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}: a class nobody serves.
constexpr CLSID CLSID_NOBODY = {
    0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
// Must spell the same identifier as CLSID_NOBODY: the first two of its eight trailing bytes form
// the fourth group, the other six the last.
constexpr char NOBODY_SERVER_KEY[] =
    "CLSID\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\InprocServer32";

using ToolRun = krel::test::CommandResult;
// The arguments pass through a shell, so callers put single quotes around paths.
ToolRun run(const std::string& args) {
    return krel::test::run_command(std::string(KRELREG) + " " + args);
}

// Registration stores the resolved path, so expectations compare with this and not with MODULE. An
// empty result means the path could not be resolved.
std::string module_real_path() {
    char buf[PATH_MAX];
    return realpath(MODULE, buf) != nullptr ? buf : "";
}

class Runtime : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_ = std::make_unique<krel::test::RegistrySandbox>();
        ASSERT_TRUE(sandbox_->ok());
        dir_ = sandbox_->dir();
        file_ = sandbox_->file();
    }
    // Frees modules whose objects the test has released, so that they do not stay loaded into the
    // next test, where they would disturb the module counts.
    void TearDown() override {
        CoFreeUnusedLibraries();
        sandbox_.reset();
    }
    std::unique_ptr<krel::test::RegistrySandbox> sandbox_;
    // Registers through the tool rather than by loading the module here, so this process has
    // nothing loaded when it first asks for the class.
    void register_module() {
        const ToolRun r = run(std::string("'") + MODULE + "'");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Points the class nobody serves at path.
    void register_nobody(const std::string& path) {
        // Writes the key directly, without any module taking part, so a test can name a file that
        // does not exist or is no server. Calling it again replaces the path.
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, NOBODY_SERVER_KEY, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>(path.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }
    std::string dir_, file_;
};

TEST_F(Runtime, KrelregRegistersTheModulesRealPathAndUnregisters) {
    ToolRun r = run(std::string("'") + MODULE + "'");
    EXPECT_EQ(r.status, 0);
    // The message repeats the path as it was given, while the value stored in the registry is the
    // resolved one checked below.
    EXPECT_EQ(r.output, std::string("krelreg: DllRegisterServer in ") + MODULE +
                            " succeeded; registry file: " + file_ + "\n");
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                            "CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}\\InprocServer32", 0,
                            KEY_READ, &h),
              ERROR_SUCCESS);
    char path[PATH_MAX];
    DWORD size = sizeof path;
    ASSERT_EQ(RegQueryValueExA(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size),
              ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_EQ(std::string(path), module_real_path());

    r = run(std::string("-u '") + MODULE + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    // Looks for the class key itself, not just InprocServer32: unregistering must leave no empty
    // parent behind.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}", 0,
                            KEY_READ, &h),
              ERROR_FILE_NOT_FOUND);
    r = run(std::string("-u '") + MODULE + "'");
    // Removing what is not there is reported as a failure with status 5, not passed over as
    // success.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.output, std::string("krelreg: ") + MODULE + " is not registered in " + file_ +
                            ": nothing to remove\n");
}

// --list and --prune over registries holding the module, a class whose
// module is gone, or nothing.
TEST_F(Runtime, KrelregListsAndPrunesRegistrations) {
    const std::string real = module_real_path();
    // A path inside the sandbox directory that is never created, so its module is certain to be
    // missing.
    const std::string gone = dir_ + "/deleted/KrelCom.so";
    const std::string encoder = "{55079BA5-B9C7-42E7-9CAC-A98C5805F180}";
    const std::string nobody = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    // What the registry holds at the start, and the exact output expected from --list, from
    // --prune and from --list after pruning.
    struct Case {
        const char* name;
        bool with_module, with_gone;
        std::string list, prune, list_after;
    };
    const std::string flag = " (module missing: krelreg --prune removes it)";
    const std::string empty = "krelreg: no registrations in " + file_ + "\n";
    const std::string no_prune = "krelreg: nothing to prune in " + file_ + "\n";
    // In the last case the module is registered first, yet the other class is listed first:
    // {0F1E... sorts before {55079.... Pruning removes only the entry whose module is missing and
    // keeps the working one.
    const Case cases[] = {
        {"registered", true, false, encoder + " " + real + "\n", no_prune,
         encoder + " " + real + "\n"},
        {"unregistered", false, false, empty, no_prune, empty},
        {"module missing", false, true, nobody + " " + gone + flag + "\n",
         "krelreg: removed " + nobody + " (its module " + gone + " is missing)\n", empty},
        {"both", true, true, nobody + " " + gone + flag + "\n" + encoder + " " + real + "\n",
         "krelreg: removed " + nobody + " (its module " + gone + " is missing)\n",
         encoder + " " + real + "\n"},
    };
    for (const Case& c : cases) {
        // Each case starts without a registry file, which must read as an empty registry and not
        // as an error.
        std::remove(file_.c_str());
        if (c.with_module) register_module();
        if (c.with_gone) register_nobody(gone);
        ToolRun r = run("--list");
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.output, c.list) << c.name;
        r = run("--prune");
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.output, c.prune) << c.name;
        r = run("--list");
        EXPECT_EQ(r.output, c.list_after) << c.name;
        HKEY h = nullptr;
        // Holds in all four cases: the class was either never registered or has been pruned, its
        // whole key included.
        EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + nobody).c_str(), 0, KEY_READ, &h),
                  ERROR_FILE_NOT_FOUND)
            << c.name;
    }
    // A corrupt file is reported and left alone.
    { std::ofstream(file_, std::ios::trunc) << "not a registry\n"; }
    // Status 5 here, and the text must survive: --prune may not rewrite a file it could not parse.
    for (const char* option : {"--list", "--prune"}) {
        const ToolRun r = run(option);
        EXPECT_EQ(r.status, 5) << option;
        EXPECT_NE(r.output.find("is corrupt (ERROR_REGISTRY_CORRUPT)"), std::string::npos)
            << option << ": " << r.output;
        EXPECT_EQ(krel::test::read_text(file_), "not a registry\n") << option;
    }
    // Neither option takes an operand; a further argument is a usage error, status 2.
    EXPECT_EQ(run("--list extra").status, 2);
    EXPECT_EQ(run("--prune '" + std::string(MODULE) + "'").status, 2);
}

// A bare module name is the file in the working directory, not a name for
// the library search path.
TEST_F(Runtime, KrelregTakesABareNameFromTheWorkingDirectory) {
    // The shell changes directory for the tool alone; the test process stays where it is.
    const std::string cmd =
        "cd '" KREL_BINARY_DIR "' && '" + std::string(KRELREG) + "' KrelCom.so > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                            "CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}\\InprocServer32", 0,
                            KEY_READ, &h),
              ERROR_SUCCESS);
    char path[PATH_MAX];
    DWORD size = sizeof path;
    ASSERT_EQ(RegQueryValueExA(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size),
              ERROR_SUCCESS);
    RegCloseKey(h);
    // A bare name must still be stored as the full path, since clients that look the class up
    // later run in other directories.
    EXPECT_EQ(std::string(path), module_real_path());
    // Not in that working directory: not loaded from anywhere else either.
    const int status =
        std::system(("cd / && '" + std::string(KRELREG) + "' KrelCom.so > /dev/null 2>&1").c_str());
    // system returns a wait status, which has to be decoded before the exit code can be compared.
    // 3 is the code for a module that cannot be loaded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

TEST_F(Runtime, KrelregSaysTheProjectsVersion) {
    const ToolRun r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "krelreg " KRELCOM_VERSION "\n");
}

TEST_F(Runtime, KrelregFailures) {
    // Status 2 stands for wrong usage: no argument, an unknown option, or two modules.
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run("-x foo").status, 2);
    EXPECT_EQ(run("a b").status, 2);
    const ToolRun missing = run("/nonexistent/KrelCom.so");
    EXPECT_EQ(missing.status, 3);
    // Only the beginning is compared, because the text after the colon is the loader's own and
    // differs between systems. rfind with position 0 matches at the start or not at all.
    EXPECT_EQ(missing.output.rfind("krelreg: cannot load /nonexistent/KrelCom.so: ", 0), 0u)
        << missing.output;
    // Finds a shared library sure to exist on this system: dladdr gives the file that holds cos.
    // It loads without trouble but has no DllRegisterServer, which sets status 4 apart from 3.
    void* cos_fn = dlsym(RTLD_DEFAULT, "cos");
    Dl_info info{};
    if (cos_fn == nullptr || dladdr(cos_fn, &info) == 0) GTEST_SKIP() << "no library to try";
    const ToolRun no_entry = run(std::string("'") + info.dli_fname + "'");
    EXPECT_EQ(no_entry.status, 4);
    EXPECT_EQ(no_entry.output, std::string("krelreg: ") + info.dli_fname +
                                   " has no entry point DllRegisterServer\n");
}

// Several registrations at once leave one complete registration.
TEST_F(Runtime, ConcurrentRegistrationsLeaveAWellFormedFile) {
    // Six tools run in the background at once, and wait holds the shell until the last has ended.
    // The file comparison below is what shows that they did not get in each other's way.
    const std::string cmd = "for i in 1 2 3 4 5 6; do '" + std::string(KRELREG) + "' '" + MODULE +
                            "' > /dev/null & done; wait";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The whole text is compared, so a repeated section, a lost one or a half-written line would
    // all show.
    EXPECT_EQ(
        krel::test::read_text(file_),
        "REGEDIT4\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}]\n"
        "@=\"Krel COM Server\"\n"
        "\n[HKEY_CLASSES_ROOT\\CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}\\InprocServer32]\n"
        "@=\"" +
            module_real_path() + "\"\n");
}

// A module path longer than the 260 characters registration works with is
// refused rather than registered cut short.
TEST_F(Runtime, OverlongModulePathIsNotRegistered) {
    // Adds 25 characters at a time until the limit is well passed: a directory path of 20
    // characters grows to 320. Many short components are used because a single file name may not
    // be that long.
    std::string deep = dir_;
    while (deep.size() < 300) deep += "/directory-of-some-length";
    // A copy of the real module, so it loads and has its entry points, and only the length of its
    // path can make registration fail.
    ASSERT_EQ(
        std::system(
            ("mkdir -p '" + deep + "' && cp '" + MODULE + "' '" + deep + "/KrelCom.so'").c_str()),
        0);
    const ToolRun r = run("'" + deep + "/KrelCom.so'");
    EXPECT_EQ(r.status, 5) << r.output;
    HKEY h = nullptr;
    // The refusal must not leave a class key without a server path either.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}", 0,
                            KEY_READ, &h),
              ERROR_FILE_NOT_FOUND);
}

// A new process with nothing loaded finds the encoder by its class alone.
TEST_F(Runtime, FreshProcessCreatesTheEncoderByClass) {
    // Done before the fork; the child inherits the sandbox's environment and so finds the same
    // registry file.
    register_module();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each check exits with its own number from 10 to 18, which the parent prints; 0 means all
        // of them passed.
        int step = 10;
        IKrelEncoder* e = nullptr;
        // The fork copies the parent's loaded modules, so this holds only if earlier tests left
        // none behind.
        if (krelcom::runtime_loaded_module_count() != 0) _exit(step);
        if (CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                             reinterpret_cast<void**>(&e)) != S_OK)
            _exit(step + 1);
        int32_t v = 0;
        if (e->GetVersion(&v) != S_OK || v != KREL_ENCODER_VERSION) _exit(step + 2);
        if (e->SetParameter(PARAM_INPUT_RATE, 16000) != S_OK) _exit(step + 3);
        if (e->Initialize() != S_OK) _exit(step + 4);
        // The bitrate was never set: after Initialize it reads 64, chosen to suit the 16000 Hz
        // input.
        if (e->GetParameter(PARAM_BITRATE, &v) != S_OK || v != 64) _exit(step + 5);
        std::vector<int16_t> pcm(4000, 0);
        std::vector<uint8_t> out(65536);
        // Starting at -1 makes a count the encoder never wrote fail the checks. A count of 0 from
        // EncodeBuffer is fine, as samples may be held back until EncodeFinish.
        int32_t a = -1, b = -1;
        if (e->EncodeBuffer(pcm.data(), pcm.data(), 4000, out.data(), 65536, &a) != S_OK || a < 0)
            _exit(step + 6);
        // The rest goes right behind the first a bytes. Together they must not be empty, and 0xFF
        // is the first byte of an MPEG audio frame header.
        if (e->EncodeFinish(out.data() + a, 65536 - a, &b) != S_OK || a + b <= 0 || out[0] != 0xFF)
            _exit(step + 7);
        e->Release();
        CoFreeUnusedLibraries();
        _exit(krelcom::runtime_loaded_module_count() == 0 ? 0 : step + 8);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there is no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed at step " << WEXITSTATUS(status);
}

TEST_F(Runtime, UnusedModulesAreFreedOnlyWhenTheySaySo) {
    register_module();
    CoFreeUnusedLibraries();
    // Later counts are compared with this one, so the test does not depend on what else the
    // process has loaded.
    const int before = krelcom::runtime_loaded_module_count();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_KrelCom, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(krelcom::runtime_loaded_module_count(), before + 1);
    IUnknown* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
              S_OK);
    // From here on the object alone keeps the module loaded; the factory's reference no longer
    // helps.
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(krelcom::runtime_loaded_module_count(), before + 1);  // the object lives
    // A second request uses the module already loaded.
    IKrelEncoder* second = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                               reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(krelcom::runtime_loaded_module_count(), before + 1);
    second->Release();
    object->Release();
    CoFreeUnusedLibraries();
    // Only after the last object is released does the same call unload the module.
    EXPECT_EQ(krelcom::runtime_loaded_module_count(), before);
}

TEST_F(Runtime, FailureCodes) {
    // Starts non-null, so the check below proves that the failing call cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_NOBODY, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(static_cast<uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
              E_POINTER);

    register_nobody("/nonexistent/module.so");
    EXPECT_EQ(CoCreateInstance(CLSID_NOBODY, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    // The Windows error code sits in the low 16 bits beneath 0x80070000: 126 is 0x7E, giving
    // 0x8007007E.
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)), 0x8007007Eu);

    void* cos_fn = dlsym(RTLD_DEFAULT, "cos");
    Dl_info info{};
    if (cos_fn != nullptr && dladdr(cos_fn, &info) != 0) {
        register_nobody(info.dli_fname);  // a library without the entry point
        // The library is found and loaded this time, so the error names the missing entry point
        // instead of the module.
        EXPECT_EQ(CoCreateInstance(CLSID_NOBODY, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
                  HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    }

    register_module();
    // Served, but not in another context, and not aggregated.
    EXPECT_EQ(CoCreateInstance(CLSID_KrelCom, nullptr, 0, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    // Any live object will do as the outer one; the class factory is simply at hand. Aggregation
    // is refused with E_NOTIMPL although the class is registered and served.
    IUnknown* outer = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_KrelCom, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown,
                               reinterpret_cast<void**>(&outer)),
              S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_KrelCom, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              E_NOTIMPL);
    outer->Release();
}

TEST_F(Runtime, DamagedRegistryCannotBeRead) {
    register_module();
    // Replaces a working registration with a file whose heading lacks its closing bracket. The
    // answer must differ from REGDB_E_CLASSNOTREG, so that a damaged file is not taken for a
    // missing class.
    std::ofstream(file_, std::ios::trunc) << "REGEDIT4\n[HKEY_CLASSES_ROOT\\CLSID\n";
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              REGDB_E_READREGDB);
}

// A client written for the platform's runtime initialises it on its thread
// first; this runtime takes the same calls, before and after creating.
TEST_F(Runtime, InitialisationIsTakenAsOnThePlatform) {
    struct Case {
        uint32_t flags;
        HRESULT result;
    };
    // The calls run one after another on the same thread, and each is judged by its flags alone:
    // changing the threading model is accepted. An unknown bit is refused even next to a known
    // one, as in 0x80000002.
    const Case cases[] = {{COINIT_APARTMENTTHREADED, S_OK},
                          {COINIT_MULTITHREADED, S_OK},
                          {COINIT_APARTMENTTHREADED | 0x4u, S_OK},
                          {COINIT_MULTITHREADED | 0x8u, S_OK},
                          {0x1u, E_INVALIDARG},
                          {0x10u, E_INVALIDARG},
                          {0x80000002u, E_INVALIDARG}};
    for (const Case& c : cases) EXPECT_EQ(CoInitializeEx(nullptr, c.flags), c.result) << c.flags;
    register_module();
    IKrelEncoder* e = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                               reinterpret_cast<void**>(&e)),
              S_OK);
    e->Release();
    CoUninitialize();
    CoFreeUnusedLibraries();
}

}  // namespace
