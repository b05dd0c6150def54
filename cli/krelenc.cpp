// krelenc: the command-line encoder. Reads 16-bit PCM WAV (or raw PCM) and
// writes a Layer III stream through the engine itself, which is the only way
// to reach CRC protection, the finished VBR information frame and the ID3 tag.
//
//   krelenc [options] INPUT.wav OUTPUT.mp3      ("-" = standard input/output)
//
// A named output is written to a temporary file beside it and renamed into
// place only when everything succeeded, so a failed run never leaves a
// half-written file under the output name.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/id3tag.h"
#include "engine/krel.h"
#include "engine/status.h"
#include "engine/stream_context.h"
#include "engine/vbrtag.h"

namespace {

// Exit statuses; keep them in step with the --help text and the README.
enum Exit : int {
    EXIT_DONE = 0,
    EXIT_REFUSED = 1,       // the encoder refused the configuration (its status 1)
    EXIT_USAGE = 2,         // bad option, option value or argument count
    EXIT_READ = 3,          // cannot read the input, or it is not a usable WAV file
    EXIT_WRITE = 4,         // cannot write the output: exists, is the input, I/O error
    EXIT_QUALITY_ZERO = 5,  // the encoder refused quality level 0 (its status -99)
};

const char* const PROGRAM = "krelenc";

constexpr int BLOCK_SAMPLES = 4096;           // samples per channel per read
constexpr size_t OUTPUT_ROOM_MAX = 64 << 20;  // growth limit of the output buffer

void usage_hint() { std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM); }

void print_help() {
    std::printf(
        "Usage: %s [options] INPUT.wav OUTPUT.mp3\n"
        "Encodes 16-bit PCM WAV (1 or 2 channels) to MPEG Layer III.\n"
        "Use - as INPUT for standard input and - as OUTPUT for standard output.\n"
        "\n"
        "Encoding:\n"
        "  -b, --bitrate KBPS       constant bitrate in kbit/s (default 128, 64 below 32 kHz)\n"
        "      --vbr                variable bitrate\n"
        "  -V, --vbr-quality 0..9   VBR quality, 0 best (default 4; implies --vbr)\n"
        "      --vbr-min KBPS       lowest VBR bitrate (implies --vbr)\n"
        "      --vbr-max KBPS       highest VBR bitrate (implies --vbr)\n"
        "  -q, --quality 1..9       1 best and slowest, 9 fastest (default 5)\n"
        "  -m, --mode MODE          stereo, joint (default), dual or mono\n"
        "      --resample HZ        output sample rate (default: chosen from the input)\n"
        "      --lowpass HZ         lowpass cutoff (default automatic; negative: none)\n"
        "      --lowpass-width HZ   lowpass transition width\n"
        "      --highpass HZ        highpass cutoff (default none)\n"
        "      --highpass-width HZ  highpass transition width\n"
        "      --no-info-frame      no VBR information frame at the head of a VBR file\n"
        "      --crc                protect every frame with a CRC-16\n"
        "\n"
        "Input:\n"
        "      --raw                input is headerless signed 16-bit little-endian PCM\n"
        "      --rate HZ            sample rate of raw input (default 44100)\n"
        "      --channels 1|2       channels of raw input (default 2)\n"
        "\n"
        "ID3 version 1 tag (any of these appends one):\n"
        "      --title TEXT         up to 30 characters\n"
        "      --artist TEXT        up to 30 characters\n"
        "      --album TEXT         up to 30 characters\n"
        "      --year TEXT          up to 4 characters\n"
        "      --comment TEXT       up to 30 characters (28 with --track)\n"
        "      --track N            track number 1..255\n"
        "      --genre N|NAME       genre number 0..255 or name\n"
        "\n"
        "Other:\n"
        "      --force              overwrite an existing output file\n"
        "      --quiet              no settings, progress or summary on standard error\n"
        "  -h, --help               this text\n"
        "      --version            the engine's version texts\n"
        "\n"
        "The settings and a progress line are shown only when standard error is a\n"
        "terminal; a summary line follows every file unless --quiet is given.\n"
        "An output file is never written onto the input, and an existing one only\n"
        "with --force; the output appears only once the whole file is complete.\n"
        "\n"
        "Exit status:\n"
        "  0  success\n"
        "  1  the encoder refused the configuration (illegal rate, bitrate or VBR\n"
        "     bound, or no memory): the encoder's status 1\n"
        "  2  usage error: unknown option, bad option value, wrong argument count\n"
        "  3  cannot read the input, or it is not a 16-bit PCM WAV file\n"
        "  4  cannot write the output: it exists (without --force), it is the\n"
        "     input, or writing failed\n"
        "  5  the encoder refused quality level 0: the encoder's status -99\n",
        PROGRAM);
}

