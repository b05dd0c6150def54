#include "cli/progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace krel::cli {

volatile std::sig_atomic_t progress_line_open = 0;

void progress_close_line() {
    if (progress_line_open) {
        // Cleared before the write, so that a signal handler interrupting the write finds 0 and
        // adds no second newline.
        progress_line_open = 0;
        const ssize_t n = write(STDERR_FILENO, "\n", 1);
        (void)n;
    }
}

namespace {

double now_seconds() {
    struct timespec ts;
    // Monotonic, so that setting the system time cannot make the elapsed time jump.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// m:ss of whole seconds, or h:mm:ss from an hour on.
std::string clock_text(double seconds) {
    // Rounds before splitting, so 59.5 gives 1:00 and never 0:60; zero and negative values give
    // 0:00.
    const long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

void draw(Progress* p, uint64_t samples_read, int frames, double now) {
    const double elapsed = now - p->start;
    const double audio = static_cast<double>(samples_read) / p->input_rate;
    const double speed = elapsed > 0 ? audio / elapsed : 0;
    std::string line;
    char part[160];
    if (p->total_samples != UINT64_MAX && p->total_samples > 0) {
        double fraction = static_cast<double>(samples_read) / static_cast<double>(p->total_samples);
        if (fraction > 1) fraction = 1;
        // Assumes the rest runs at the average pace so far: a quarter read after 1 s leaves 1 *
        // 0.75 / 0.25 = 3 s. Nothing read yet shows 0:00 instead of dividing by zero.
        const double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
        std::snprintf(part, sizeof part, "[%3d%%] frame %d, %s of %s, %s elapsed, %s left",
                      static_cast<int>(fraction * 100), frames, clock_text(audio).c_str(),
                      clock_text(static_cast<double>(p->total_samples) / p->input_rate).c_str(),
                      clock_text(elapsed).c_str(), clock_text(left).c_str());
    } else {
        // Piped input of unknown length: no total and no time left to make up.
        std::snprintf(part, sizeof part, "frame %d, %s of audio, %s elapsed", frames,
                      clock_text(audio).c_str(), clock_text(elapsed).c_str());
    }
    line = part;
    if (speed > 0) {
        std::snprintf(part, sizeof part, ", %.1fx", speed);
        line += part;
    }
    // Open before it shows, so that a signal in between still ends the line.
    progress_line_open = 1;
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    p->last_draw = now;
}

}  // namespace

void progress_begin(Progress* p, bool enabled, uint64_t total_samples, int input_rate) {
    // A rate of zero or less turns the display off, because draw divides by it.
    p->enabled = enabled && input_rate > 0;
    p->total_samples = total_samples;
    p->input_rate = input_rate;
    p->start = now_seconds();
    p->last_draw = 0;
}

void progress_update(Progress* p, uint64_t samples_read, int frames) {
    if (!p->enabled) return;
    const double now = now_seconds();
    if (now - p->last_draw < 0.1) return;
    draw(p, samples_read, frames, now);
}

// Not bound by the interval in progress_update, so the final state is drawn even right after an
// update. A known total becomes samples_read, giving 100% and no time left; if that is 0, draw
// uses its form without a total.
void progress_end(Progress* p, uint64_t samples_read, int frames) {
    if (!p->enabled) return;
    // A length known only as an estimate ends at what was read.
    if (p->total_samples != UINT64_MAX) p->total_samples = samples_read;
    draw(p, samples_read, frames, now_seconds());
    progress_close_line();
}

std::string khz_text(int rate_hz) {
    // Whole kilohertz, then the hertz left without trailing zeros: exact for
    // every rate a header can state, where a float format would round a
    // large one ("2.14748e+06").
    const long long hz = rate_hz;
    const unsigned long long magnitude = static_cast<unsigned long long>(hz < 0 ? -hz : hz);
    char text[48];
    int n = std::snprintf(text, sizeof text, "%s%llu", hz < 0 ? "-" : "", magnitude / 1000);
    unsigned rest = static_cast<unsigned>(magnitude % 1000);
    if (rest != 0) {
        int digits = 3;
        for (; rest % 10 == 0; rest /= 10) --digits;
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%0*u", digits, rest);
    }
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " kHz");
    return text;
}

void batch_line(int done, int total, int failed) {
    progress_line_open = 1;
    if (failed > 0) {
        std::fprintf(stderr, "\r[%d of %d files done, %d failed]\033[K", done, total, failed);
    } else {
        std::fprintf(stderr, "\r[%d of %d files done]\033[K", done, total);
    }
    std::fflush(stderr);
}

}  // namespace krel::cli
