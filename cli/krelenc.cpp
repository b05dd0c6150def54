// krelenc: the command-line encoder. Reads WAV, AIFF, AIFC, FLAC or raw PCM
// and writes Layer III streams through the encoder object (the component's
// server linked in), with the ID3 tags, ReplayGain and the completed
// information frame of a file.
//
//   krelenc [options] INPUT...
//   krelenc [options] INPUT OUTPUT.mp3      ("-" = standard input/output)
#include "cli/program.h"

int main(int argc, char** argv) { return krel::cli::program_main(argc, argv); }
