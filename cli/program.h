// The whole krelenc run, from the command line to the exit status; main is
// only its caller, so that tests can run the program in their own process.
#pragma once

#include <new>

namespace krel::cli {

// Memory ran out where the run already said so (with the file's name): the
// run ends with EXIT_WRITE and prints nothing more.
struct OutOfMemoryReported : std::bad_alloc {};

// Parses the options, plans the jobs, measures an album and encodes. The
// exit status; memory running out anywhere ends it with "krelenc: out of
// memory" (or the file's own message) and EXIT_WRITE, never with an abort.
int program_main(int argc, char** argv);

}  // namespace krel::cli
