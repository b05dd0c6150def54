// ReplayGain: a track's loudness measured with libebur128 (integrated
// loudness, gated, and the sample peak), the gains against the reference of
// -18 LUFS, and the album over several tracks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace krel::audioio {
struct InputSettings;
}

namespace krel::cli {

using audioio::InputSettings;

constexpr double REPLAYGAIN_REFERENCE_LUFS = -18.0;

// The gains a file's tags carry; what is unknown stays off.
struct GainTags {
    bool track = false;
    double track_gain_db = 0;
    double track_peak = 0;  // 1.0 = full scale
    bool album = false;
    double album_gain_db = 0;
    double album_peak = 0;
};

struct LoudnessState;  // libebur128's state

// One track's meter. An empty meter (no state) when the input's layout
// cannot be measured or memory fails; it then answers false.
struct LoudnessMeter {
    std::shared_ptr<LoudnessState> state;
    bool failed = false;
};

// A meter for channels (1 or 2) at rate Hz. A single channel counts as if it
// were on both speakers, as a mono file is played.
LoudnessMeter loudness_meter(int channels, int rate);

// Adds n samples per channel (right is ignored for one channel).
void loudness_add(LoudnessMeter* m, const int16_t* left, const int16_t* right, int n);

// The track's gain and peak. false when nothing could be measured.
bool loudness_track(const LoudnessMeter& m, GainTags* tags);

// The album's gain and peak over every meter given (all the tracks that
// were measured), written into each of tags. false when none measured.
bool loudness_album(const std::vector<const LoudnessMeter*>& meters, double* gain_db, double* peak);

// Reads the file at path (as krelenc reads its inputs) into a new meter.
// false with *why when it cannot be read.
bool loudness_of_file(const std::string& path, const InputSettings& settings, LoudnessMeter* m,
                      std::string* why);

// The first pass of an album: measures every input (jobs at once, in
// threads) and gives each its track and album gains in gains (one per input).
// An input that cannot be measured is left out of the album, with a
// message; the others keep theirs. Standard input ("-") is read once, by the
// encode, so it is left out too. false when no album could be measured.
bool measure_album(const std::vector<std::string>& inputs, const InputSettings& settings, int jobs,
                   std::vector<GainTags>* gains, double* album_gain_db, double* album_peak);

// The TXXX frames (description, value) of the gains known: the track's,
// and the album's when there is one.
std::vector<std::pair<std::string, std::string>> replaygain_texts(const GainTags& gain);

// "-6.54 dB" / "+5.00 dB" and "0.988235", as taggers write them.
std::string gain_text(double gain_db);
std::string peak_text(double peak);

}  // namespace krel::cli
