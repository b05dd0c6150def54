// Side-by-side speed of two builds: runs the command-line encoders of a new
// and an old build on the same input, in alternation (the order swaps every
// round), each on one thread, and prints per setting the ratio old/new of
// their CPU times (user + system of the child) as median with the lowest and highest round,
// the ratio of the two sides' fastest rounds, the median CPU seconds and
// peak resident memory of each, and whether the two streams are byte for
// byte the same. Alternating and using CPU time keeps a busy machine from
// favouring one side; other load only ever adds CPU time, so the fastest
// rounds are the least disturbed.
//
//   encode_compare [--rounds N] [--work DIR] [--cpu K] NEW_KRELENC OLD_KRELENC
//
// --cpu K runs every encode on processor K only, both sides on the same one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_run.h"

namespace {

using krel_bench::median;
using krel_bench::read_file;
using krel_bench::Run;
using krel_bench::Setting;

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

    // Both sides on one thread: the comparison is of the work per stream.
    std::vector<std::string> one_thread[2];
    for (int side = 0; side < 2; ++side)
        if (krel_bench::takes_threads(programs[side])) one_thread[side] = {"--threads", "1"};

    const std::string input = work + "/compare_input.raw";
    if (!krel_bench::write_input(input, krel_bench::signal())) {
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
    for (const Setting& setting : krel_bench::settings()) {
        std::vector<double> ratios, cpu[2], peak[2];
        bool same = true;
        for (int r = 0; r < rounds; ++r) {
            Run runs[2];
            for (int k = 0; k < 2; ++k) {
                const int side = (r % 2 == 0) ? k : 1 - k;  // swap the order every round
                runs[side] = krel_bench::run_encoder(programs[side], setting, one_thread[side],
                                                     input, outputs[side], pin);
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