// ---- Options -------------------------------------------------------------------

struct Options {
    int bitrate_kbps = 0;
    bool vbr = false;
    int vbr_quality = 4;
    int vbr_min_kbps = 0;
    int vbr_max_kbps = 0;
    int quality = 5;
    int mode = -1;  // engine default
    int resample_hz = 0;
    int lowpass_hz = 0;
    int lowpass_width_hz = -1;
    int highpass_hz = 0;
    int highpass_width_hz = -1;
    bool no_info_frame = false;
    bool crc = false;
    bool raw = false;
    int raw_rate = 44100;
    int raw_channels = 2;
    bool tag = false;
    std::string title, artist, album, year, comment;
    int track = 0;
    int genre = 0xFF;
    bool force = false;
    bool quiet = false;
    const char* input = nullptr;
    const char* output = nullptr;
};

enum LongOnly : int {
    OPT_VBR = 256,
    OPT_VBR_MIN,
    OPT_VBR_MAX,
    OPT_RESAMPLE,
    OPT_LOWPASS,
    OPT_LOWPASS_WIDTH,
    OPT_HIGHPASS,
    OPT_HIGHPASS_WIDTH,
    OPT_NO_INFO_FRAME,
    OPT_CRC,
    OPT_RAW,
    OPT_RATE,
    OPT_CHANNELS,
    OPT_TITLE,
    OPT_ARTIST,
    OPT_ALBUM,
    OPT_YEAR,
    OPT_COMMENT,
    OPT_TRACK,
    OPT_GENRE,
    OPT_FORCE,
    OPT_QUIET,
    OPT_VERSION,
};

const struct option LONG_OPTIONS[] = {
    {"bitrate", required_argument, nullptr, 'b'},
    {"vbr", no_argument, nullptr, OPT_VBR},
    {"vbr-quality", required_argument, nullptr, 'V'},
    {"vbr-min", required_argument, nullptr, OPT_VBR_MIN},
    {"vbr-max", required_argument, nullptr, OPT_VBR_MAX},
    {"quality", required_argument, nullptr, 'q'},
    {"mode", required_argument, nullptr, 'm'},
    {"resample", required_argument, nullptr, OPT_RESAMPLE},
    {"lowpass", required_argument, nullptr, OPT_LOWPASS},
    {"lowpass-width", required_argument, nullptr, OPT_LOWPASS_WIDTH},
    {"highpass", required_argument, nullptr, OPT_HIGHPASS},
    {"highpass-width", required_argument, nullptr, OPT_HIGHPASS_WIDTH},
    {"no-info-frame", no_argument, nullptr, OPT_NO_INFO_FRAME},
    {"crc", no_argument, nullptr, OPT_CRC},
    {"raw", no_argument, nullptr, OPT_RAW},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"channels", required_argument, nullptr, OPT_CHANNELS},
    {"title", required_argument, nullptr, OPT_TITLE},
    {"artist", required_argument, nullptr, OPT_ARTIST},
    {"album", required_argument, nullptr, OPT_ALBUM},
    {"year", required_argument, nullptr, OPT_YEAR},
    {"comment", required_argument, nullptr, OPT_COMMENT},
    {"track", required_argument, nullptr, OPT_TRACK},
    {"genre", required_argument, nullptr, OPT_GENRE},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal integer in [lo, hi], or a usage message.
