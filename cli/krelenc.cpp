// krelenc: the command-line encoder. Reads WAV, AIFF, AIFC, FLAC or raw PCM
// and writes Layer III streams through the engine itself, which is the only
// way to reach CRC protection, the finished VBR information frame and the
// ID3 tag.
//
//   krelenc [options] INPUT...
//   krelenc [options] INPUT OUTPUT.mp3      ("-" = standard input/output)
#include <vector>

#include "cli/batch.h"
#include "cli/options.h"

int main(int argc, char** argv) {
    krel::cli::Options options;
    bool stop = false;
    const int parsed = krel::cli::parse_options(argc, argv, &options, &stop);
    if (stop || parsed != 0) return parsed;
    std::vector<krel::cli::Job> jobs;
    if (const int status = krel::cli::plan_jobs(options, &jobs)) return status;
    return krel::cli::run_jobs(jobs, options);
}
