// Progress line, configuration summary and version texts. (The completion
// of a stream written to a file is the file layer's: filelayer/.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "engine/records.h"

namespace krel {

// The clocks of one stream's progress line, started at its frame 0.
struct ProgressClock {
    time_t wall_start;
    void* cpu_process;  // the process handle taken at frame 0 (platform/process.h)
    int32_t cpu_start_ms;
};

struct TimeEstimate {
    float elapsed;          // seconds so far
    float estimated_total;  // seconds for the whole stream
    float speed;            // playing time per second of this clock
    float remaining;        // seconds left
};

// h:mm:ss of s seconds, rounded to the nearest second, as the progress line shows it.
void split_time(float s, int* h, int* m, int* sec);
void print_progress(ProgressClock* clock, int rate_hz, int frame, int frame_count, int framesize);
// Seconds since frame 0 (which starts the clock).
float wall_seconds(ProgressClock* clock, int frame);
float cpu_seconds(ProgressClock* clock, int frame);
void estimate_times(TimeEstimate* record, int rate_hz, int frame, int frame_count, int framesize);
void print_configuration(const EncoderConfig* config);
void print_version_banner(FILE* stream);
// The version texts are built once and never change.
const char* engine_version_text();
const char* model_version_text();
void copy_engine_version(int ignored, char* destination);
// The quality field of the stream's VBR information frame.
int vbr_frame_quality(const EncoderConfig* config);

}  // namespace krel
