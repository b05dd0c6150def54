/*
 * Reads the command line into Options and prints the help, version and usage messages. The scan
 * checks each value as it meets it and stops at the first bad one, after a message that names the
 * option. Checks that involve several options wait until the scan is over, because options may
 * come in any order; what they need to know about the scan is carried in raw_given and bits_given.
 * The caller learns through *stop whether to end with the returned status or go on to encode. Help
 * and version texts go to standard output, and errors and warnings to standard error.
 */
#include "cli/options.h"

#include <getopt.h>
#include <krelcom/version.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/listing.h"
#include "cli/rates.h"
#include "krelcom/krelcom.h"

namespace krel::cli {

// Ranks success 0, an incomplete input 1 and each failure its status plus 1, so that status 1
// becomes 2 and stays above incomplete. For 6 and 3 the ranks are 1 and 4, and 3 is returned.
// Equal ranks return a.
int worse_status(int a, int b) {
    const auto rank = [](int s) { return s == EXIT_INCOMPLETE ? 1 : s == EXIT_DONE ? 0 : s + 1; };
    return rank(a) >= rank(b) ? a : b;
}

// Follows a message that has already said what was wrong, so it adds only where to look.
void usage_hint() { std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM); }

// The text is one printf format whose two %s both take PROGRAM; a literal percent sign added to it
// would have to be doubled. Defaults, ranges and exit statuses are written out here by hand, so a
// change in the option table, in parse_options or in the Exit enum needs the same change here.
void print_help() {
    std::printf(
        "Usage: %s [options] INPUT...\n"
        "       %s [options] INPUT OUTPUT.mp3\n"
        "Encodes WAV, AIFF, AIFC, FLAC or raw PCM (1 or 2 channels) to MPEG Layer III.\n"
        "Each INPUT becomes a file of the same name with .mp3 in place of its extension,\n"
        "beside it or in --output-dir. Use - for standard input and -o - (or OUTPUT -)\n"
        "for standard output.\n"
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
        "      --no-info-frame      no information frame at the head of the file (by\n"
        "                           default every file that can be rewritten has one:\n"
        "                           its length, seek table, encoder delay and padding)\n"
        "      --replay-gain        measure the loudness (EBU R128) and write ReplayGain\n"
        "                           tags; with several inputs also the album's, over\n"
        "                           all of them\n"
        "      --crc                protect every frame with a CRC-16\n"
        "\n"
        "Input:\n"
        "      --ignore-length      read WAV or AIFF samples to the end of the file,\n"
        "                           whatever size the header states\n"
        "  -F, --decode-through-errors  encode damaged FLAC input, warning at each\n"
        "                           damaged place, instead of refusing it\n"
        "      --raw                headerless PCM input (default signed 16-bit\n"
        "                           little-endian stereo at 44100 Hz)\n"
        "      --raw-bits 8|16|24|32  bits per sample (float: 32 or 64)\n"
        "      --raw-float          IEEE float samples\n"
        "      --raw-rate HZ        sample rate (alias --rate)\n"
        "      --raw-channels 1|2   channels (alias --channels)\n"
        "      --raw-endianness little|big  byte order\n"
        "      --raw-signed         signed integer samples (default)\n"
        "      --raw-unsigned       unsigned integer samples\n"
        "\n"
        "Tags (an ID3v2.4 tag in front and an ID3v1 tag behind; FLAC input gives its\n"
        "own TITLE, ARTIST, ALBUM, DATE, TRACKNUMBER, GENRE and COMMENT unless these\n"
        "options override them):\n"
        "      --title TEXT         title\n"
        "      --artist TEXT        artist\n"
        "      --album TEXT         album\n"
        "      --date TEXT          date or year (alias --year)\n"
        "      --track N[/M]        track number, of M tracks\n"
        "      --genre NAME|N       genre name or ID3v1 genre number 0..255\n"
        "      --comment TEXT       comment\n"
        "      --picture FILE       front cover, a JPEG or PNG file (ID3v2 only)\n"
        "      --id3v1-only         write only the ID3v1 tag\n"
        "      --id3v2-only         write only the ID3v2 tag\n"
        "\n"
        "Files:\n"
        "  -o, --output-name FILE   output of a single INPUT (- for standard output)\n"
        "      --output-dir DIR     write the outputs into DIR\n"
        "  -j, --jobs N             files encoded at once (default: the processors)\n"
        "      --threads N          threads per file, up to 3; 0 = as many as help (default:\n"
        "                           0 when there are fewer files than processors, else 1)\n"
        "  -f, --force              overwrite existing output files\n"
        "  -s, --silent             no settings, progress or summary on standard error\n"
        "      --verbose            the engine's own configuration lines with the settings\n"
        "      --quiet              the same as --silent\n"
        "  -h, --help               this text\n"
        "      --version            the product version and the engine's version texts\n"
        "\n"
        "The settings and a progress line are shown only when standard error is a\n"
        "terminal; a summary line follows every file unless --silent is given.\n"
        "An output is never written onto its input, a file that holds audio input\n"
        "(RIFF, FORM or fLaC at its head) is never overwritten, and another existing\n"
        "file only with --force. Character devices and FIFOs are written in place; a\n"
        "symbolic link's target is written and the link kept. A file appears under\n"
        "its name only once it is complete.\n"
        "\n"
        "Exit status (of several files: the highest of theirs):\n"
        "  0  success\n"
        "  1  the encoder refused the configuration (illegal rate, bitrate or VBR\n"
        "     bound): the encoder's status 1\n"
        "  2  usage error: unknown option, bad option value, bad file names\n"
        "  3  cannot read the input, or it is not usable audio\n"
        "  4  cannot write the output: it exists (without --force), it is the\n"
        "     input or holds audio, writing failed, or memory ran out\n"
        "  5  the encoder refused quality level 0: the encoder's status -99 (krelenc's\n"
        "     own -q 0 is a usage error)\n"
        "  6  the input ended before the length its header states, or was damaged\n"
        "     (with --decode-through-errors): what it held was encoded and written\n",
        PROGRAM, PROGRAM);
}

