// Progress line, configuration summary, version texts and the completion of
// a stream written to a named file.
#pragma once

#include <cstdio>

#include "engine/krel.h"

namespace krel {

struct TimeEstimate {
    float elapsed;          // seconds so far
    float estimated_total;  // seconds for the whole stream
    float speed;            // playing time per second of this clock
    float remaining;        // seconds left
};

// h:mm:ss of s seconds, rounded to the nearest second, as the progress line shows it.
void split_time(float s, int* h, int* m, int* sec);
void print_progress(int rate_hz, int frame, int frame_count, int framesize);
float wall_seconds(int frame);
float cpu_seconds(int frame);
void estimate_times(TimeEstimate* record, int rate_hz, int frame, int frame_count, int framesize);
void print_configuration(const EncoderConfig* config);
void print_version_banner(FILE* stream);
const char* engine_version_text();
const char* model_version_text();
void copy_engine_version(int ignored, char* destination);
// The quality field of the stream's VBR information frame.
int vbr_frame_quality(const EncoderConfig* config);
// Rewrites the VBR information frame in the file and appends the ID3 tag
// when enabled. 0, or -1 when a step failed.
int finish_output_file(const EncoderConfig* config);

void status_reset_state();

}  // namespace krel
