// Encoding one input to one output: the reader, the engine, the output
// guard, the tags, the progress line and the summary.
#pragma once

#include <string>
#include <utility>

#include "cli/loudness.h"
#include "cli/options.h"

namespace krel::cli {

struct Job {
    Job(std::string in, std::string out) : input(std::move(in)), output(std::move(out)) {}
    std::string input;   // "-" for standard input
    std::string output;  // "-" for standard output
    GainTags gain;       // measured beforehand (an album's first pass); else by the encode
};

// Encodes one job; the exit status. terminal: this file may show its
// settings and progress when standard error is a terminal.
int encode_job(const Job& job, const Options& o, bool terminal);

}  // namespace krel::cli
