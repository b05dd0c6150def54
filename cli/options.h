// The command line: options, their checks, and the help and version texts.
#pragma once

#include <string>
#include <vector>

#include "audioio/audio_input.h"
#include "cli/exits.h"
#include "cli/tags.h"

namespace krel::cli {


struct Options {
    // Encoder settings.
    int bitrate_kbps = 0;
    bool vbr = false;
    int vbr_quality = 4;
    int vbr_min_kbps = 0;
    int vbr_max_kbps = 0;
    int quality = 5;
    int mode = -1;  // engine default
    int resample_hz = 0;
    int lowpass_hz = 0;
    int lowpass_width_hz = -1;
    int highpass_hz = 0;
    int highpass_width_hz = -1;
    bool no_info_frame = false;
    bool replay_gain = false;
    bool crc = false;

    InputSettings input;
    TagSet tags;
    bool id3v1_only = false;
    bool id3v2_only = false;

    // Files.
    std::string output_name;  // -o
    std::string output_dir;
    bool force = false;
    bool quiet = false;    // --quiet or --silent: no settings, progress or summary
    bool verbose = false;  // the engine's configuration lines with the settings
    int jobs = 0;          // 0: one per processor
    int threads = -1;      // per file; 0 as many as help, -1 chosen by the run (run_jobs)
    std::vector<std::string> names;
};

// Parses argv into *o. 0 to go on, else the exit status; *stop is set when
// the run is over (after --help, --version or a usage error).
int parse_options(int argc, char** argv, Options* o, bool* stop);

void print_help();
void usage_hint();

}  // namespace krel::cli
