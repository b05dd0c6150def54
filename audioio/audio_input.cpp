/*
 * Recognises an audio input by its first bytes, reads its header into an AudioInput, and then
 * delivers its samples as 16-bit left and right arrays. input_open picks a parser, and input_read
 * takes the matching block reader. The WAV, AIFF and raw paths fix a sample layout and a byte
 * count that read_pcm_block uses up. The FLAC path lets libFLAC's callbacks fill a FlacReader,
 * which read_flac_block drains. A successful input_open must come before input_read, which is
 * called until it returns 0 or -1. Problems that do not stop the reading go into the warnings
 * list.
 */
#include "audioio/audio_input.h"

#include <FLAC/stream_decoder.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audioio/portableio.h"
#include "audioio/text.h"

namespace krel::audioio {

namespace {

constexpr size_t HEAD_BYTES = 12;  // "RIFF" size "WAVE", "FORM" size "AIFF", "fLaC" ...
// Bounds the buffer that open_wav allocates from a size stated in the file.
constexpr uint32_t FORMAT_CHUNK_MAX = 65536;

// The value is built byte by byte, so neither the host's byte order nor the alignment of p
// matters. Each byte is widened first, because a plain byte shifted left by 24 could overflow a
// signed int.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Returns false so that a caller can report and leave in one statement, as in return fail(error,
// "..."). error must not be null.
bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// errno describes the failure only when the stream's error flag is set. Without that flag the
// short read means the data ran out. Call it directly after the failed read, before anything else
// can change errno.
bool read_error(AudioInput* in, std::string* error) {
    return fail(error, std::ferror(in->file) ? std::strerror(errno) : "unexpected end of file");
}

// A short read has still used up the bytes it got, so callers give up on false and do not retry.
bool read_exact(AudioInput* in, unsigned char* buf, size_t n) {
    return std::fread(buf, 1, n, in->file) == n;
}

// Skips a chunk body; a pipe cannot seek, so it is read and dropped there.
bool skip_bytes(AudioInput* in, uint64_t n) {
    // long may have only 32 bits, so larger skips are read through even in a regular file. fseek
    // can also move past the end of a file without failing, in which case the missing data shows
    // only at the next read.
    if (in->seekable && n <= static_cast<uint64_t>(INT32_MAX)) {
        return std::fseek(in->file, static_cast<long>(n), SEEK_CUR) == 0;
    }
    unsigned char scratch[4096];
    while (n > 0) {
        const size_t step = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
        if (!read_exact(in, scratch, step)) return false;
        n -= step;
    }
    return true;
}

// Bytes of the file after the current position, or UNKNOWN.
uint64_t bytes_remaining(AudioInput* in) {
    // Only a regular file has a size to compare with. Callers take UNKNOWN to mean that the
    // header's size cannot be checked yet.
    if (!in->seekable) return AudioInput::UNKNOWN;
    struct stat st;
    const long here = std::ftell(in->file);
    // A position already past the end would make the subtraction negative, and the cast would turn
    // that into a huge count.
    if (here < 0 || fstat(fileno(in->file), &st) != 0 || st.st_size < here) {
        return AudioInput::UNKNOWN;
    }
    return static_cast<uint64_t>(st.st_size - here);
}

// Everything after the header handles one or two channels only, so each open path calls this
// before it accepts a layout.
bool channel_count_ok(unsigned channels, std::string* error) {
    if (channels == 0) return fail(error, "no channels");
    if (channels > 2) {
        return fail(error,
                    std::to_string(channels) + " channels: only 1 or 2 channels are supported");
    }
    return true;
}

// Sets how much sample data follows, given the size the header states.
void set_data_size(AudioInput* in, uint64_t size, bool size_unknown, bool ignore_length) {
    // The channel count and bytes per sample must be set by now, because this product is the
    // divisor below. The file must also stand at the first sample, because the remaining bytes are
    // measured from there.
    const uint64_t frame_bytes =
        static_cast<uint64_t>(in->bytes_per_sample) * static_cast<uint64_t>(in->channels);
    const uint64_t remaining = bytes_remaining(in);
    in->data_left = in->data_total = size;
    // Tested first, so a caller that asked to ignore the length gets no warning about a bad one.
    if (ignore_length) {
        in->until_eof = true;
    } else if (size_unknown) {
        in->until_eof = true;
        in->warnings.push_back("the data size is " + std::to_string(size) +
                               ": reading the samples to the end of the file");
    } else if (remaining != AudioInput::UNKNOWN && size > remaining) {
        // For a pipe the remaining size is UNKNOWN and this case cannot arise. read_pcm_block
        // finds a shortfall there when the data stops.
        in->until_eof = true;
        in->ended_early = true;
        in->warnings.push_back("the data size (" + std::to_string(size) +
                               " bytes) is larger than the file: reading to its end");
    }
    if (!in->until_eof) {
        // The division drops an incomplete last frame: 1003 bytes of 16-bit stereo make 250
        // frames, with 3 bytes over.
        in->total_samples = size / frame_bytes;
    } else if (remaining != AudioInput::UNKNOWN) {
        // Counts what is really there. A header that states 1000000 bytes with 400000 left in the
        // file gives 100000 frames of 16-bit stereo. On a pipe the total stays UNKNOWN.
        in->total_samples = remaining / frame_bytes;
    }
}

// ---- WAV ---------------------------------------------------------------------

// The extensible format's subtype GUIDs share these last 14 bytes; the first
// two are the plain format tag (1 PCM, 3 IEEE float).
const unsigned char SUBTYPE_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Checks the format chunk and copies the sample layout into in. fmt must hold at least size bytes,
// and the size checks come before the reads that depend on them.
bool parse_wav_format(AudioInput* in, const unsigned char* fmt, uint32_t size, std::string* error) {
    if (size < 16) return fail(error, "format chunk too short");
    unsigned tag = le16(fmt);
    if (tag == 0xFFFE) {
        // The subtype GUID takes bytes 24 to 39: two for the tag and fourteen for the shared tail,
        // hence the minimum of 40.
        if (size < 40) return fail(error, "extensible format chunk too short");
        if (std::memcmp(fmt + 26, SUBTYPE_TAIL, 14) != 0) {
            return fail(error, "extensible format with an unknown subtype");
        }
        // From here on the extensible form is treated like the plain one, with the tag taken from
        // the GUID.
        tag = le16(fmt + 24);
    }
    const unsigned channels = le16(fmt + 2);
    const uint32_t rate = le32(fmt + 4);
    const unsigned block_align = le16(fmt + 12);
    const unsigned bits = le16(fmt + 14);
    // Eight bytes suffice: a 16-bit tag prints as six characters, such as 0x0055, plus the
    // terminator.
    char code[8];
    std::snprintf(code, sizeof code, "0x%04X", tag);
    if (tag == 1) {
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
            return fail(error, std::to_string(bits) +
                                   "-bit PCM: only 8, 16, 24 and 32-bit samples are supported");
        }
        in->is_float = false;
        in->is_signed = bits != 8;  // 8-bit WAV samples are unsigned
    } else if (tag == 3) {
        if (bits != 32 && bits != 64) {
            return fail(error, std::to_string(bits) +
                                   "-bit float: only 32 and 64-bit float samples are supported");
        }
        in->is_float = true;
    } else {
        return fail(error, std::string("not PCM (compressed WAV, format ") + code + ")");
    }
    if (!channel_count_ok(channels, error)) return false;
    // read_pcm_block steps through the data by bytes per sample times channels, so a frame of
    // another size would put it out of step. For 24-bit stereo the only accepted value is 24 / 8 *
    // 2 = 6.
    if (block_align != bits / 8 * channels) return fail(error, "bad block alignment");
    // The upper bound keeps the conversion to int below in range.
    if (rate == 0 || rate > static_cast<uint32_t>(INT32_MAX)) {
        return fail(error, "bad sample rate");
    }
    in->channels = static_cast<int>(channels);
    in->rate = static_cast<int>(rate);
    in->bytes_per_sample = static_cast<int>(bits / 8);
    in->big_endian = false;
    return true;
}

// Walks the chunks until the data chunk and returns with the file at its first sample. Unknown
// chunks before it are skipped, and chunks after it are not parsed.
bool open_wav(AudioInput* in, const InputSettings& settings, std::string* error) {
    bool have_format = false;
    for (;;) {
        unsigned char chunk[8];
        if (!read_exact(in, chunk, 8)) {
            return std::ferror(in->file) ? read_error(in, error) : fail(error, "no data chunk");
        }
        const uint32_t size = le32(chunk + 4);
        // The sum is made in 64 bits, because a size of 0xFFFFFFFF plus its pad byte would wrap to
        // 0 in 32.
        const uint64_t padded = static_cast<uint64_t>(size) + (size & 1);  // odd chunks are padded
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (have_format) return fail(error, "two format chunks");
            if (size > FORMAT_CHUNK_MAX) return fail(error, "format chunk too long");
            // The pad byte is read along with the body, so the next chunk header starts in the
            // right place. The parser is still given the unpadded size.
            std::vector<unsigned char> fmt(static_cast<size_t>(padded));
            if (!read_exact(in, fmt.data(), fmt.size())) return read_error(in, error);
            if (!parse_wav_format(in, fmt.data(), size, error)) return false;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The order matters because set_data_size divides by the frame size, which only the
            // format chunk supplies.
            if (!have_format) return fail(error, "data chunk before the format chunk");
            // A writer that streams cannot know the size and leaves 0 or 0xFFFFFFFF.
            set_data_size(in, size, size == 0 || size == 0xFFFFFFFFu, settings.ignore_length);
            return true;
        } else if (!skip_bytes(in, padded)) {
            return std::ferror(in->file) ? read_error(in, error) : fail(error, "no data chunk");
        }
    }
}

