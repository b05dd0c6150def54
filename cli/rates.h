// The output rates and bitrates the command line takes, checked in its own
// words: a value that cannot be encoded is a usage error that says which
// values are possible, before the engine's own texts (kept for component
// clients) would be printed.
#pragma once

#include <string>

#include "engine/records.h"

namespace krel::cli {

// One of the six output rates.
bool output_rate_possible(int hz);
// "16000, 22050, 24000, 32000, 44100 or 48000 Hz"
std::string output_rates_text();

// A bitrate of MPEG-1 (version 1), of MPEG-2 (version 0), or of either (-1).
bool bitrate_possible(int kbps, int version);
// The bitrates of a version (-1: both, by output rates), as text.
std::string bitrates_text(int version);

// Checks the bitrates of a stream against the output rate the engine would
// choose for it. 0, or EXIT_USAGE after a message naming the option, the
// output rate and the possible values. name is the input, for the message.
int check_stream_rates(const krel::EncoderConfig* client, const std::string& name);

}  // namespace krel::cli