bool parse_int(const char* option, const char* text, long lo, long hi, int* value) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) {
        std::fprintf(stderr, "%s: %s: '%s' is not a number from %ld to %ld\n", PROGRAM, option,
                     text, lo, hi);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

bool parse_mode(const char* text, int* mode) {
    static const char* const NAMES[] = {"stereo", "joint", "dual", "mono"};
    for (int m = 0; m < 4; ++m) {
        if (std::strcmp(text, NAMES[m]) == 0) {
            *mode = m;
            return true;
        }
    }
    std::fprintf(stderr, "%s: --mode: '%s' is not one of stereo, joint, dual, mono\n", PROGRAM,
                 text);
    return false;
}

bool parse_genre(const char* text, int* genre) {
    if (text[0] >= '0' && text[0] <= '9') return parse_int("--genre", text, 0, 255, genre);
    for (int g = 0; g < krel::ID3_GENRE_COUNT; ++g) {
        if (strcasecmp(text, krel::ID3_GENRE_NAMES[g]) == 0) {
            *genre = g;
            return true;
        }
    }
    std::fprintf(stderr, "%s: --genre: '%s' is not a genre name\n", PROGRAM, text);
    return false;
}

// 0 to go on, else the exit status (EXIT_DONE after --help or --version).
int parse_options(int argc, char** argv, Options* o, bool* stop) {
    *stop = false;
    const long BIG = 1000000;  // generous bound for rates and frequencies in Hz
    int c;
    opterr = 1;
    while ((c = getopt_long(argc, argv, "b:V:q:m:h", LONG_OPTIONS, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            case 'b':
                ok = parse_int("--bitrate", optarg, 1, 10000, &o->bitrate_kbps);
                break;
            case OPT_VBR:
                o->vbr = true;
                break;
            case 'V':
                ok = parse_int("--vbr-quality", optarg, 0, 9, &o->vbr_quality);
                o->vbr = true;
                break;
            case OPT_VBR_MIN:
                ok = parse_int("--vbr-min", optarg, 1, 10000, &o->vbr_min_kbps);
                o->vbr = true;
                break;
            case OPT_VBR_MAX:
                ok = parse_int("--vbr-max", optarg, 1, 10000, &o->vbr_max_kbps);
                o->vbr = true;
                break;
            // Level 0 is the encoder's to refuse (its own status), so it passes here.
            case 'q':
                ok = parse_int("--quality", optarg, 0, 9, &o->quality);
                break;
            case 'm':
                ok = parse_mode(optarg, &o->mode);
                break;
            case OPT_RESAMPLE:
                ok = parse_int("--resample", optarg, 1, BIG, &o->resample_hz);
                break;
            case OPT_LOWPASS:
                ok = parse_int("--lowpass", optarg, -1, BIG, &o->lowpass_hz);
                break;
            case OPT_LOWPASS_WIDTH:
                ok = parse_int("--lowpass-width", optarg, 0, BIG, &o->lowpass_width_hz);
                break;
            case OPT_HIGHPASS:
                ok = parse_int("--highpass", optarg, 0, BIG, &o->highpass_hz);
                break;
            case OPT_HIGHPASS_WIDTH:
                ok = parse_int("--highpass-width", optarg, 0, BIG, &o->highpass_width_hz);
                break;
            case OPT_NO_INFO_FRAME:
                o->no_info_frame = true;
                break;
            case OPT_CRC:
                o->crc = true;
                break;
            case OPT_RAW:
                o->raw = true;
                break;
            case OPT_RATE:
                ok = parse_int("--rate", optarg, 1, BIG, &o->raw_rate);
                break;
            case OPT_CHANNELS:
                ok = parse_int("--channels", optarg, 1, 2, &o->raw_channels);
                break;
            case OPT_TITLE:
                o->title = optarg;
                o->tag = true;
                break;
            case OPT_ARTIST:
                o->artist = optarg;
                o->tag = true;
                break;
            case OPT_ALBUM:
                o->album = optarg;
                o->tag = true;
                break;
            case OPT_YEAR:
                o->year = optarg;
                o->tag = true;
                break;
            case OPT_COMMENT:
                o->comment = optarg;
                o->tag = true;
                break;
            case OPT_TRACK:
                ok = parse_int("--track", optarg, 1, 255, &o->track);
                o->tag = true;
                break;
            case OPT_GENRE:
                ok = parse_genre(optarg, &o->genre);
                o->tag = true;
                break;
            case OPT_FORCE:
                o->force = true;
                break;
            case OPT_QUIET:
                o->quiet = true;
                break;
            case 'h':
                print_help();
                *stop = true;
                return EXIT_DONE;
            case OPT_VERSION:
                std::printf("%s, the KrelCom command-line encoder\n", PROGRAM);
                krel::print_version_banner(stdout);
                *stop = true;
                return EXIT_DONE;
            default:  // getopt_long has named the option
                ok = false;
                break;
        }
        if (!ok) {
            usage_hint();
            return EXIT_USAGE;
        }
    }
    if (argc - optind != 2) {
        std::fprintf(stderr, "%s: expected an input and an output file name, got %d name%s\n",
                     PROGRAM, argc - optind, argc - optind == 1 ? "" : "s");
        usage_hint();
        return EXIT_USAGE;
    }
    o->input = argv[optind];
    o->output = argv[optind + 1];
    if (o->input[0] == '\0' || o->output[0] == '\0') {
        std::fprintf(stderr, "%s: empty file name\n", PROGRAM);
        usage_hint();
        return EXIT_USAGE;
    }
    return 0;
}

// ---- Input ---------------------------------------------------------------------

struct PcmInput {
    FILE* file = nullptr;
    const char* name = nullptr;  // for messages
    bool seekable = false;
    int channels = 0;
    int rate = 0;
    bool until_eof = false;     // no usable data size: read to the end of the file
    uint64_t data_left = 0;     // bytes of sample data still to read (unless until_eof)
    uint64_t data_total = 0;    // bytes the header promised
    uint64_t samples_read = 0;  // per channel
    bool ended_early = false;   // the promised data was not all there
};

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool input_error(const PcmInput* in, const char* what) {
    std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, in->name, what);
    return false;
}

bool read_error(const PcmInput* in) {
    return input_error(in, ferror(in->file) ? std::strerror(errno) : "unexpected end of file");
}

bool read_exact(PcmInput* in, unsigned char* buf, size_t n) {
    return std::fread(buf, 1, n, in->file) == n;
}

// Skips a chunk body; a pipe cannot seek, so it is read and dropped there.
bool skip_bytes(PcmInput* in, uint64_t n) {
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

// The extensible format's subtype for integer PCM.
const unsigned char PCM_SUBTYPE[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bool parse_format(PcmInput* in, const unsigned char* fmt, uint32_t size) {
    if (size < 16) return input_error(in, "format chunk too short");
    unsigned tag = le16(fmt);
    if (tag == 0xFFFE) {
        if (size < 40) return input_error(in, "extensible format chunk too short");
        if (std::memcmp(fmt + 24, PCM_SUBTYPE, 16) != 0) {
            return input_error(in, "not PCM (extensible format with another subtype)");
        }
        tag = 1;
    }
    if (tag != 1) return input_error(in, "not PCM (compressed or floating-point WAV)");
    const unsigned channels = le16(fmt + 2);
    const uint32_t rate = le32(fmt + 4);
    const unsigned block_align = le16(fmt + 12);
    const unsigned bits = le16(fmt + 14);
    if (bits != 16) return input_error(in, "only 16-bit samples are supported");
    if (channels != 1 && channels != 2)
        return input_error(in, "only 1 or 2 channels are supported");
    if (block_align != 2 * channels) return input_error(in, "bad block alignment");
    if (rate > static_cast<uint32_t>(INT32_MAX)) return input_error(in, "bad sample rate");
    in->channels = static_cast<int>(channels);
    in->rate = static_cast<int>(rate);
    return true;
}

// Reads the RIFF header up to the first sample.
bool open_wav(PcmInput* in) {
    unsigned char riff[12];
    if (!read_exact(in, riff, 12)) {
        return ferror(in->file) ? read_error(in) : input_error(in, "not a RIFF WAVE file");
    }
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return input_error(in, "not a RIFF WAVE file");
    }
    bool have_format = false;
    for (;;) {
        unsigned char chunk[8];
        if (!read_exact(in, chunk, 8)) {
            return ferror(in->file) ? read_error(in) : input_error(in, "no data chunk");
        }
        const uint32_t size = le32(chunk + 4);
        const uint64_t padded =
            static_cast<uint64_t>(size) + (size & 1);  // odd chunks carry a pad byte
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (have_format) return input_error(in, "two format chunks");
            if (size > 65536) return input_error(in, "format chunk too long");
            std::vector<unsigned char> fmt(static_cast<size_t>(padded));
            if (!read_exact(in, fmt.data(), fmt.size())) return read_error(in);
            if (!parse_format(in, fmt.data(), size)) return false;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return input_error(in, "data chunk before the format chunk");
            // A writer that streams cannot know the size: 0xFFFFFFFF, or 0
            // from a pipe, means the data runs to the end of the file.
            in->until_eof = size == 0xFFFFFFFFu || (size == 0 && !in->seekable);
            in->data_left = in->data_total = size;
            return true;
        } else if (!skip_bytes(in, padded)) {
            return ferror(in->file) ? read_error(in) : input_error(in, "no data chunk");
        }
    }
}

// Reads up to BLOCK_SAMPLES sample frames into the two channels (right = left
// for one channel). Returns the frames read, 0 at the end, -1 on a read error.
int read_block(PcmInput* in, int16_t* left, int16_t* right) {
    static unsigned char raw[BLOCK_SAMPLES * 4];
    const size_t frame_bytes = 2 * static_cast<size_t>(in->channels);
    size_t want = BLOCK_SAMPLES * frame_bytes;
    if (!in->until_eof && want > in->data_left) {
        want = static_cast<size_t>(in->data_left);
    }
    if (want == 0) return 0;
    const size_t got = std::fread(raw, 1, want, in->file);
    if (got < want && ferror(in->file)) {
        read_error(in);
        return -1;
    }
    if (!in->until_eof) {
        in->data_left -= got;
        if (got < want) {
            in->ended_early = true;
            in->data_left = 0;
        }
    }
    const size_t frames = got / frame_bytes;
    for (size_t i = 0; i < frames; ++i) {
        const unsigned char* p = raw + i * frame_bytes;
        left[i] = static_cast<int16_t>(le16(p));
        right[i] = static_cast<int16_t>(in->channels == 2 ? le16(p + 2) : le16(p));
    }
    in->samples_read += frames;
    // fread stops short only at the end, so a partial sample frame is the
    // input's last bytes.
    if (got % frame_bytes != 0) {
        std::fprintf(stderr,
                     "%s: warning: %s: %zu trailing byte(s) of an incomplete sample ignored\n",
                     PROGRAM, in->name, got % frame_bytes);
    }
    return static_cast<int>(frames);
}

// ---- Output --------------------------------------------------------------------

// The temporary file, removed when the run fails or is interrupted.
char temp_path[4096];
volatile sig_atomic_t temp_live = 0;

void on_signal(int sig) {
    if (temp_live) unlink(temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void drop_temp() {
    if (temp_live) {
        temp_live = 0;
        unlink(temp_path);
    }
}

struct Output {
    FILE* file = nullptr;
    const char* name = nullptr;  // as given ("-" for standard output)
    bool to_stdout = false;
    uint64_t bytes = 0;
};

bool write_bytes(Output* out, const unsigned char* data, size_t n) {
    if (n == 0) return true;
    if (std::fwrite(data, 1, n, out->file) != n) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, out->to_stdout ? "stdout" : out->name,
                     std::strerror(errno));
        return false;
    }
    out->bytes += n;
    return true;
}

// Creates the temporary file in the output's directory (so that the final
// rename stays within one file system).
bool open_temp(Output* out, mode_t mode) {
    const std::string name = out->name;
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string path =
        dir + (slash == std::string::npos ? "/" : "") + "." + base + ".krelenc-XXXXXX";
    if (path.size() >= sizeof temp_path) {
        std::fprintf(stderr, "%s: %s: name too long\n", PROGRAM, out->name);
        return false;
    }
    std::memcpy(temp_path, path.c_str(), path.size() + 1);
    const int fd = mkstemp(temp_path);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: cannot create a file there: %s\n", PROGRAM, out->name,
                     std::strerror(errno));
        return false;
    }
    temp_live = 1;
    if (fchmod(fd, mode) != 0 || (out->file = fdopen(fd, "wb")) == nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, out->name, std::strerror(errno));
        close(fd);
        drop_temp();
        return false;
    }
    return true;
}