// ---- AIFF and AIFC ---------------------------------------------------------------

bool parse_aiff_common(AudioInput* in, bool aifc, uint32_t size, uint32_t* frames,
                       std::string* error) {
    // The fixed fields take 2 + 4 + 2 + 10 = 18 bytes, and AIFC adds a 4-byte compression code.
    // This check also keeps padded - used below from going under zero.
    if (size < (aifc ? 22u : 18u)) return fail(error, "COMM chunk too short");
    // The channels, frame count, sample size and rate must be read in this order, straight from
    // the file. Their values are not trusted until the stream flags have been checked after the
    // last one.
    const int channels = read_int16_be(in->file);
    *frames = static_cast<uint32_t>(read_int32_be(in->file));
    const int bits = read_int16_be(in->file);
    const double rate = read_float80_be(in->file);
    uint64_t used = 18;
    // Plain AIFF has no compression field, so it keeps this default and takes the integer branch
    // below.
    char compression[5] = "NONE";
    if (aifc) {
        if (read_bytes(in->file, reinterpret_cast<unsigned char*>(compression), 4) != 4) {
            return read_error(in, error);
        }
        used += 4;
    }
    if (std::feof(in->file) || std::ferror(in->file)) return read_error(in, error);
    // The rest (AIFC's compression name) is not needed.
    const uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
    // Leaves the file at the next chunk. An AIFC chunk of 23 bytes is padded to 24, and with 22
    // used there are 2 left to skip.
    if (!skip_bytes(in, padded - used)) return read_error(in, error);

    // The field is signed. A negative count is caught before the cast, which would turn it into a
    // huge number in the message. In the other case channel_count_ok has already set the error.
    if (channels < 0 || !channel_count_ok(static_cast<unsigned>(channels), error)) {
        return channels < 0 ? fail(error, "bad channel count") : false;
    }
    // Written as a negated range so that a NaN, which fails both comparisons, is refused as well.
    if (!(rate >= 1.0 && rate <= static_cast<double>(INT32_MAX))) {
        return fail(error, "bad sample rate");
    }
    const std::string c(compression, 4);
    in->channels = channels;
    in->rate = static_cast<int>(std::lround(rate));
    in->is_signed = true;
    if (c == "NONE" || c == "twos" || c == "sowt") {
        if (bits < 1 || bits > 32) {
            return fail(error, std::to_string(bits) + "-bit samples are not supported");
        }
        // Narrower samples are left-justified in whole bytes.
        in->bytes_per_sample = (bits + 7) / 8;
        in->is_float = false;
        // sowt is the one layout here with the low byte first.
        in->big_endian = c != "sowt";
    } else if (c == "fl32" || c == "FL32" || c == "fl64" || c == "FL64") {
        // The sample size comes from the compression code, so the bits field of the chunk is not
        // consulted for float data.
        in->bytes_per_sample = (c == "fl32" || c == "FL32") ? 4 : 8;
        in->is_float = true;
        in->big_endian = true;
    } else {
        return fail(error, "AIFC compression '" + printable(c) + "' is not supported");
    }
    return true;
}

