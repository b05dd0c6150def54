// The training run of the profile-guided build (make build): encodes a
// generated signal over the settings people use, through the command-line
// encoder and through the component module (whose server units are compiled
// apart for it), so that every unit on both paths gets its profile. The
// signal is the benchmarks' (generated, fixed) and nothing depends on time or
// threads (every stream runs on one: the counts are not atomic), so the
// profile is the same on every run; it only steers the optimiser, never the
// bytes.
//
//   profile_training KRELENC KRELCOM_SO WORK_DIR
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_run.h"
#include "krelcom/krelcom.h"

namespace {

constexpr int SECONDS = 4;  // of the benchmarks' signal: tones, bass, noise and drum attacks

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "profile_training: %s failed\n", args[0].c_str());
        return false;
    }
    return true;
}

// The command line's settings: CBR at every quality band, VBR, mono, MPEG-2.
bool train_krelenc(const std::string& krelenc, const std::string& input, const std::string& out) {
    const std::vector<std::vector<std::string>> settings = {
        {"-b", "128", "-q", "9"}, {"-b", "128", "-q", "5"},  {"-b", "128", "-q", "2"},
        {"-b", "128", "-q", "1"}, {"-V", "4"},               {"-V", "0"},
        {"-b", "64", "-m", "mono"}, {"-b", "64", "--resample", "22050"},
    };
    for (const auto& s : settings) {
        std::vector<std::string> args = {krelenc,        "--quiet",
                                         "--force",      "--raw",
                                         "--raw-rate",   std::to_string(krel_bench::RATE),
                                         "--raw-channels", "2",
                                         "--threads",    "1"};
        args.insert(args.end(), s.begin(), s.end());
        args.push_back(input);
        args.push_back(out);
        if (!run(args)) return false;
    }
    return true;
}

struct Params {
    int32_t quality, vbr, vbr_quality, bitrate;
};

bool encode_through_object(IClassFactory* factory, const Params& p,
                           std::vector<int16_t> left, std::vector<int16_t> right) {
    IKrelEncoder* encoder = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_IKrelEncoder,
                                       reinterpret_cast<void**>(&encoder))))
        return false;
    bool ok = SUCCEEDED(encoder->SetParameter(PARAM_QUALITY, p.quality)) &&
              SUCCEEDED(encoder->SetParameter(PARAM_VBR, p.vbr)) &&
              SUCCEEDED(encoder->SetParameter(PARAM_VBR_QUALITY, p.vbr_quality)) &&
              SUCCEEDED(encoder->SetParameter(PARAM_BITRATE, p.bitrate)) &&
              SUCCEEDED(encoder->Initialize());
    std::vector<uint8_t> out(1 << 16);
    const size_t block = 4096;
    for (size_t at = 0; ok && at < left.size(); at += block) {
        const auto n = static_cast<int32_t>(std::min(block, left.size() - at));
        int32_t count = 0;
        ok = SUCCEEDED(encoder->EncodeBuffer(left.data() + at, right.data() + at, n, out.data(),
                                             static_cast<int32_t>(out.size()), &count));
    }
    int32_t count = 0;
    ok = ok && SUCCEEDED(encoder->EncodeFinish(out.data(), static_cast<int32_t>(out.size()),
                                               &count));
    encoder->Release();
    return ok;
}

bool train_module(const std::string& path, const std::vector<int16_t>& left,
                  const std::vector<int16_t>& right) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "profile_training: %s\n", dlerror());
        return false;
    }
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    bool ok = get != nullptr &&
              SUCCEEDED(get(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    const Params settings[] = {{5, 0, 4, 128}, {2, 0, 4, 128}, {9, 0, 4, 128}, {5, 1, 4, 0},
                               {5, 1, 0, 0}};
    for (const Params& p : settings) ok = ok && encode_through_object(factory, p, left, right);
    if (factory != nullptr) factory->Release();
    // The module stays loaded: its profile is written when the process ends.
    if (!ok) std::fprintf(stderr, "profile_training: encoding through %s failed\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: profile_training KRELENC KRELCOM_SO WORK_DIR\n");
        return 2;
    }
    const krel_bench::Signal signal = krel_bench::make_signal(SECONDS);
    const std::string work = argv[3];
    const std::string input = work + "/training.raw";
    const std::string output = work + "/training.mp3";
    if (!krel_bench::write_input(input, signal)) {
        std::fprintf(stderr, "profile_training: cannot write %s\n", input.c_str());
        return 1;
    }
    const bool ok = train_krelenc(argv[1], input, output) && train_module(argv[2], signal.left, signal.right);
    std::remove(input.c_str());
    std::remove(output.c_str());
    return ok ? 0 : 1;
}
