// The program's name and exit statuses, shared by the options, the output
// rules and the batch (the output rules go into the Python module too, so
// this header includes nothing).
#pragma once

namespace krel::cli {

// Exit statuses; keep them in step with the --help text and doc/krelenc.1.
enum Exit : int {
    EXIT_DONE = 0,
    EXIT_REFUSED = 1,       // the encoder refused the configuration (its status 1)
    EXIT_USAGE = 2,         // bad option, option value or file names
    EXIT_READ = 3,          // cannot read the input, or it is not usable audio
    EXIT_WRITE = 4,         // cannot write the output: exists, is the input, I/O error; no memory
    EXIT_QUALITY_ZERO = 5,  // the encoder refused quality level 0 (its status -99)
    EXIT_INCOMPLETE = 6,    // the input ended early or was damaged: what it held is encoded
};

// The worse of two exit statuses, for a batch: any failure outranks an
// incomplete input, whose output was still written.
int worse_status(int a, int b);

// "krelenc", the prefix of every message.
extern const char* const PROGRAM;

}  // namespace krel::cli