// COMM and SSND may come in either order. With COMM first, the loop stops at the sound data. With
// SSND first, its position is kept, and the file is sought back to it once COMM has been read.
bool open_aiff(AudioInput* in, bool aifc, const InputSettings& settings, std::string* error) {
    bool have_common = false;
    uint32_t frames = 0;
    long sound_at = -1;  // a sound chunk met before COMM (files only)
    uint64_t sound_size = 0;
    for (;;) {
        unsigned char chunk[8];
        if (!read_exact(in, chunk, 8)) {
            if (std::ferror(in->file)) return read_error(in, error);
            if (!have_common) return fail(error, "no COMM chunk");
            if (sound_at < 0) return fail(error, "no SSND chunk");
            // The sound chunk came first: go back to it.
            if (std::fseek(in->file, sound_at, SEEK_SET) != 0) return read_error(in, error);
            break;
        }
        const uint32_t size = be32(chunk + 4);
        const uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
        if (std::memcmp(chunk, "COMM", 4) == 0) {
            if (have_common) return fail(error, "two COMM chunks");
            if (!parse_aiff_common(in, aifc, size, &frames, error)) return false;
            have_common = true;
            // The sound chunk has already gone by, and nothing after COMM is needed.
            if (sound_at >= 0) {
                if (std::fseek(in->file, sound_at, SEEK_SET) != 0) return read_error(in, error);
                break;
            }
        } else if (std::memcmp(chunk, "SSND", 4) == 0) {
            // The body starts with two 4-byte fields, offset and block size. The check also keeps
            // size - 8 from wrapping below.
            if (size < 8) return fail(error, "SSND chunk too short");
            const uint32_t offset = static_cast<uint32_t>(read_int32_be(in->file));
            (void)read_int32_be(in->file);  // block size: alignment only
            if (std::feof(in->file) || std::ferror(in->file)) return read_error(in, error);
            if (offset > size - 8) return fail(error, "bad SSND offset");
            if (!skip_bytes(in, offset)) return read_error(in, error);
            // A chunk of 1008 bytes with offset 0 holds 1000 bytes of sound. The pad byte of an
            // odd chunk is not counted.
            sound_size = size - 8 - offset;
            if (have_common) break;
            if (!in->seekable) {
                return fail(error,
                            "the sound data comes before the COMM chunk (cannot seek a pipe)");
            }
            // This is the position of the first sample, past the two fields and the offset, so
            // seeking here later needs no further skip.
            sound_at = std::ftell(in->file);
            // 8 + offset bytes of the body are already used. The rest is skipped to reach the
            // chunks in which COMM may follow.
            if (sound_at < 0 || !skip_bytes(in, padded - 8 - offset)) return read_error(in, error);
        } else if (!skip_bytes(in, padded)) {
            return std::ferror(in->file) ? read_error(in, error) : fail(error, "no SSND chunk");
        }
    }
    const uint64_t frame_bytes =
        static_cast<uint64_t>(in->bytes_per_sample) * static_cast<uint64_t>(in->channels);
    // The frame count decides how much is read when the chunk holds more: 1000 frames of 16-bit
    // stereo read 4000 bytes, even from a chunk of 4096.
    uint64_t size = static_cast<uint64_t>(frames) * frame_bytes;
    if (frames == 0 && sound_size > 0) {
        // As a WAV data size of 0: a writer that streams may leave it so.
        in->warnings.push_back("COMM states 0 sample frames: reading the " +
                               std::to_string(sound_size / frame_bytes) + " of the SSND chunk");
        size = sound_size;
    } else if (size > sound_size) {
        in->warnings.push_back("COMM promises " + std::to_string(frames) +
                               " sample frames, the SSND chunk holds " +
                               std::to_string(sound_size / frame_bytes));
        size = sound_size;
    }
    // size is now no larger than the SSND chunk claims. Whether the file really holds that much is
    // checked in here.
    set_data_size(in, size, false, settings.ignore_length);
    return true;
}

