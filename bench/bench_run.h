// What the benchmarks share: the settings measured, the raw input file, and
// one encode by a command-line encoder in a child process with its wall
// time, CPU time (user + system of the child and its threads) and peak
// resident memory.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_signal.h"

namespace krel_bench {

// Each option word is its own string, as it becomes one argv entry without a shell to split it.
struct Setting {
    const char* name;
    std::vector<std::string> options;
};

// Built on the first call and shared afterwards, so references to its elements hold until the
// program exits.
inline const std::vector<Setting>& settings() {
    static const std::vector<Setting> s = {
        {"cbr128_q9", {"-b", "128", "-q", "9"}}, {"cbr128_q5", {"-b", "128", "-q", "5"}},
        {"cbr128_q2", {"-b", "128", "-q", "2"}}, {"cbr128_q1", {"-b", "128", "-q", "1"}},
        {"vbr_q4", {"-V", "4", "-q", "5"}},      {"vbr_q0", {"-V", "0", "-q", "5"}},
    };
    return s;
}

// A field left at -1 means the encode did not succeed; encode_compare drops a round whose
// cpu_seconds is not above 0.
struct Run {
    double cpu_seconds = -1;
    double wall_seconds = -1;
    double peak_mib = -1;
};

// One encode of the raw 44.1 kHz stereo input; extra options follow the
// setting's. cpu >= 0 pins the child to that processor.
inline Run run_encoder(const std::string& program, const Setting& setting,
                       const std::vector<std::string>& extra, const std::string& input,
                       const std::string& output, int cpu) {
    std::vector<std::string> args = {program,      "--quiet", "--force",
                                     "--raw",      "--rate",  std::to_string(RATE),
                                     "--channels", "2"};
    args.insert(args.end(), setting.options.begin(), setting.options.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    args.push_back(output);
    // The pointers lead into the strings of args, so args must not change from here to execv. All
    // of it is built before the fork, leaving the child little to do but exec.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    struct timespec start {}, end {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            // _exit, not exit: the child holds a copy of the parent's stdio buffers, and flushing
            // them would print pending output twice.
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails; the nonzero status makes the parent report the run as
        // failed.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 yields the usage of this one child, where getrusage(RUSAGE_CHILDREN) would add up all
    // children waited for so far.
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed for %s\n", program.c_str(), setting.name);
        return {};
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    Run r;
    // Seconds and microseconds are summed apart: user 1 s 900000 us and system 0 s 300000 us give
    // 1 + 1.2 = 2.2 s.
    r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s it is 2 - 0.8 =
    // 1.2 s.
    r.wall_seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                     static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    // Linux states ru_maxrss in KiB.
    r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return r;
}

// Whether the encoder takes --threads (older builds do not, and run one).
inline bool takes_threads(const std::string& program) {
    // stderr is merged in, so the option is found whichever stream the help text goes to.
    const std::string command = "'" + program + "' --help 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
    pclose(p);
    return text.find("--threads") != std::string::npos;
}

inline std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The signal as raw 16-bit little-endian pairs.
inline bool write_input(const std::string& path, const Signal& s) {
    std::vector<unsigned char> bytes;
    bytes.reserve(s.left.size() * 4);
    for (size_t i = 0; i < s.left.size(); ++i) {
        for (int16_t v : {s.left[i], s.right[i]}) {
            // Going through unsigned keeps the bit pattern: -2 becomes 0xFFFE and is stored as FE
            // FF.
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

// Takes a copy because it sorts. The list must not be empty; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace krel_bench