namespace {

// The caller's thread, the analysis beside it and the frame writing.
constexpr int THREADS_THAT_HELP = 3;

// Values begin at 256, above any character code, so a long-only option cannot be mistaken for a
// short option's letter in the switch of parse_options.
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
    OPT_REPLAY_GAIN,
    OPT_CRC,
    OPT_IGNORE_LENGTH,
    OPT_RAW,
    OPT_RAW_BITS,
    OPT_RAW_FLOAT,
    OPT_RAW_RATE,
    OPT_RAW_CHANNELS,
    OPT_RAW_ENDIANNESS,
    OPT_RAW_SIGNED,
    OPT_RAW_UNSIGNED,
    OPT_TITLE,
    OPT_ARTIST,
    OPT_ALBUM,
    OPT_DATE,
    OPT_TRACK,
    OPT_GENRE,
    OPT_COMMENT,
    OPT_PICTURE,
    OPT_ID3V1_ONLY,
    OPT_ID3V2_ONLY,
    OPT_OUTPUT_DIR,
    OPT_THREADS,
    OPT_QUIET,
    OPT_VERBOSE,
    OPT_VERSION,
};

// With a null flag pointer, getopt_long returns the last member of the entry. Options with a short
// form return its letter, so both spellings reach the same case, and aliases such as --year and
// --date share one value. The zeroed entry marks the end of the table and must stay last.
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
    {"replay-gain", no_argument, nullptr, OPT_REPLAY_GAIN},
    {"crc", no_argument, nullptr, OPT_CRC},
    {"ignore-length", no_argument, nullptr, OPT_IGNORE_LENGTH},
    {"decode-through-errors", no_argument, nullptr, 'F'},
    {"raw", no_argument, nullptr, OPT_RAW},
    {"raw-bits", required_argument, nullptr, OPT_RAW_BITS},
    {"raw-float", no_argument, nullptr, OPT_RAW_FLOAT},
    {"raw-rate", required_argument, nullptr, OPT_RAW_RATE},
    {"rate", required_argument, nullptr, OPT_RAW_RATE},
    {"raw-channels", required_argument, nullptr, OPT_RAW_CHANNELS},
    {"channels", required_argument, nullptr, OPT_RAW_CHANNELS},
    {"raw-endianness", required_argument, nullptr, OPT_RAW_ENDIANNESS},
    {"raw-signed", no_argument, nullptr, OPT_RAW_SIGNED},
    {"raw-unsigned", no_argument, nullptr, OPT_RAW_UNSIGNED},
    {"title", required_argument, nullptr, OPT_TITLE},
    {"artist", required_argument, nullptr, OPT_ARTIST},
    {"album", required_argument, nullptr, OPT_ALBUM},
    {"date", required_argument, nullptr, OPT_DATE},
    {"year", required_argument, nullptr, OPT_DATE},
    {"track", required_argument, nullptr, OPT_TRACK},
    {"genre", required_argument, nullptr, OPT_GENRE},
    {"comment", required_argument, nullptr, OPT_COMMENT},
    {"picture", required_argument, nullptr, OPT_PICTURE},
    {"id3v1-only", no_argument, nullptr, OPT_ID3V1_ONLY},
    {"id3v2-only", no_argument, nullptr, OPT_ID3V2_ONLY},
    {"output-name", required_argument, nullptr, 'o'},
    {"output-dir", required_argument, nullptr, OPT_OUTPUT_DIR},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"jobs", required_argument, nullptr, 'j'},
    {"force", no_argument, nullptr, 'f'},
    {"silent", no_argument, nullptr, 's'},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal integer in [lo, hi], or a usage message naming the range.