// Moves the finished temporary file to the output name. Without --force a
// hard link refuses a file that appeared meanwhile.
bool install_output(const Output* out, bool force) {
    if (!force) {
        if (link(temp_path, out->name) == 0) {
            drop_temp();
            return true;
        }
        const int err = errno;
        struct stat st;
        if (err == EEXIST || lstat(out->name, &st) == 0) {
            std::fprintf(stderr, "%s: %s: exists (use --force to overwrite)\n", PROGRAM, out->name);
            drop_temp();
            return false;
        }
        // File systems without hard links: the name was free a moment ago.
    }
    if (rename(temp_path, out->name) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, out->name, std::strerror(errno));
        drop_temp();
        return false;
    }
    temp_live = 0;
    return true;
}

// ---- Encoding ------------------------------------------------------------------

void copy_field(char* dest, const std::string& text, size_t width, const char* option, bool quiet) {
    if (text.size() > width && !quiet) {
        std::fprintf(stderr, "%s: warning: %s cut to %zu characters\n", PROGRAM, option, width);
    }
    const size_t n = text.size() < width ? text.size() : width;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

void fill_tag(const Options& o, krel::Id3Tag* tag) {
    krel::id3_tag_reset(tag);
    copy_field(tag->title, o.title, 30, "--title", o.quiet);
    copy_field(tag->artist, o.artist, 30, "--artist", o.quiet);
    copy_field(tag->album, o.album, 30, "--album", o.quiet);
    copy_field(tag->year, o.year, 4, "--year", o.quiet);
    // The track number takes the comment's last two bytes.
    copy_field(tag->comment, o.comment, o.track != 0 ? 28 : 30, "--comment", o.quiet);
    tag->genre = static_cast<unsigned char>(o.genre);
    tag->track = static_cast<unsigned char>(o.track);
    tag->enabled = 1;
}

// A name for the engine and the messages that cannot be taken for "-".
std::string plain_name(const char* name) {
    if (std::strcmp(name, "-") != 0 && name[0] == '-') return std::string("./") + name;
    return name;
}

// Feeds or flushes, growing the output buffer while the engine asks for more
// room (it keeps its place, so the same call is simply repeated).
template <typename Call>
int with_room(std::vector<unsigned char>* buf, Call call) {
    for (;;) {
        const int n = call(buf->data(), static_cast<int>(buf->size()));
        if (n >= 0) return n;
        if (buf->size() >= OUTPUT_ROOM_MAX) return -1;
        buf->resize(buf->size() * 2);
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int run(const Options& o) {
    // Input.
    PcmInput in;
    in.name = std::strcmp(o.input, "-") == 0 ? "stdin" : o.input;
    if (std::strcmp(o.input, "-") == 0) {
        in.file = stdin;
    } else if ((in.file = std::fopen(o.input, "rb")) == nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, o.input, std::strerror(errno));
        return EXIT_READ;
    }
    struct stat in_stat;
    if (fstat(fileno(in.file), &in_stat) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, in.name, std::strerror(errno));
        return EXIT_READ;
    }
    if (S_ISDIR(in_stat.st_mode)) {
        std::fprintf(stderr, "%s: %s: is a directory\n", PROGRAM, in.name);
        return EXIT_READ;
    }
    in.seekable = S_ISREG(in_stat.st_mode);
    if (o.raw) {
        in.channels = o.raw_channels;
        in.rate = o.raw_rate;
        in.until_eof = true;
    } else if (!open_wav(&in)) {
        return EXIT_READ;
    }
    // Samples per channel, when the input says (or its size tells).
    uint64_t expected_samples = UINT64_MAX;
    if (!in.until_eof) {
        expected_samples = in.data_total / (2 * static_cast<uint64_t>(in.channels));
    } else if (in.seekable) {
        const long here = std::ftell(in.file);
        if (here >= 0 && in_stat.st_size >= here) {
            expected_samples = static_cast<uint64_t>(in_stat.st_size - here) /
                               (2 * static_cast<uint64_t>(in.channels));
        }
    }

    // Output: never onto the input, never over a file without --force.
    Output out;
    out.to_stdout = std::strcmp(o.output, "-") == 0;
    const std::string out_name = plain_name(o.output);
    out.name = out_name.c_str();
    struct stat out_stat;
    if (out.to_stdout) {
        if (fstat(STDOUT_FILENO, &out_stat) == 0 && S_ISREG(out_stat.st_mode) &&
            same_file(out_stat, in_stat)) {
            std::fprintf(stderr, "%s: stdout is the input file %s\n", PROGRAM, in.name);
            return EXIT_WRITE;
        }
    } else if (stat(out.name, &out_stat) == 0) {
        if (same_file(out_stat, in_stat)) {
            std::fprintf(stderr, "%s: %s: is the input file\n", PROGRAM, out.name);
            return EXIT_WRITE;
        }
        if (!o.force) {
            std::fprintf(stderr, "%s: %s: exists (use --force to overwrite)\n", PROGRAM, out.name);
            return EXIT_WRITE;
        }
    }

    // Configuration.
    const bool show = !o.quiet && isatty(STDERR_FILENO);
    krel::EncoderConfig config{};
    krel::encoder_set_defaults(&config);
    config.input_channels = in.channels;
    config.input_rate_hz = in.rate;
    if (expected_samples < 0xFFFFFFFFu)
        config.sample_count_hint = static_cast<uint32_t>(expected_samples);
    config.output_rate_hz = o.resample_hz;
    config.bitrate_kbps = o.bitrate_kbps;
    config.vbr_enabled = o.vbr ? 1 : 0;
    config.vbr_quality = o.vbr_quality;
    config.vbr_min_kbps = o.vbr_min_kbps;
    config.vbr_max_kbps = o.vbr_max_kbps;
    config.quality_level = o.quality;
    if (o.mode >= 0) config.channel_mode = o.mode;
    config.lowpass_hz = o.lowpass_hz;
    config.lowpass_width_hz = o.lowpass_width_hz;
    config.highpass_hz = o.highpass_hz;
    config.highpass_width_hz = o.highpass_width_hz;
    config.write_vbr_info = o.no_info_frame ? 0 : 1;
    config.crc_protected = o.crc ? 1 : 0;
    config.quiet = show ? 0 : 1;
    const std::string in_name = plain_name(o.input);
    config.input_name = in_name.c_str();
    config.output_name = out.name;
    // The stream's engine state.
    const std::unique_ptr<krel::StreamContext, void (*)(krel::StreamContext*)> context(
        krel::stream_context_create(), krel::stream_context_destroy);
    if (!context) return EXIT_REFUSED;
    krel::StreamContext* ctx = context.get();
    if (o.tag) fill_tag(o, &ctx->id3);

    const int status = krel::encoder_prepare(ctx, &config);
    if (status == -99) {
        std::fprintf(stderr, "%s: the encoder refuses quality level 0; use 1 to 9\n", PROGRAM);
        return EXIT_QUALITY_ZERO;
    }
    if (status != 0) {
        std::fprintf(stderr, "%s: the encoder refused the configuration\n", PROGRAM);
        return EXIT_REFUSED;
    }
    const int reserved_bytes = config.write_vbr_info ? ctx->vbrtag.vbr_frame_size : 0;
    if (show) krel::print_configuration(&config);

    // The stream.
    if (out.to_stdout) {
        out.file = stdout;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        if (!open_temp(&out, 0666 & ~mask)) {
            krel::encoder_release_stream(ctx, &config);
            return EXIT_WRITE;
        }
    }
    auto fail = [&](int code) {
        krel::encoder_release_stream(ctx, &config);
        if (!out.to_stdout) {
            std::fclose(out.file);
            drop_temp();
        }
        return code;
    };

    std::vector<int16_t> left(BLOCK_SAMPLES), right(BLOCK_SAMPLES);
    std::vector<unsigned char> buf(256 * 1024);
    for (;;) {
        const int n = read_block(&in, left.data(), right.data());
        if (n < 0) return fail(EXIT_READ);
        if (n == 0) break;
        const int bytes = with_room(&buf, [&](unsigned char* dest, int room) {
            return krel::encoder_feed_pcm(ctx, &config, left.data(), right.data(), n, dest, room);
        });
        if (bytes < 0) {
            std::fprintf(stderr, "%s: the encoder could not deliver its output\n", PROGRAM);
            return fail(EXIT_WRITE);
        }
        if (!write_bytes(&out, buf.data(), static_cast<size_t>(bytes))) return fail(EXIT_WRITE);
    }
    if (in.ended_early) {
        std::fprintf(stderr, "%s: warning: %s: the data ends early (%llu of %llu bytes)\n", PROGRAM,
                     in.name,
                     static_cast<unsigned long long>(in.samples_read * 2 *
                                                     static_cast<unsigned>(in.channels)),
                     static_cast<unsigned long long>(in.data_total));
    }
    const int bytes = with_room(&buf, [&](unsigned char* dest, int room) {
        return krel::encoder_flush(ctx, &config, dest, room);
    });
    if (bytes < 0) {
        std::fprintf(stderr, "%s: the encoder could not deliver its output\n", PROGRAM);
        return fail(EXIT_WRITE);
    }
    if (!write_bytes(&out, buf.data(), static_cast<size_t>(bytes))) return fail(EXIT_WRITE);
    const uint64_t stream_bytes = out.bytes;

    // Completion: the information frame and the tag go into the closed file.
    if (out.to_stdout) {
        if (o.tag) {
            // The engine appends tags to files only; on a pipe the tag simply follows.
            krel::Id3Tag* tag = &ctx->id3;
            krel::id3_tag_render(tag);
            if (!write_bytes(&out, tag->image, krel::ID3_TAG_BYTES)) return EXIT_WRITE;
        }
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: stdout: %s\n", PROGRAM, std::strerror(errno));
            return EXIT_WRITE;
        }
    } else {
        const bool flushed = std::fflush(out.file) == 0 && fsync(fileno(out.file)) == 0;
        const int err = errno;
        if (std::fclose(out.file) != 0 || !flushed) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, out.name,
                         std::strerror(flushed ? errno : err));
            drop_temp();
            return EXIT_WRITE;
        }
        config.output_name = temp_path;
        if (krel::finish_output_file(&config, &ctx->vbrtag, &ctx->id3) != 0) {
            std::fprintf(
                stderr, "%s: %s: cannot complete the %s\n", PROGRAM, out.name,
                config.write_vbr_info ? "VBR information frame or the ID3 tag" : "ID3 tag");
            drop_temp();
            return EXIT_WRITE;
        }
        struct stat done;
        if (stat(temp_path, &done) == 0) out.bytes = static_cast<uint64_t>(done.st_size);
        if (!install_output(&out, o.force)) return EXIT_WRITE;
    }

    if (!o.quiet) {
        const int frames = config.frames_done + 1;
        const double seconds = static_cast<double>(in.samples_read) / in.rate;
        const double frame_seconds = static_cast<double>(config.framesize) / config.output_rate_hz;
        const double audio_bytes = static_cast<double>(stream_bytes) - reserved_bytes;
        const double kbps = frames > 0 ? audio_bytes * 8 / (frames * frame_seconds) / 1000 : 0;
        std::fprintf(stderr, "%s: %.1f s, %d frames, %.1f kbit/s average, %llu bytes\n",
                     out.to_stdout ? "stdout" : out.name, seconds, frames, kbps,
                     static_cast<unsigned long long>(out.bytes));
    }
    if (in.file != stdin) std::fclose(in.file);
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool stop = false;
    const int parsed = parse_options(argc, argv, &options, &stop);
    if (stop || parsed != 0) return parsed;
    // An interrupted run takes its temporary file with it; a closed pipe on
    // standard output is a write error, not a silent death.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    signal(SIGPIPE, SIG_IGN);
    return run(options);
}
