#include "cli/program.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/loudness.h"
#include "cli/options.h"
#include "cli/progress.h"

namespace krel::cli {

namespace {

int run(int argc, char** argv) {
    Options options;
    bool stop = false;
    const int parsed = parse_options(argc, argv, &options, &stop);
    if (stop || parsed != 0) return parsed;
    std::vector<Job> jobs;
    if (const int status = plan_jobs(options, &jobs)) return status;
    // Several inputs with --replay-gain are one album: a first pass measures
    // them all, then the encodes write track and album gains.
    bool album = false;
    double album_gain = 0, album_peak = 0;
    if (options.replay_gain && jobs.size() > 1) {
        std::vector<std::string> inputs;
        for (const Job& j : jobs) inputs.push_back(j.input);
        std::vector<GainTags> gains;
        album =
            measure_album(inputs, options.input, options.jobs, &gains, &album_gain, &album_peak);
        for (size_t i = 0; i < jobs.size(); ++i) jobs[i].gain = gains[i];
    }
    const int status = run_jobs(jobs, options);
    if (album && !options.quiet) {
        std::fprintf(stderr, "%s: album gain %s, peak %s\n", PROGRAM, gain_text(album_gain).c_str(),
                     peak_text(album_peak).c_str());
    }
    return status;
}

}  // namespace

int program_main(int argc, char** argv) {
    // The outputs' guards drop their temporary files as the stack unwinds.
    try {
        return run(argc, argv);
    } catch (const OutOfMemoryReported&) {
        return EXIT_WRITE;
    } catch (const std::bad_alloc&) {
        progress_close_line();
        std::fprintf(stderr, "%s: out of memory\n", PROGRAM);
        return EXIT_WRITE;
    }
}

}  // namespace krel::cli
