// What the command line shows of a stream before encoding it: the settings
// line under "Encoding IN to OUT", the configuration listing of --verbose,
// and the version texts; all built from the stream as the encoder resolved it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "krelcom/krelcom.h"

namespace krel::cli {

// "3.70" of KREL_ENCODER_VERSION, "0.77" of KREL_MODEL_VERSION: the high
// byte, a dot and the low byte in two digits.
std::string version_text(int32_t version);

// The two lines naming the encoder and the model, with their versions.
void print_version_banner(FILE* stream);

// "44.1 kHz joint stereo, 128 kbit/s, quality 5", with the VBR bounds, the
// input rate of a resampled stream and the filters' band edges in Hz.
std::string settings_line(const KrelStreamDescription& d);

// --verbose's listing of the resolved stream on standard error: the banner,
// the down-mix, resampling and filters, then the encoding line. in is the
// input's name ("stdin" for standard input), out the output's ("-" for
// standard output).
void print_configuration(const KrelStreamDescription& d, const std::string& in,
                         const std::string& out);

}  // namespace krel::cli
