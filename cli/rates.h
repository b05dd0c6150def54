// The output rates and bitrates the command line takes, checked in its own
// words: a value that cannot be encoded is a usage error that says which
// values are possible, in place of the encoder's own texts (kept for
// component clients).
#pragma once

#include <cstdint>
#include <string>

#include "krelcom/krelcom.h"

namespace krel::cli {

// The Layer III bitrates in kbit/s by index 1..14 (index 0, free format, is
// not used): row 1 of MPEG-1, row 0 of MPEG-2.
extern const int32_t BITRATES_KBPS[2][15];

// One of the six output rates.
bool output_rate_possible(int hz);
// "16000, 22050, 24000, 32000, 44100 or 48000 Hz"
std::string output_rates_text();

// A bitrate of MPEG-1 (version 1), of MPEG-2 (version 0), or of either (-1).
bool bitrate_possible(int kbps, int version);
// The bitrates of a version (-1: both, by output rates), as text.
std::string bitrates_text(int version);

// After the encoder refused a stream: checks the bitrates asked for (the
// VBR bounds as given, 0 = automatic) against the output rate it chose, as
// its description d of the refusal says. 0, or EXIT_USAGE after a message
// naming the option, the output rate and the possible values. name is the
// input, for the message.
int check_stream_rates(const KrelStreamDescription& d, int vbr_min_kbps, int vbr_max_kbps,
                       const std::string& name);

}  // namespace krel::cli