// ---- Sample conversion -------------------------------------------------------------

int16_t clamp16(int64_t v) {
    // The argument is 64 bits wide so that a value rounded just past the 16-bit range arrives
    // intact and is limited, not wrapped.
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// An integer of bits bits to 16 bits, rounded to nearest, halves upward.
int16_t integer_to_16(int64_t v, int bits) {
    // Narrow samples are scaled up to full range: 8-bit -128 becomes -128 * 256 = -32768.
    // Multiplying avoids shifting a negative number left.
    if (bits <= 16) return clamp16(v * (int64_t{1} << (16 - bits)));
    const int shift = bits - 16;
    // Adding half a step before the shift rounds to nearest. From 24 bits, 384 gives (384 + 128)
    // >> 8 = 2 and -384 gives -1. The largest value, 8388607, rounds to 32768, which is why the
    // clamp is needed here too.
    return clamp16((v + (int64_t{1} << (shift - 1))) >> shift);
}

int16_t float_to_16(double x, uint64_t* clipped) {
    // NaN becomes silence and counts as clipped. It has to be caught first, because converting it
    // to an integer is undefined.
    if (std::isnan(x)) {
        ++*clipped;
        return 0;
    }
    // Exactly 1.0 is not counted, although it scales to 32768 and is stored as 32767.
    if (x > 1.0 || x < -1.0) ++*clipped;
    const double y = std::floor(x * 32768.0 + 0.5);
    // The limit of 40000 lies outside the 16-bit range, so it does not alter the result. It is
    // there because casting an infinite or very large double to int64_t is undefined.
    return clamp16(y > 40000.0 ? 40000 : y < -40000.0 ? -40000 : static_cast<int64_t>(y));
}

// Converts one sample of any layout. p must point to bytes_per_sample readable bytes, and at most
// 8 fit in image.
int16_t convert_sample(AudioInput* in, const unsigned char* p) {
    const int n = in->bytes_per_sample;
    unsigned char image[8];
    // With the bytes in one fixed order, the float and integer decoding below need no further byte
    // order cases.
    for (int i = 0; i < n; ++i) image[i] = in->big_endian ? p[i] : p[n - 1 - i];  // big-endian
    if (in->is_float) {
        const double x = n == 4 ? float32_from_bytes(image) : float64_from_bytes(image);
        return float_to_16(x, &in->clipped);
    }
    uint64_t u = 0;
    for (int i = 0; i < n; ++i) u = (u << 8) | image[i];
    const int bits = 8 * n;
    const uint64_t half = uint64_t{1} << (bits - 1);
    int64_t v;
    if (in->is_signed) {
        // Two's complement by hand: the 24-bit pattern 0xFFFFFF is 16777215, and less 16777216
        // that is -1.
        v = (u & half) ? static_cast<int64_t>(u) - static_cast<int64_t>(half << 1)
                       : static_cast<int64_t>(u);
    } else {
        // Unsigned samples have their zero at mid-scale, so for 8 bits the byte 0x80 becomes 0 and
        // 0x00 becomes -128.
        v = static_cast<int64_t>(u) - static_cast<int64_t>(half);
    }
    return integer_to_16(v, bits);
}

// Up to n bytes: first those kept from recognising the input, then the file.
size_t read_data(AudioInput* in, unsigned char* dest, size_t n) {
    size_t got = 0;
    // pending holds the FLAC marker that input_open has already read. Serving it from memory means
    // the file need not be rewound, which a pipe could not do.
    while (got < n && in->pending_at < in->pending.size()) {
        dest[got++] = in->pending[in->pending_at++];
    }
    if (got < n) got += std::fread(dest + got, 1, n - got, in->file);
    return got;
}

// Returns the whole frames converted, 0 when the data is used up, or -1 on a read error. left and
// right must each have room for max_frames samples.
int read_pcm_block(AudioInput* in, int16_t* left, int16_t* right, int max_frames,
                   std::string* error) {
    const size_t frame_bytes =
        static_cast<size_t>(in->bytes_per_sample) * static_cast<size_t>(in->channels);
    size_t want = static_cast<size_t>(max_frames) * frame_bytes;
    // Keeps the read inside the sample data, so chunks that follow it are not taken for sound.
    if (!in->until_eof && want > in->data_left) want = static_cast<size_t>(in->data_left);
    if (want == 0) return 0;
    in->block.resize(want);
    const size_t got = read_data(in, in->block.data(), want);
    if (got < want && std::ferror(in->file)) {
        *error = std::strerror(errno);
        return -1;
    }
    if (!in->until_eof) {
        // Worked out before data_left changes. With 1000 bytes promised, 200 left and 50 received,
        // it gives 850 bytes delivered.
        const uint64_t delivered = in->data_total - in->data_left + got;
        in->data_left -= got;
        if (got < want) {
            in->ended_early = true;
            // Makes the next call return 0 at once, so the warning is given a single time.
            in->data_left = 0;
            in->warnings.push_back("the data ends early (" + std::to_string(delivered) + " of " +
                                   std::to_string(in->data_total) + " bytes)");
        }
    }
    const size_t frames = got / frame_bytes;
    const size_t step = static_cast<size_t>(in->bytes_per_sample);
    if (!in->is_float && in->is_signed && step == 2) {
        // Signed 16-bit is the engine's own format: nothing to round, only
        // the byte order to take.
        const size_t hi = in->big_endian ? 0 : 1;
        // For one channel, second is 0 and the right sample is read from the same bytes as the
        // left.
        const size_t second = in->channels == 2 ? 2 : 0;
        for (size_t i = 0; i < frames; ++i) {
            const unsigned char* p = in->block.data() + i * frame_bytes;
            left[i] = static_cast<int16_t>(static_cast<uint16_t>(p[hi] << 8 | p[1 - hi]));
            right[i] = static_cast<int16_t>(
                static_cast<uint16_t>(p[second + hi] << 8 | p[second + 1 - hi]));
        }
    } else {
        for (size_t i = 0; i < frames; ++i) {
            const unsigned char* p = in->block.data() + i * frame_bytes;
            left[i] = convert_sample(in, p);
            // Mono copies the converted value. Converting it a second time would count a clipped
            // float sample twice.
            right[i] = in->channels == 2 ? convert_sample(in, p + step) : left[i];
        }
    }
    in->samples_read += frames;
    // fread stops short only at the end, so a partial sample frame is the
    // input's last bytes.
    if (got % frame_bytes != 0) {
        in->warnings.push_back(std::to_string(got % frame_bytes) +
                               " trailing byte(s) of an incomplete sample ignored");
    }
    return static_cast<int>(frames);
}

}  // namespace