bool parse_int(const char* option, const char* text, long lo, long hi, int* value) {
    // strtol sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // end == text catches empty text and text without digits, and *end catches a tail as in
    // "128k". The bounds passed by the callers fit an int, so the cast below loses nothing. *value
    // stays unchanged on failure.
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) {
        std::fprintf(stderr, "%s: %s: '%s' is not a number from %ld to %ld\n", PROGRAM, option,
                     text, lo, hi);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// A bitrate of either version's table; which one fits the output rate is
// checked per file (check_stream_rates).
bool parse_bitrate(const char* option, const char* text, int* value) {
    // The wide range only sorts out what is not a plausible number; the table decides after it.
    // 129 passes here and is refused below, with the usable bitrates listed. By then *value holds
    // the refused number, which does no harm in parse_options as it gives up on false.
    if (!parse_int(option, text, 1, 10000, value)) return false;
    if (bitrate_possible(*value, -1)) return true;
    std::fprintf(stderr, "%s: %s: %s kbit/s is not a bitrate: use %s\n", PROGRAM, option, text,
                 bitrates_text(-1).c_str());
    return false;
}

// The position in NAMES is the mode number stored, in the same order as the mode names in
// listing.cpp: "joint" gives 1 and "mono" gives 3. Names must match exactly, without abbreviations
// or capitals.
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

// Tag text from the command line must be UTF-8: anything else would be
// dropped or garbled in the tags, so it is refused with the option named.
bool text_option(const char* option, const char* text, std::string* field) {
    // The field is assigned only after the check, so a refused text leaves the earlier value in
    // place.
    if (!utf8_valid(text)) {
        std::fprintf(stderr, "%s: %s: '%s' is not valid UTF-8 text\n", PROGRAM, option,
                     printable(text).c_str());
        return false;
    }
    *field = text;
    return true;
}

// For fixed texts; a warning does not stop the parse or change its status.
void warn(const char* text) { std::fprintf(stderr, "%s: warning: %s\n", PROGRAM, text); }

// Settings that would be ignored get a word; settings that leave nothing
// to encode are refused.
bool check_combination(Options* o, const std::vector<std::string>& raw_given, bool bits_given) {
    // raw_given holds the names as the user typed them, aliases included, and an option given
    // twice is warned about twice.
    if (!o->input.raw) {
        for (const std::string& name : raw_given) {
            std::fprintf(stderr, "%s: warning: %s is ignored without --raw\n", PROGRAM,
                         name.c_str());
        }
    }
    RawFormat* raw = &o->input.raw_format;
    if (raw->is_float) {
        // Without --raw-bits the field still holds the integer default, which is no float size, so
        // --raw-float alone selects 32. An explicit --raw-bits 16 is not replaced but refused
        // below, which is why bits_given is tracked apart from the value.
        if (!bits_given) raw->bits = 32;
        if (raw->bits != 32 && raw->bits != 64) {
            std::fprintf(stderr, "%s: --raw-float: samples of %d bits; use --raw-bits 32 or 64\n",
                         PROGRAM, raw->bits);
            return false;
        }
    } else if (raw->bits == 64) {
        // The scan lets 64 through because --raw-float may still follow it; only now is it known
        // that the samples are integers.
        std::fprintf(stderr, "%s: --raw-bits 64 needs --raw-float\n", PROGRAM);
        return false;
    }
    // A warning only: o->vbr stays set, and the options are passed on as given.
    if (o->vbr && o->bitrate_kbps >= 320) {
        std::fprintf(stderr,
                     "%s: warning: --vbr is ignored at %d kbit/s: the stream has a constant "
                     "bitrate\n",
                     PROGRAM, o->bitrate_kbps);
    }
    // Both cutoffs must be positive to be compared, since a lowpass of 0 or below sets no explicit
    // edge. Equal cutoffs are refused as well: a highpass of 8000 with a lowpass of 8000 leaves
    // nothing between them.
    if (o->highpass_hz > 0 && o->lowpass_hz > 0 && o->highpass_hz >= o->lowpass_hz) {
        std::fprintf(stderr,
                     "%s: --highpass %d Hz is not below --lowpass %d Hz: no audio would be left\n",
                     PROGRAM, o->highpass_hz, o->lowpass_hz);
        return false;
    }
    if (o->id3v1_only && o->id3v2_only) {
        std::fprintf(stderr, "%s: --id3v1-only and --id3v2-only exclude each other\n", PROGRAM);
        return false;
    }
    // The path is emptied before load_picture runs, so an ignored picture that is missing or
    // unreadable does not fail the command.
    if (o->id3v1_only && !o->tags.picture_path.empty()) {
        warn("--picture is ignored with --id3v1-only");
        o->tags.picture_path.clear();
    }
    // Empty strings mean "not given" here, which holds because the scan refuses empty values for
    // both options.
    if (!o->output_name.empty() && !o->output_dir.empty()) {
        std::fprintf(stderr, "%s: -o and --output-dir exclude each other\n", PROGRAM);
        return false;
    }
    std::string why;
    // Loading comes last, so the file is read only when the rest of the combination has been
    // accepted. A failure here is reported as a usage error like the other refusals.
    if (!load_picture(&o->tags, &why)) {
        std::fprintf(stderr, "%s: --picture: %s\n", PROGRAM, why.c_str());
        return false;
    }
    return true;
}

}  // namespace

