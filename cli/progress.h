// What a run shows on standard error: the progress line of one file on a
// terminal, the overall line of a batch, and the summary line of a file.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace krel::cli {

// Set while a progress line waits for its end, so that a signal handler can
// close it before the process ends.
extern volatile std::sig_atomic_t progress_line_open;

// Ends an open progress line; async-signal-safe.
void progress_close_line();

struct Progress {
    bool enabled = false;
    uint64_t total_samples = UINT64_MAX;  // per channel; UINT64_MAX when unknown
    int input_rate = 0;
    double start = 0;      // wall clock, seconds
    double last_draw = 0;  // when the line was last drawn
};

void progress_begin(Progress* p, bool enabled, uint64_t total_samples, int input_rate);
// Redraws the line at most ten times a second.
void progress_update(Progress* p, uint64_t samples_read, int frames);
// Draws the final state and ends the line.
void progress_end(Progress* p, uint64_t samples_read, int frames);

// "44.1 kHz", "32 kHz", "22.05 kHz", "2147483.647 kHz": exact, as a decimal.
std::string khz_text(int rate_hz);

// The overall line of a batch on a terminal: "[3 of 10 files done, 1 failed]".
void batch_line(int done, int total, int failed);

}  // namespace krel::cli