// ---- FLAC --------------------------------------------------------------------------

struct FlacReader {
    // Deleted by the destructor, so a failure anywhere in open_flac needs no cleanup of its own.
    FLAC__StreamDecoder* decoder = nullptr;
    // A plain back pointer that the callbacks write through. The AudioInput must stay at the same
    // address for as long as this reader is in use.
    AudioInput* in = nullptr;
    unsigned bits = 0;
    std::vector<int32_t> samples;  // interleaved, one decoded frame
    size_t at = 0;                 // next sample in samples
    // A callback can only tell libFLAC to abort. It leaves the reason in why, and the function
    // that drove the decoder reports it.
    bool failed = false;
    std::string why;
    bool through_errors = false;  // damaged frames are warned about, not refused
    uint64_t bytes_read = 0;      // of the stream, for the decoder's position
    uint64_t decoded = 0;         // samples per channel delivered by the decoder
    // The data ran out: the decoder asked for more and there was none. An
    // error after that is the stream's cut end (a frame that stops short);
    // an error while data remained is damage, wherever it lies, whether or
    // not a good frame follows it.
    bool at_end = false;
    // Set by flac_error and settled later, because what the error means depends on what follows: a
    // good frame, more input or the end.
    bool error_pending = false;  // an error not yet answered
    bool error_at_end = false;   // ... that came once the data had run out
    bool damage_seen = false;    // damage went by (through errors): samples are missing
    std::string error_what;
    uint64_t error_sample = 0, error_byte = 0;
    bool cut_reported = false;
    ~FlacReader() {
        if (decoder != nullptr) FLAC__stream_decoder_delete(decoder);
    }
};

