// Side-by-side speed of two builds: runs the command-line encoders of a new
// and an old build on the same input, in alternation (the order swaps every
// round), and prints per setting the ratio old/new of their CPU times
// (user + system of the child) as median with the lowest and highest round,
// the ratio of the two sides' fastest rounds, the median CPU seconds and
// peak resident memory of each, and whether the two streams are byte for
// byte the same. Alternating and using CPU time keeps a busy machine from
// favouring one side; other load only ever adds CPU time, so the fastest
// rounds are the least disturbed.
//
//   encode_compare [--rounds N] [--work DIR] [--cpu K] NEW_KRELENC OLD_KRELENC
//
// --cpu K runs every encode on processor K only, both sides on the same one.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_signal.h"

namespace {

struct Setting {
    const char* name;
    std::vector<std::string> options;
};

const Setting SETTINGS[] = {
    {"cbr128_q9", {"-b", "128", "-q", "9"}}, {"cbr128_q5", {"-b", "128", "-q", "5"}},
    {"cbr128_q2", {"-b", "128", "-q", "2"}}, {"cbr128_q1", {"-b", "128", "-q", "1"}},
    {"vbr_q4", {"-V", "4", "-q", "5"}},      {"vbr_q0", {"-V", "0", "-q", "5"}},
};

struct Run {
    double cpu_seconds = -1;
    double peak_mib = -1;
};

// One encode in a child process; its own CPU time and peak resident set.
Run run_encoder(const std::string& program, const Setting& setting, const std::string& input,
                const std::string& output, int cpu) {
    std::vector<std::string> args = {program,      "--quiet", "--force",
                                     "--raw",      "--rate",  std::to_string(krel_bench::RATE),
                                     "--channels", "2"};
    args.insert(args.end(), setting.options.begin(), setting.options.end());
    args.push_back(input);
    args.push_back(output);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "encode_compare: %s failed for %s\n", program.c_str(), setting.name);
        return {};
    }
    Run r;
    r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_input(const std::string& path) {
    const krel_bench::Signal& s = krel_bench::signal();
    std::vector<unsigned char> bytes;
    bytes.reserve(s.left.size() * 4);
    for (size_t i = 0; i < s.left.size(); ++i) {
        for (int16_t v : {s.left[i], s.right[i]}) {
            const auto u = static_cast<uint16_t>(v);
            bytes.push_back(static_cast<unsigned char>(u & 0xff));
            bytes.push_back(static_cast<unsigned char>(u >> 8));
        }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: encode_compare [--rounds N] [--work DIR] [--cpu K] NEW_KRELENC OLD_KRELENC\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int pin = -1;
    std::string work = "/tmp";
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--cpu" && i + 1 < argc) {
            pin = std::atoi(argv[++i]);
        } else if (a == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            programs.push_back(a);
        }
    }
    if (programs.size() != 2 || rounds < 1) return usage();

    const std::string input = work + "/compare_input.raw";
    if (!write_input(input)) {
        std::fprintf(stderr, "encode_compare: cannot write %s\n", input.c_str());
        return 1;
    }
    const std::string outputs[2] = {work + "/compare_new.mp3", work + "/compare_old.mp3"};

    std::printf("%d s of 44.1 kHz stereo, %d rounds, new = %s, old = %s\n", krel_bench::SECONDS,
                rounds, programs[0].c_str(), programs[1].c_str());
    std::printf("%-10s %8s %8s %8s %8s  %9s %9s  %8s %8s  %9s %9s  %s\n", "setting", "speedup",
                "lowest", "highest", "fastest", "new_cpu_s", "old_cpu_s", "new_xrt", "old_xrt",
                "new_MiB", "old_MiB", "same_bytes");
    int failures = 0;
    for (const Setting& setting : SETTINGS) {
        std::vector<double> ratios, cpu[2], peak[2];
        bool same = true;
        for (int r = 0; r < rounds; ++r) {
            Run runs[2];
            for (int k = 0; k < 2; ++k) {
                const int side = (r % 2 == 0) ? k : 1 - k;  // swap the order every round
                runs[side] = run_encoder(programs[side], setting, input, outputs[side], pin);
            }
            if (runs[0].cpu_seconds <= 0 || runs[1].cpu_seconds <= 0) {
                ++failures;
                break;
            }
            if (r == 0) same = read_file(outputs[0]) == read_file(outputs[1]);
            ratios.push_back(runs[1].cpu_seconds / runs[0].cpu_seconds);
            for (int side = 0; side < 2; ++side) {
                cpu[side].push_back(runs[side].cpu_seconds);
                peak[side].push_back(runs[side].peak_mib);
            }
        }
        if (ratios.empty()) continue;
        const double new_cpu = median(cpu[0]), old_cpu = median(cpu[1]);
        const double fastest = *std::min_element(cpu[1].begin(), cpu[1].end()) /
                               *std::min_element(cpu[0].begin(), cpu[0].end());
        std::printf(
            "%-10s %7.2fx %7.2fx %7.2fx %7.2fx  %9.3f %9.3f  %7.1fx %7.1fx  %9.1f %9.1f  %s\n",
            setting.name, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()), fastest, new_cpu, old_cpu,
            krel_bench::SECONDS / new_cpu, krel_bench::SECONDS / old_cpu,
            *std::max_element(peak[0].begin(), peak[0].end()),
            *std::max_element(peak[1].begin(), peak[1].end()), same ? "yes" : "NO");
        std::fflush(stdout);
    }
    std::remove(input.c_str());
    std::remove(outputs[0].c_str());
    std::remove(outputs[1].c_str());
    return failures == 0 ? 0 : 1;
}
