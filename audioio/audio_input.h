// The input readers: WAV (integer PCM 8 to 32 bits, IEEE float 32 and 64
// bits, plain or extensible), AIFF and AIFC (NONE, twos, sowt, fl32, fl64),
// FLAC (through libFLAC) and headerless raw PCM, all delivered as the
// engine's signed 16-bit samples, one array per channel.
//
// Conversion to 16 bits rounds to nearest (halves upward); float samples
// beyond full scale are clipped and counted. Used by krelenc, the Python
// module and the sample client, so all read a file by the same rules. This
// library holds nothing of the engine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace krel::audioio {

// How headerless input is laid out.
struct RawFormat {
    int bits = 16;  // 8, 16, 24 or 32 (integer); 32 or 64 (float)
    bool is_float = false;
    bool big_endian = false;
    bool is_signed = true;
    int rate = 44100;
    int channels = 2;
};

struct InputSettings {
    bool raw = false;
    RawFormat raw_format;
    bool ignore_length = false;          // read the samples to the end whatever the header says
    bool decode_through_errors = false;  // FLAC: damaged frames are warned about, not refused
};

enum class InputKind { WAV, AIFF, FLAC, RAW };

// Text tags a container carried (FLAC's Vorbis comments); empty when absent.
struct InputTags {
    std::string title, artist, album, date, track, genre, comment;
};

struct FlacReader;  // libFLAC's decoder and its frame buffer

struct AudioInput {
    std::FILE* file = nullptr;  // not owned
    std::string name;           // for messages
    bool seekable = false;      // a regular file
    InputKind kind = InputKind::RAW;
    int channels = 0;
    int rate = 0;

    // Sample layout of WAV, AIFF and raw data.
    int bytes_per_sample = 0;
    bool is_float = false;
    bool big_endian = false;
    bool is_signed = true;

    bool until_eof = false;   // no usable data size: read to the end of the file
    uint64_t data_left = 0;   // bytes of sample data still to read (unless until_eof)
    uint64_t data_total = 0;  // bytes the header promised

    static constexpr uint64_t UNKNOWN = UINT64_MAX;
    uint64_t total_samples = UNKNOWN;  // per channel, when the input tells
    uint64_t samples_read = 0;         // per channel
    uint64_t clipped = 0;              // float samples beyond full scale
    bool ended_early = false;          // the promised data was not all there (or some was lost)

    InputTags tags;
    std::vector<std::string> warnings;  // for the caller to print, then clear

    // Bytes read while recognising the input that belong to the samples (raw).
    std::vector<unsigned char> pending;
    size_t pending_at = 0;
    std::vector<unsigned char> block;  // scratch for one read
    std::shared_ptr<FlacReader> flac;
};

// Reads the header of file up to the first sample. name is used in messages
// only. false with *error set when the input is not usable.
bool input_open(AudioInput* in, std::FILE* file, const std::string& name,
                const InputSettings& settings, std::string* error);

// Reads up to max_frames sample frames into left and right (right = left for
// one channel). The frames read, 0 at the end, -1 with *error on failure.
int input_read(AudioInput* in, int16_t* left, int16_t* right, int max_frames, std::string* error);

// Frees what the reader holds (not the file).
void input_close(AudioInput* in);

// True when the first bytes are those of an audio container this reader
// knows (RIFF, FORM or fLaC): such a file is never overwritten.
bool is_audio_head(const unsigned char* head, size_t n);

}  // namespace krel::audioio