namespace {

// Feeds the decoder through read_data, so the marker bytes kept in pending reach it first and are
// counted in bytes_read.
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        size_t* bytes, void* data) {
    FlacReader* r = static_cast<FlacReader*>(data);
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = read_data(r->in, buffer, *bytes);
    r->bytes_read += *bytes;
    if (*bytes > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    if (std::ferror(r->in->file)) {
        r->failed = true;
        r->why = std::strerror(errno);
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    // Set only when a read yields nothing at all. A short read still counts as data, and the
    // decoder asks again.
    r->at_end = true;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// The pending error is damage: refused, or (through errors) warned about and
// counted as a loss. false when it is refused (r->why says why).
bool take_damage(FlacReader* r, const char* after) {
    const std::string where = "damaged FLAC data at sample " + std::to_string(r->error_sample) +
                              " (byte " + std::to_string(r->error_byte) + "): " + r->error_what;
    // Cleared on both outcomes, so that flac_error can record the next run of errors.
    r->error_pending = false;
    if (!r->through_errors) {
        r->failed = true;
        r->why = where + " (--decode-through-errors encodes what can be decoded)";
        return false;
    }
    r->in->ended_early = true;  // the output lacks what was lost
    r->damage_seen = true;
    r->in->warnings.push_back(where + after);
    return true;
}

// Called by libFLAC for each decoded frame, from within the process call in read_flac_block. It
// stores the whole frame, and read_flac_block hands it out in pieces.
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* data) {
    FlacReader* r = static_cast<FlacReader*>(data);
    const unsigned channels = frame->header.channels;
    // The frame must match the stream information, because read_flac_block steps by the stream's
    // channel count and scales by its bit depth. Zero channels means no stream information has
    // arrived.
    if (r->in->channels == 0 || channels != static_cast<unsigned>(r->in->channels) ||
        frame->header.bits_per_sample != r->bits) {
        r->failed = true;
        r->why = "a frame's channels or sample size differ from the stream's";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // More frames after an error: the data is damaged in the middle.
    if (r->error_pending && !take_damage(r, "; decoding goes on after it")) {
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const unsigned n = frame->header.blocksize;
    r->decoded += n;
    // One entry per channel and sample: a stereo frame of 4096 samples fills 8192, with left at
    // even and right at odd places.
    r->samples.resize(static_cast<size_t>(n) * channels);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned c = 0; c < channels; ++c) r->samples[i * channels + c] = buffer[c][i];
    }
    r->at = 0;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// TITLE=..., case-insensitive names. A value that is not UTF-8 (or holds a
// NUL, which would split it into several values of a tag) keeps its text
// with U+FFFD for each bad sequence, and a warning says so.
void take_comment(AudioInput* in, const FLAC__StreamMetadata_VorbisComment_Entry& e) {
    InputTags* tags = &in->tags;
    const std::string entry(reinterpret_cast<const char*>(e.entry), e.length);
    // The first equals sign ends the name, so a value may itself contain one. An entry without any
    // is ignored.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return;
    std::string key = entry.substr(0, eq);
    for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    size_t replaced = 0;
    const std::string value = utf8_repaired(entry.substr(eq + 1), &replaced);
    std::string* field = key == "TITLE"         ? &tags->title
                         : key == "ARTIST"      ? &tags->artist
                         : key == "ALBUM"       ? &tags->album
                         : key == "DATE"        ? &tags->date
                         : key == "TRACKNUMBER" ? &tags->track
                         : key == "GENRE"       ? &tags->genre
                         : key == "COMMENT"     ? &tags->comment
                                                : nullptr;
    // The first non-empty value of a repeated name is kept. Returning here also means that no
    // warning is given about text that is not used.
    if (field == nullptr || !field->empty()) return;
    *field = value;
    if (replaced > 0) {
        in->warnings.push_back("the FLAC comment " + printable(key) + " is not valid UTF-8 text: " +
                               std::to_string(replaced) + " bad sequence(s) kept as U+FFFD");
    }
}

// Runs while open_flac processes the metadata. Setting the channel count is also the sign that
// stream information was found.
void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
    FlacReader* r = static_cast<FlacReader*>(data);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& s = m->data.stream_info;
        r->in->channels = static_cast<int>(s.channels);
        r->in->rate = static_cast<int>(s.sample_rate);
        r->bits = s.bits_per_sample;
        // Zero means that the encoder did not know the length, so the total stays UNKNOWN and is
        // not taken for an empty stream.
        if (s.total_samples != 0) r->in->total_samples = s.total_samples;
    } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const FLAC__StreamMetadata_VorbisComment& vc = m->data.vorbis_comment;
        for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) take_comment(r->in, vc.comments[i]);
    }
}

