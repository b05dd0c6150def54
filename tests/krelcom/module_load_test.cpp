// KrelCom.so as a client sees it: loaded with dlopen alone and used through
// the client header's nine slots; its exports, its version note and its
// entry on load and unload.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "krelcom/krelcom.h"
#include "krelcom/version.h"
#include "tests/support/decoder.h"

namespace {

// Tests the built module from outside, loading it from the path MODULE rather than linking against
// it. The first test walks one encoder object through its life, from class factory to final
// release, and decodes the collected output as proof that it is a playable stream. Two tests
// examine the file itself: its dynamic symbols through nm, and its version note by reading the ELF
// headers by hand. The last one loads and unloads the module in a child process and compares what
// the child wrote to stderr.
const char* const MODULE = KREL_BINARY_DIR "/KrelCom.so";

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

TEST(KrelComModule, EncodesThroughTheNineSlotsAfterDlopen) {
    // RTLD_NOW resolves every symbol here, so an unresolved one fails this assertion and not some
    // later call. RTLD_LOCAL keeps the module's names out of global lookup, which is why the entry
    // points are fetched with dlsym.
    void* lib = dlopen(MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<GetClassObjectFn>(dlsym(lib, "DllGetClassObject"));
    auto can_unload = reinterpret_cast<CanUnloadNowFn>(dlsym(lib, "DllCanUnloadNow"));
    ASSERT_NE(get, nullptr);
    ASSERT_NE(can_unload, nullptr);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
              S_OK);
    factory->Release();
    IKrelEncoder* e = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IKrelEncoder, reinterpret_cast<void**>(&e)),
              S_OK);              // slot 0
    // The object starts with the reference held by unknown, and QueryInterface added one for e, so
    // AddRef makes three. After this pair and unknown's release, e holds the only reference, which
    // the final Release must bring to 0.
    EXPECT_EQ(e->AddRef(), 3u);   // slot 1
    EXPECT_EQ(e->Release(), 2u);  // slot 2
    unknown->Release();

    // Rate and bitrate are set before Initialize, and the bitrate comes back twice: from
    // GetParameter here and from the decoded frames at the end.
    EXPECT_EQ(e->SetParameter(PARAM_BITRATE, 96), S_OK);  // slot 3
    EXPECT_EQ(e->SetParameter(PARAM_OUTPUT_RATE, 44100), S_OK);
    int32_t value = 0;
    EXPECT_EQ(e->GetParameter(PARAM_BITRATE, &value), S_OK);  // slot 4
    EXPECT_EQ(value, 96);
    EXPECT_EQ(e->GetVersion(&value), S_OK);  // slot 5
    EXPECT_EQ(value, KREL_ENCODER_VERSION);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around this call alone, and the capture ends before the assertion so that
    // a failure message still reaches the console.
    const HRESULT init = e->Initialize();  // slot 6
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(init, S_OK);

    // Half a second of a 1 kHz tone, fed in uneven blocks.
    const int total = 22050;
    std::vector<int16_t> left(total), right(total);
    for (int i = 0; i < total; ++i) {
        // Peak 8000 stays well inside the int16_t range, and the right channel is half the left,
        // so the two channels differ.
        left[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * i / 44100.0)));
        right[i] = static_cast<int16_t>(left[i] / 2);
    }
    std::vector<uint8_t> mp3;
    std::vector<uint8_t> out(32768);
    for (int fed = 0; fed < total;) {
        // The block size depends on the position: 1000 samples at 0, then 1000 + 223 at 1000, then
        // 1000 + 669 at 2223. Blocks therefore don't line up with the encoder's frames, and the
        // minimum trims the last one to what is left.
        const int n = std::min(1000 + fed % 777, total - fed);
        // Starts at a negative value, so the check after the call also shows that the encoder
        // wrote a count.
        int32_t count = -2;
        ASSERT_EQ(e->EncodeBuffer(left.data() + fed, right.data() + fed, n, out.data(),  // slot 7
                                  static_cast<int32_t>(out.size()), &count),
                  S_OK);
        ASSERT_GE(count, 0);
        mp3.insert(mp3.end(), out.begin(), out.begin() + count);
        fed += n;
    }
    int32_t count = -2;
    ASSERT_EQ(e->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count),
              S_OK);  // slot 8
    mp3.insert(mp3.end(), out.begin(), out.begin() + count);
    // With e still held the module must refuse to unload; once the last reference is gone it must
    // agree. Only then is dlclose called, because e's methods live in the module's code.
    EXPECT_EQ(can_unload(), S_FALSE);
    EXPECT_EQ(e->Release(), 0u);
    EXPECT_EQ(can_unload(), S_OK);
    dlclose(lib);

    // Decoding needs only the bytes gathered in mp3, so it can run after the module is closed.
    const krel::test::Decoded d = krel::test::decode_mpg123(mp3);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.channels, 2);
    // At least, not equal: MP3 frames carry a fixed number of samples, so the end of the stream is
    // padded out to a whole frame.
    EXPECT_GE(d.samples_per_channel(), static_cast<size_t>(total));
    ASSERT_FALSE(d.info.empty());
    EXPECT_EQ(d.info[0].bitrate, 96);
}