// *stop is true after help, version or an error, and the return value is then the exit status;
// with *stop false the options are ready for use. When an option is repeated, the later value
// replaces the earlier one. After an error the Options may be partly filled and should not be
// used.
int parse_options(int argc, char** argv, Options* o, bool* stop) {
    *stop = false;
    const long BIG = 1000000;  // generous bound for rates and frequencies in Hz
    // Raw options are collected and judged at the end, because --raw itself may come after them.
    std::vector<std::string> raw_given;
    bool bits_given = false;
    RawFormat* raw = &o->input.raw_format;
    // getopt_long names the program by argv[0] in its messages: the name,
    // not the path it was started by.
    std::vector<char*> args(argv, argv + argc);
    // The change is made in a copy of the pointer array, so the caller's argv keeps its order and
    // its first entry even though getopt_long may rearrange what it scans. The cast only satisfies
    // the parameter type; the name's characters are not written to.
    if (argc > 0) args[0] = const_cast<char*>(PROGRAM);
    argv = args.data();
    int c;
    int index = 0;
    // With opterr set, getopt_long itself reports unknown options and missing values, which the
    // default case below relies on.
    opterr = 1;
    optind = 0;  // a fresh scan, also when a process parses more than one command line
    // A colon after a letter means that it takes a value. getopt_long moves file names behind the
    // options as it goes, so "in.wav -b 192" is read like "-b 192 in.wav", and optind ends at the
    // first name.
    while ((c = getopt_long(argc, argv, "b:V:q:m:o:j:fshF", LONG_OPTIONS, &index)) != -1) {
        bool ok = true;
        // The raw options (all long) by the name they were given, for the warning.
        auto note_raw = [&] { raw_given.push_back(std::string("--") + LONG_OPTIONS[index].name); };
        switch (c) {
            case 'b':
                // Messages name the long spelling even when -b was typed. Whether the bitrate
                // suits the output rate cannot be told yet, as that rate may depend on the input.
                ok = parse_bitrate("--bitrate", optarg, &o->bitrate_kbps);
                break;
            case OPT_VBR:
                o->vbr = true;
                break;
            case 'V':
                ok = parse_int("--vbr-quality", optarg, 0, 9, &o->vbr_quality);
                // Set even if the value was bad, which has no effect because the scan then ends.
                // The two bounds below switch VBR on in the same way.
                o->vbr = true;
                break;
            case OPT_VBR_MIN:
                ok = parse_bitrate("--vbr-min", optarg, &o->vbr_min_kbps);
                o->vbr = true;
                break;
            case OPT_VBR_MAX:
                ok = parse_bitrate("--vbr-max", optarg, &o->vbr_max_kbps);
                o->vbr = true;
                break;
            case 'q':
                ok = parse_int("--quality", optarg, 1, 9, &o->quality);
                break;
            case 'm':
                ok = parse_mode(optarg, &o->mode);
                break;
            case OPT_RESAMPLE:
                ok = parse_int("--resample", optarg, 1, BIG, &o->resample_hz);
                // parse_int only ensures a positive number within bounds; a rate such as 44000 is
                // turned away here, with the accepted rates listed.
                if (ok && !output_rate_possible(o->resample_hz)) {
                    std::fprintf(stderr, "%s: --resample: %s Hz is not an output rate: use %s\n",
                                 PROGRAM, optarg, output_rates_text().c_str());
                    ok = false;
                }
                break;
            case OPT_LOWPASS:
                // The lower bound is -1, so that is the one negative value accepted, and it turns
                // the lowpass off. The highpass has no such value and starts at 0.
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
            case OPT_REPLAY_GAIN:
                o->replay_gain = true;
                break;
            case OPT_CRC:
                o->crc = true;
                break;
            case OPT_IGNORE_LENGTH:
                o->input.ignore_length = true;
                break;
            case 'F':
                o->input.decode_through_errors = true;
                break;
            case OPT_RAW:
                o->input.raw = true;
                break;
            case OPT_RAW_BITS:
                note_raw();
                ok = parse_int("--raw-bits", optarg, 8, 64, &raw->bits);
                // The range 8 to 64 still admits sizes such as 12, so the exact sizes are tested
                // here. 64 is kept although only float samples may have it; check_combination
                // settles that.
                if (ok && raw->bits != 8 && raw->bits != 16 && raw->bits != 24 && raw->bits != 32 &&
                    raw->bits != 64) {
                    std::fprintf(stderr, "%s: --raw-bits: '%s' is not 8, 16, 24, 32 or 64\n",
                                 PROGRAM, optarg);
                    ok = false;
                }
                // Records that the size was chosen, so that check_combination does not replace it
                // with the float default.
                bits_given = true;
                break;
            case OPT_RAW_FLOAT:
                note_raw();
                raw->is_float = true;
                break;
            case OPT_RAW_RATE:
                note_raw();
                // An error names --raw-rate even for the alias --rate, while note_raw keeps the
                // name that was typed for the later warning. Rates below the encoder's minimum
                // input rate are refused here, before any file is opened.
                ok = parse_int("--raw-rate", optarg, KREL_MIN_INPUT_RATE, BIG, &raw->rate);
                break;
            case OPT_RAW_CHANNELS:
                note_raw();
                ok = parse_int("--raw-channels", optarg, 1, 2, &raw->channels);
                break;
            case OPT_RAW_ENDIANNESS:
                note_raw();
                // Only these two exact words are accepted, and the stored order is unchanged when
                // neither matches.
                if (std::strcmp(optarg, "little") == 0) {
                    raw->big_endian = false;
                } else if (std::strcmp(optarg, "big") == 0) {
                    raw->big_endian = true;
                } else {
                    std::fprintf(stderr, "%s: --raw-endianness: '%s' is not little or big\n",
                                 PROGRAM, optarg);
                    ok = false;
                }
                break;
            case OPT_RAW_SIGNED:
                note_raw();
                // --raw-signed and --raw-unsigned write the same field, so the last one given
                // decides.
                raw->is_signed = true;
                break;
            case OPT_RAW_UNSIGNED:
                note_raw();
                raw->is_signed = false;
                break;
            case OPT_TITLE:
                ok = text_option("--title", optarg, &o->tags.title);
                break;
            case OPT_ARTIST:
                ok = text_option("--artist", optarg, &o->tags.artist);
                break;
            case OPT_ALBUM:
                ok = text_option("--album", optarg, &o->tags.album);
                break;
            case OPT_DATE:
                ok = text_option("--date", optarg, &o->tags.date);
                break;
            case OPT_TRACK:
                o->tags.track = optarg;
                // The form N or N/M is tested in place of the UTF-8 check the other texts get.
                if (!track_text_ok(o->tags.track)) {
                    std::fprintf(stderr, "%s: --track: '%s' is not N or N/M\n", PROGRAM, optarg);
                    ok = false;
                }
                break;
            case OPT_GENRE:
                // Empty text is refused. Text that begins with a digit is taken as a number and
                // must be one that genre_index knows; any other name passes as typed, known or
                // not, so a free genre is possible.
                if (!text_option("--genre", optarg, &o->tags.genre)) {
                    ok = false;
                } else if (o->tags.genre.empty() || (optarg[0] >= '0' && optarg[0] <= '9' &&
                                                     genre_index(o->tags.genre) < 0)) {
                    std::fprintf(stderr, "%s: --genre: '%s' is not a genre name or 0..255\n",
                                 PROGRAM, optarg);
                    ok = false;
                }
                break;
            case OPT_COMMENT:
                ok = text_option("--comment", optarg, &o->tags.comment);
                break;
            case OPT_PICTURE:
                // Only the path is stored now. The file is loaded after the scan, because a later
                // --id3v1-only makes it unnecessary.
                o->tags.picture_path = optarg;
                break;
            case OPT_ID3V1_ONLY:
                o->id3v1_only = true;
                break;
            case OPT_ID3V2_ONLY:
                o->id3v2_only = true;
                break;
            case 'o':
                o->output_name = optarg;
                // An empty name has to be refused, for example from an unset shell variable,
                // because an empty output_name later counts as no -o at all. "-" passes and stands
                // for standard output.
                if (o->output_name.empty()) {
                    std::fprintf(stderr, "%s: -o: empty file name\n", PROGRAM);
                    ok = false;
                }
                break;
            case OPT_OUTPUT_DIR:
                o->output_dir = optarg;
                // Refused for the same reason as an empty -o: it would pass unnoticed as if the
                // option had not been given.
                if (o->output_dir.empty()) {
                    std::fprintf(stderr, "%s: --output-dir: empty directory name\n", PROGRAM);
                    ok = false;
                }
                break;
            case 'j':
                // The least is 1, so the automatic choice by the number of processors is had by
                // leaving the option out. --threads differs in that it accepts 0 for it.
                ok = parse_int("--jobs", optarg, 1, 1024, &o->jobs);
                break;
            case OPT_THREADS:
                // Three outcomes: 0 to 3 are taken as they are, 8 brings a warning and becomes 3,
                // and 65 is a usage error from parse_int.
                ok = parse_int("--threads", optarg, 0, 64, &o->threads);
                // A stream runs on three threads at most: more are refused
                // by nobody and used by nothing, so the user hears of it.
                if (ok && o->threads > THREADS_THAT_HELP) {
                    std::fprintf(stderr,
                                 "%s: warning: --threads %d: %d is the most that helps; %d are "
                                 "used\n",
                                 PROGRAM, o->threads, THREADS_THAT_HELP, THREADS_THAT_HELP);
                    o->threads = THREADS_THAT_HELP;
                }
                break;
            case 'f':
                o->force = true;
                break;
            case 's':
            // --quiet has a value of its own but sets the same field as -s.
            case OPT_QUIET:
                o->quiet = true;
                break;
            case OPT_VERBOSE:
                o->verbose = true;
                break;
            // Acts at its place in the scan: a bad option before it has already ended with a usage
            // error, and anything after it is not looked at. --version behaves the same.
            case 'h':
                print_help();
                *stop = true;
                return EXIT_DONE;
            case OPT_VERSION:
                std::printf("%s (KrelCom) %s\n", PROGRAM, KRELCOM_VERSION);
                std::printf("Layer III encoder: engine version %s, model version %s\n",
                            version_text(KREL_ENCODER_VERSION).c_str(),
                            version_text(KREL_MODEL_VERSION).c_str());
                *stop = true;
                return EXIT_DONE;
            default:  // getopt_long has named the option
                // Turns getopt_long's own refusal into the common exit below, so that it gets the
                // same hint and status as a bad value.
                ok = false;
                break;
        }
        // Every refused option ends here. Its message is already printed, so only the hint
        // follows, and the user sees one error per run.
        if (!ok) {
            usage_hint();
            *stop = true;
            return EXIT_USAGE;
        }
    }
    // What remains from optind on are the file names, in the order typed, also those after "--"
    // that begin with a dash. A single "-" counts as a name too. The loop reads the rearranged
    // copy in args, which argv points to since the start of the scan.
    for (int i = optind; i < argc; ++i) {
        // An empty argument, as an unset quoted shell variable gives, is named as such here
        // instead of failing later as a file that cannot be opened.
        if (argv[i][0] == '\0') {
            std::fprintf(stderr, "%s: empty file name\n", PROGRAM);
            usage_hint();
            *stop = true;
            return EXIT_USAGE;
        }
        o->names.push_back(argv[i]);
    }
    // Tested after the scan, so --help and --version work without any file name.
    if (o->names.empty()) {
        std::fprintf(stderr, "%s: no input file\n", PROGRAM);
        usage_hint();
        *stop = true;
        return EXIT_USAGE;
    }
    // Runs only once the scan has succeeded and there is at least one name, so no picture is
    // loaded for a command line that fails anyway.
    if (!check_combination(o, raw_given, bits_given)) {
        usage_hint();
        *stop = true;
        return EXIT_USAGE;
    }
    // The same number as EXIT_DONE, so the caller has to look at *stop to tell this from a
    // finished --help.
    return 0;
}

}  // namespace krel::cli