// libFLAC needs this callback to work out its decode position for error messages. It subtracts the
// bytes it still holds in its buffer from the offset given here.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                        void* data) {
    *offset = static_cast<const FlacReader*>(data)->bytes_read;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

void flac_error(const FLAC__StreamDecoder* decoder, FLAC__StreamDecoderErrorStatus status,
                void* data) {
    FlacReader* r = static_cast<FlacReader*>(data);
    if (r->failed || r->error_pending) return;  // the first error of a run is the one to name
    const char* what = "unparseable stream";
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
            what = "lost sync";
            break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
            what = "bad frame header";
            break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
            what = "frame CRC mismatch";
            break;
        default:
            break;
    }
    r->error_pending = true;
    // Copied now, because at_end may become true later and the error would then look like a cut
    // end.
    r->error_at_end = r->at_end;
    r->error_what = what;
    // The count of samples delivered so far is also the number of the first sample that could be
    // missing.
    r->error_sample = r->decoded;
    FLAC__uint64 position = 0;
    // If the decoder cannot give a position, the count of bytes handed to it is the nearest
    // figure. It may lie beyond the damage, because the decoder reads ahead.
    r->error_byte =
        FLAC__stream_decoder_get_decode_position(decoder, &position) ? position : r->bytes_read;
}

// Reads the metadata only; the audio frames wait for read_flac_block.
bool open_flac(AudioInput* in, bool through_errors, std::string* error) {
    auto r = std::make_shared<FlacReader>();
    r->in = in;
    r->through_errors = through_errors;
    r->decoder = FLAC__stream_decoder_new();
    if (r->decoder == nullptr) return fail(error, "out of memory");
    FLAC__stream_decoder_set_md5_checking(r->decoder, false);
    // libFLAC reports stream information by default, but comments only on request. Without this
    // line the tags would stay empty.
    FLAC__stream_decoder_set_metadata_respond(r->decoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    // The null callbacks are seek, length and eof. The stream is only read forward, so a pipe
    // works as well as a file.
    if (FLAC__stream_decoder_init_stream(r->decoder, flac_read, nullptr, flac_tell, nullptr,
                                         nullptr, flac_write, flac_metadata, flac_error,
                                         r.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return fail(error, "cannot start the FLAC decoder");
    }
    in->flac = r;
    // Serves as a marker: if it is still 0 after the metadata, no stream information was seen.
    in->channels = 0;
    const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(r->decoder);
    // The most specific cause is reported first: a failed read, then a decoder error, then missing
    // stream information.
    if (r->failed) return fail(error, r->why);
    // An error in the metadata is refused even when decoding through errors is on, because that
    // setting covers audio frames only.
    if (r->error_pending) return fail(error, "damaged FLAC data (" + r->error_what + ")");
    if (!ok || in->channels == 0) return fail(error, "damaged FLAC stream (no stream information)");
    if (!channel_count_ok(static_cast<unsigned>(in->channels), error)) return false;
    if (r->bits < 4 || r->bits > 32) return fail(error, "bad FLAC sample size");
    if (in->rate <= 0) return fail(error, "bad sample rate");
    // Rounded up, so 20 bits count as 3 bytes. The FLAC conversion itself uses the exact depth in
    // r->bits.
    in->bytes_per_sample = static_cast<int>((r->bits + 7) / 8);
    return true;
}

// Copies from the current decoded frame and decodes the next one when it is used up. Frame and
// call sizes are independent: with 4096-sample frames and calls for 1152, the fourth call takes
// the last 640 samples and 512 of the next frame.
int read_flac_block(AudioInput* in, int16_t* left, int16_t* right, int max_frames,
                    std::string* error) {
    FlacReader* r = in->flac.get();
    const size_t channels = static_cast<size_t>(in->channels);
    int frames = 0;
    while (frames < max_frames) {
        if (r->at >= r->samples.size()) {
            if (FLAC__stream_decoder_get_state(r->decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) {
                break;
            }
            // Emptied first, so that an empty vector after the next step shows that no audio was
            // delivered.
            r->samples.clear();
            r->at = 0;
            const bool ok = FLAC__stream_decoder_process_single(r->decoder);
            if (r->failed || !ok) {
                *error = r->failed ? r->why : "damaged FLAC stream";
                return -1;
            }
            if (r->samples.empty()) {
                if (FLAC__stream_decoder_get_state(r->decoder) ==
                    FLAC__STREAM_DECODER_END_OF_STREAM) {
                    break;
                }
                // One step may end without audio, for example after a decoder error. Trying again
                // lets a later good frame settle that error in flac_write.
                continue;
            }
        }
        const int bits = static_cast<int>(r->bits);
        left[frames] = integer_to_16(r->samples[r->at], bits);
        right[frames] = channels == 2 ? integer_to_16(r->samples[r->at + 1], bits) : left[frames];
        r->at += channels;
        ++frames;
    }
    in->samples_read += static_cast<uint64_t>(frames);
    // What follows runs only in a call that yields no frames. A caller that stops before getting 0
    // would miss the warnings, and an error, about the end of the stream.
    if (frames > 0) return frames;
    // The end. An error while data remained, with no good frame after it
    // (the last frames, or every one, damaged), is damage all the same.
    if (r->error_pending && !r->error_at_end) {
        if (!take_damage(r, "; nothing after it decodes")) {
            *error = r->why;
            return -1;
        }
    }
    // A stream cut short (in a frame, which gave the pending error, or
    // between frames) keeps every sample decoded before the cut. Samples
    // that damage already took are no cut.
    const bool short_of_total = in->total_samples != AudioInput::UNKNOWN &&
                                in->samples_read < in->total_samples && !r->damage_seen;
    // An error still pending here came after the data had run out, so it marks a cut. cut_reported
    // keeps further calls at the end from repeating the warning.
    if ((short_of_total || r->error_pending) && !r->cut_reported) {
        r->cut_reported = true;
        in->ended_early = true;
        const std::string of = in->total_samples != AudioInput::UNKNOWN
                                   ? " of " + std::to_string(in->total_samples)
                                   : std::string();
        in->warnings.push_back(
            "the stream ends early (" + std::to_string(in->samples_read) + of + " samples" +
            (r->error_pending ? ", its last frame cut: " + r->error_what : std::string()) + ")");
    }
    return frames;
}

}  // namespace

// ---- Entry points ------------------------------------------------------------------

bool is_audio_head(const unsigned char* head, size_t n) {
    // Looks at the first four bytes only, so it also accepts RIFF and FORM files that input_open
    // refuses. Fewer than four bytes give false.
    return n >= 4 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "FORM", 4) == 0 ||
                      std::memcmp(head, "fLaC", 4) == 0);
}

