// krelenc: the command-line encoder. Reads WAV, AIFF, AIFC, FLAC or raw PCM
// and writes Layer III streams through the encoder object (the component's
// server linked in), with the ID3 tags, ReplayGain and the completed
// information frame of a file.
//
//   krelenc [options] INPUT...
//   krelenc [options] INPUT OUTPUT.mp3      ("-" = standard input/output)
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/loudness.h"
#include "cli/options.h"
#include "cli/progress.h"

namespace {

int run(int argc, char** argv) {
    krel::cli::Options options;
    bool stop = false;
    const int parsed = krel::cli::parse_options(argc, argv, &options, &stop);
    if (stop || parsed != 0) return parsed;
    std::vector<krel::cli::Job> jobs;
    if (const int status = krel::cli::plan_jobs(options, &jobs)) return status;
    // Several inputs with --replay-gain are one album: a first pass measures
    // them all, then the encodes write track and album gains.
    bool album = false;
    double album_gain = 0, album_peak = 0;
    if (options.replay_gain && jobs.size() > 1) {
        std::vector<std::string> inputs;
        for (const krel::cli::Job& j : jobs) inputs.push_back(j.input);
        std::vector<krel::cli::GainTags> gains;
        album = krel::cli::measure_album(inputs, options.input, options.jobs, &gains, &album_gain,
                                         &album_peak);
        for (size_t i = 0; i < jobs.size(); ++i) jobs[i].gain = gains[i];
    }
    const int status = krel::cli::run_jobs(jobs, options);
    if (album && !options.quiet) {
        std::fprintf(stderr, "%s: album gain %s, peak %s\n", krel::cli::PROGRAM,
                     krel::cli::gain_text(album_gain).c_str(),
                     krel::cli::peak_text(album_peak).c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Memory running out outside a file's encode (which answers for itself)
    // ends the run with a message, never with an abort; the outputs' guards
    // drop their temporary files as the stack unwinds.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        krel::cli::progress_close_line();
        std::fprintf(stderr, "%s: out of memory\n", krel::cli::PROGRAM);
        return krel::cli::EXIT_WRITE;
    }
}
