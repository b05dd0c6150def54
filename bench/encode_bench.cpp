// Encoding speed and memory: a fixed 30-second synthetic stereo signal at
// 44.1 kHz through the engine, for CBR 128 kbit/s at quality 9, 5, 2 and 1
// and for VBR quality 4 and 0. Reports the speed as a multiple of real time and the
// peak resident memory of a process that encodes the signal once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_signal.h"
#include "engine/krel.h"
#include "engine/stream_context.h"

namespace {

using krel_bench::RATE;
using krel_bench::SECONDS;
using krel_bench::signal;

struct Setup {
    int quality;
    int vbr;
    int vbr_quality;
};

// One whole stream; returns the bytes produced.
size_t encode_once(const Setup& setup) {
    krel::EncoderConfig config{};
    krel::encoder_set_defaults(&config);
    config.input_rate_hz = RATE;
    config.bitrate_kbps = 128;
    config.quality_level = setup.quality;
    config.vbr_enabled = setup.vbr;
    config.vbr_quality = setup.vbr_quality;
    config.quiet = 1;
    krel::StreamContext* ctx = krel::stream_context_create();
    if (ctx == nullptr) return 0;
    if (krel::encoder_prepare(ctx, &config) != krel::Status::ok) {
        krel::stream_context_destroy(ctx);
        return 0;
    }
    std::vector<int16_t> left = signal().left, right = signal().right;
    std::vector<unsigned char> out(1 << 20);
    size_t bytes = 0;
    const int block = 4608;
    for (size_t at = 0; at < left.size(); at += block) {
        const int n = static_cast<int>(std::min<size_t>(block, left.size() - at));
        int written = 0;
        if (krel::encoder_feed_pcm(ctx, left.data() + at, right.data() + at, n, out.data(), 0,
                                   &written) == krel::Status::ok)
            bytes += static_cast<size_t>(written);
    }
    int last = 0;
    if (krel::encoder_flush(ctx, out.data(), 0, &last) == krel::Status::ok)
        bytes += static_cast<size_t>(last);
    krel::stream_context_destroy(ctx);
    return bytes;
}

// Peak resident set of a fresh process that builds the signal and encodes it
// once, in MiB (the signal itself, 2 x 30 s of 16-bit samples and a working
// copy, is about 10 MiB of it).
double peak_memory_mib(const Setup& setup) {
    const pid_t pid = fork();
    if (pid == 0) {
        (void)encode_once(setup);
        _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0) return -1.0;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Encode(benchmark::State& state, Setup setup) {
    (void)signal();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encode_once(setup);
        benchmark::DoNotOptimize(bytes);
    }
    // Real time per iteration is the wall time of one 30-second stream.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(SECONDS) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8.0 / SECONDS / 1000.0;
    state.counters["peak_MiB"] = peak_memory_mib(setup);
}

BENCHMARK_CAPTURE(BM_Encode, cbr128_q9, Setup{9, 0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Encode, cbr128_q5, Setup{5, 0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Encode, cbr128_q2, Setup{2, 0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Encode, cbr128_q1, Setup{1, 0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Encode, vbr_q4, Setup{5, 1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Encode, vbr_q0, Setup{5, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
