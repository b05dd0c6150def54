// Many inputs: the output name of each, and the batch runner that encodes
// several at once, one worker process per file (the engine encodes one
// stream per process).
#pragma once

#include <vector>

#include "cli/encode.h"
#include "cli/options.h"

namespace krel::cli {

// The output name of an input: the same name with ".mp3" in place of its
// extension, beside it or in dir.
std::string output_name_for(const std::string& input, const std::string& dir);

// The jobs the names ask for. 0, or the exit status after a message.
int plan_jobs(const Options& o, std::vector<Job>* jobs);

// Encodes every job; the highest exit status of them. A failed file never
// stops the others.
int run_jobs(const std::vector<Job>& jobs, const Options& o);

}  // namespace krel::cli
