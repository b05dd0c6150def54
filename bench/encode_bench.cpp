// Encoding speed and memory of the command-line encoder that installs
// (make bench runs the one make build produced): a synthetic stereo signal
// at 44.1 kHz, 30 seconds and 5 minutes, for CBR 128 kbit/s at quality 9,
// 5, 2 and 1 and for VBR quality 4 and 0, each with one thread and with
// more (--threads N) when the encoder takes the option. Per row: the median
// wall and CPU seconds of the rounds, the speed as a multiple of real time
// (wall), the CPU the encode kept busy (CPU / wall, in cores), the wall
// speed-up against the one-thread row and the peak resident memory. The
// head says on how many processors the run could go and how loaded the
// machine was, since other load lengthens the wall times.
//
//   encode_bench [--rounds N] [--threads N,N,...] [--work DIR] KRELENC
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_run.h"

namespace {

using krel_bench::Run;

int usage() {
    std::fprintf(stderr,
                 "usage: encode_bench [--rounds N] [--threads N,N,...] [--work DIR] KRELENC\n");
    return 2;
}

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) values.push_back(std::atoi(item.c_str()));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::vector<int> threads = {1, 3};
    std::string work = "/tmp";
    std::string program;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            threads = parse_list(argv[++i]);
        } else if (a == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (program.empty()) {
            program = a;
        } else {
            return usage();
        }
    }
    if (program.empty() || rounds < 1 || threads.empty()) return usage();
    const bool threaded = krel_bench::takes_threads(program);
    if (!threaded) threads = {1};

    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    double load[3] = {-1, -1, -1};
    if (getloadavg(load, 3) < 0) load[0] = -1;
    std::printf("%s\n%d processors available, load average %.1f; %d rounds, medians\n",
                program.c_str(), cores, load[0], rounds);
    std::printf("%-10s %6s %7s  %8s %8s %8s %7s %8s %8s\n", "setting", "length", "threads",
                "wall_s", "cpu_s", "xrt", "cores", "speedup", "peak_MiB");

    const std::string output = work + "/bench_output.mp3";
    int failures = 0;
    for (const int seconds : {krel_bench::SECONDS, krel_bench::LONG_SECONDS}) {
        const std::string input = work + "/bench_input_" + std::to_string(seconds) + ".raw";
        if (!krel_bench::write_input(input, krel_bench::make_signal(seconds))) {
            std::fprintf(stderr, "encode_bench: cannot write %s\n", input.c_str());
            return 1;
        }
        for (const krel_bench::Setting& setting : krel_bench::settings()) {
            double one_thread_wall = -1;
            for (const int n : threads) {
                std::vector<std::string> extra;
                if (threaded) extra = {"--threads", std::to_string(n)};
                std::vector<double> wall, cpu, peak;
                for (int r = 0; r < rounds; ++r) {
                    const Run run = krel_bench::run_encoder(program, setting, extra, input,
                                                            output, -1);
                    if (run.cpu_seconds < 0) break;
                    wall.push_back(run.wall_seconds);
                    cpu.push_back(run.cpu_seconds);
                    peak.push_back(run.peak_mib);
                }
                if (wall.empty()) {
                    ++failures;
                    continue;
                }
                const double w = krel_bench::median(wall), c = krel_bench::median(cpu);
                if (n == 1) one_thread_wall = w;
                const double speedup = one_thread_wall > 0 ? one_thread_wall / w : 0.0;
                std::printf("%-10s %5ds %7d  %8.3f %8.3f %7.1fx %7.2f %7.2fx %8.1f\n",
                            setting.name, seconds, n, w, c, seconds / w, c / w, speedup,
                            *std::max_element(peak.begin(), peak.end()));
                std::fflush(stdout);
            }
        }
        std::remove(input.c_str());
    }
    std::remove(output.c_str());
    return failures == 0 ? 0 : 1;
}