TEST(KrelComModule, ExportsExactlyTheFourEntryPoints) {
    if (std::system("command -v nm > /dev/null 2>&1") != 0) GTEST_SKIP() << "nm is not installed";
    // --defined-only drops the symbols the module imports, leaving what it exports itself.
    const std::string cmd = std::string("nm -D --defined-only '") + MODULE + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char addr[64], type[8], name[400];
        // Each field width is one less than its array, leaving room for the terminator. Lines
        // without all three fields are passed over.
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject",
                                            "DllRegisterServer", "DllUnregisterServer"};
    // Comparing whole sets makes an extra export fail just as a missing one does.
    EXPECT_EQ(names, expected);
}

// The version resource: an ELF note of owner "KrelCom" holding key=value texts.
TEST(KrelComModule, CarriesTheVersionNote) {
    std::ifstream in(MODULE, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string file = s.str();
    ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    // The section table must lie inside the file before it is copied out below.
    ASSERT_LE(eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr), file.size());
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    // Section names are offsets into this string table; at() throws if the header's index is out
    // of range.
    const Elf64_Shdr& names = sections.at(eh.e_shstrndx);
    const Elf64_Shdr* note = nullptr;
    for (const Elf64_Shdr& sh : sections)
        if (std::strcmp(file.data() + names.sh_offset + sh.sh_name, ".note.krelcom.version") == 0)
            note = &sh;
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->sh_type, static_cast<uint32_t>(SHT_NOTE));
    Elf64_Nhdr nh;
    std::memcpy(&nh, file.data() + note->sh_offset, sizeof nh);
    EXPECT_EQ(std::string(file.data() + note->sh_offset + sizeof nh), "KrelCom");
    // The name is padded to a multiple of four before the description starts. "KrelCom" with its
    // terminator is 8 bytes, which stays 8, while a size of 9 would round up to 12.
    const char* desc = file.data() + note->sh_offset + sizeof nh + ((nh.n_namesz + 3) & ~3u);
    std::set<std::string> entries;
    // The texts lie end to end, each closed by a zero byte, so a step is the length plus one: 21
    // bytes for "InternalName=KrelCom".
    for (const char* p = desc; p < desc + nh.n_descsz; p += std::strlen(p) + 1) entries.insert(p);
    for (const char* want : {"FileVersion=" KRELCOM_VERSION, "ProductVersion=" KRELCOM_VERSION,
                             "FileDescription=Krel COM InProc Server", "InternalName=KrelCom",
                             "OriginalFilename=KrelCom.dll", "Translation=040904E4"})
        EXPECT_EQ(entries.count(want), 1u) << want;
    // For these keys just a non-empty value is required; the wording is left open.
    for (const char* key : {"CompanyName=", "ProductName=", "LegalCopyright="}) {
        bool found = false;
        for (const std::string& e : entries)
            found = found || (e.rfind(key, 0) == 0 && e.size() > std::strlen(key));
        EXPECT_TRUE(found) << key;
    }
}

// Loading runs the module's entry with process attach, unloading with
// detach; with KRELCOM_DEBUG set they say so. In a child, so that the module
// is surely not loaded yet.
TEST(KrelComModule, LoadAndUnloadCallTheEntry) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        // Set before dlopen, since the attach message is written during loading.
        setenv("KRELCOM_DEBUG", "1", 1);
        void* lib = dlopen(MODULE, RTLD_NOW | RTLD_LOCAL);
        // A failed load leaves with code 2, which the parent's status check reports. _exit skips
        // the exit handlers and stdio buffers inherited from the test process.
        if (lib == nullptr) _exit(2);
        dlclose(lib);
        _exit(0);
    }
    // The parent has to drop its own write end, or read would not see end of file after the child
    // exits. Reading to the end before waitpid also keeps the child from blocking on a full pipe.
    close(pipe_fds[1]);
    std::string said;
    char buf[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said,
              "KrelCom : DllMain() DLL_PROCESS_ATTACH\n"
              "KrelCom : DllMain() DLL_PROCESS_DETACH\n");
}

}  // namespace