// Fills in from the raw settings or from the header found in file, and leaves the stream at the
// first sample, or for FLAC at the first audio frame.
bool input_open(AudioInput* in, std::FILE* file, const std::string& name,
                const InputSettings& settings, std::string* error) {
    in->file = file;
    in->name = name;
    struct stat st;
    // Pipes, terminals and devices count as not seekable. skip_bytes then reads through its skips,
    // and sizes cannot be checked against the file.
    in->seekable = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    // Nothing is read for recognition here, so the file's first byte is the first sample, even if
    // it looks like a known header.
    if (settings.raw) {
        const RawFormat& f = settings.raw_format;
        in->kind = InputKind::RAW;
        if (!channel_count_ok(static_cast<unsigned>(f.channels), error)) return false;
        in->channels = f.channels;
        in->rate = f.rate;
        in->bytes_per_sample = f.bits / 8;
        in->is_float = f.is_float;
        in->big_endian = f.big_endian;
        in->is_signed = f.is_signed;
        // Raw data states no size. Ignoring the length selects reading to the end without a
        // warning, and a regular file still gets its total from its size.
        set_data_size(in, 0, false, true);
        return true;
    }
    unsigned char head[HEAD_BYTES];
    // Four bytes are enough to know FLAC, and they are all that has to be handed back to the
    // decoder. The other formats need twelve.
    const size_t got = std::fread(head, 1, 4, file);
    if (got == 4 && std::memcmp(head, "fLaC", 4) == 0) {
        in->kind = InputKind::FLAC;
        in->pending.assign(head, head + 4);  // libFLAC reads the marker itself
        return open_flac(in, settings.decode_through_errors, error);
    }
    // After a short first read the test stops here, so the second read happens only with four good
    // bytes in head.
    if (got != 4 || std::fread(head + 4, 1, 8, file) != 8) {
        return std::ferror(file) ? read_error(in, error)
                                 : fail(error, "not a WAV, AIFF or FLAC file (too short)");
    }
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        in->kind = InputKind::WAV;
        return open_wav(in, settings, error);
    }
    if (std::memcmp(head, "FORM", 4) == 0 &&
        (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
        in->kind = InputKind::AIFF;
        // The two form types differ only in their last letter, which is at index 11.
        return open_aiff(in, head[11] == 'C', settings, error);
    }
    if (std::memcmp(head, "RIFF", 4) == 0) return fail(error, "not a RIFF WAVE file");
    return fail(error, "not a WAV, AIFF or FLAC file (use --raw for headerless PCM)");
}

int input_read(AudioInput* in, int16_t* left, int16_t* right, int max_frames, std::string* error) {
    // A request for no frames gives 0, the same value as the end of the input, so callers should
    // pass a positive count.
    if (max_frames <= 0) return 0;
    if (in->kind == InputKind::FLAC) return read_flac_block(in, left, right, max_frames, error);
    return read_pcm_block(in, left, right, max_frames, error);
}

// Acts only on a FLAC reader. A second call finds in->flac empty and does nothing, and the file
// stays open for its owner.
void input_close(AudioInput* in) {
    if (in->flac) {
        // The result can be ignored because it reports an MD5 mismatch, and open_flac turned that
        // check off.
        FLAC__stream_decoder_finish(in->flac->decoder);
        in->flac.reset();
    }
}

}  // namespace krel::audioio
