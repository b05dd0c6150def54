// The command-line encoder end to end: WAV files generated here go through
// the krelenc program; its files are decoded and walked by the stream
// checker, its refusals are checked by exit status, message and by what is
// left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <krelcom/version.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/vbrtag.h"
#include "tests/support/audio_files.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/decoder.h"
#include "tests/support/reference.h"
#include "tests/support/signals.h"
#include "tests/support/stream_checker.h"

namespace {

namespace fs = std::filesystem;
using krel::test::check_stream;
using krel::test::CheckOptions;
using krel::test::decode_mpg123;
using krel::test::KRELENC;
using krel::test::make_pcm;
using krel::test::make_wav;
using krel::test::Outcome;
using krel::test::Pcm;
using krel::test::read_file;
using krel::test::read_text;
using krel::test::run_krelenc;
using krel::test::run_shell;
using krel::test::WavLayout;
using krel::test::write_file;
using Krelenc = krel::test::KrelencTest;

// Decoded output lags the input by the encoder's analysis delay plus the
// decoder's 529 samples of synthesis delay.
constexpr size_t DECODED_DELAY = 1329;

// The three shapes an input file can take in the encoding cases. RAW has no header at all, so a
// case that uses it has to state rate and channels through its own options.
enum class Layout { PLAIN, EXTENSIBLE_WITH_ODD_CHUNK, RAW };

// Turns generated samples into the bytes of an input file. RAW returns before any header is built;
// the other two layouts go through make_wav and differ only in the WavLayout flags.
std::string make_input(const Pcm& p, Layout layout) {
    if (layout == Layout::RAW) return krel::test::interleaved16(p);
    WavLayout form;
    // One comparison sets both flags: PLAIN leaves them false, EXTENSIBLE_WITH_ODD_CHUNK turns on
    // the extensible format and the odd chunk together.
    form.extensible = form.odd_chunk = layout == Layout::EXTENSIBLE_WITH_ODD_CHUNK;
    return make_wav(p, form);
}

// Signal-to-noise ratio of a decoded channel against the input.
double channel_snr(const std::vector<int16_t>& input, const krel::test::Decoded& d, int channel) {
    const std::vector<int16_t> out = d.channel(channel);
    // The first 2048 samples and the last 1024 are left out of the measurement. One second at
    // 44100 Hz gives 44100 - 2048 - 1024 = 41028 samples. The arithmetic is unsigned, so an input
    // shorter than 3072 samples would wrap to a huge count; the shortest one judged here has
    // 22050.
    const size_t start = 2048, count = input.size() - start - 1024;
    return krel::test::snr_db(input, out, DECODED_DELAY, start, count);
}

// ---- Encoding -------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    // These describe the generated input. What the decoder should report is kept apart in
    // decoded_rate and decoded_channels, because a case may resample or down-mix.
    int channels, rate;
    Layout layout;
    std::vector<std::string> options;
    // Header fields as numbered in the MPEG audio frame header, not in Hz or kbit/s. Bitrate index
    // 9 is 128 kbit/s in the MPEG-1 Layer III table, while index 4 is 32 kbit/s in the MPEG-2 one.
    // The protection bit is inverted: 0 means a CRC is present, so only the --crc case expects 0.
    int version_id, sampling_frequency, mode, protection_bit, bitrate_index;
    int decoded_rate, decoded_channels;
    double min_snr_db;  // per channel; 0 = not judged (the rate changes)
};

// Each case makes one second of signal, encodes it, then judges the same MP3 in three ways: the
// stream checker against the expected header fields, mpg123 for rate, length and fidelity, and the
// summary line against what was found in the file. A new case needs only a new row, as long as its
// input lasts one second.
TEST_F(Krelenc, EncodesWavFilesThatDecodeAndCheck) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const EncodeCase cases[] = {
        {"stereo 44.1 kHz, 128 kbit/s",
         2,
         44100,
         Layout::PLAIN,
         {"-b", "128", "-q", "9"},
         1,
         0,
         -1,
         1,
         9,
         44100,
         2,
         20},
        {"mono extensible with odd chunk, MPEG-2",
         1,
         22050,
         Layout::EXTENSIBLE_WITH_ODD_CHUNK,
         {"--bitrate", "32", "--quality=9"},
         0,
         0,
         3,
         1,
         4,
         22050,
         1,
         15},
        {"stereo 48 kHz, CRC, plain stereo",
         2,
         48000,
         Layout::PLAIN,
         {"--crc", "-m", "stereo", "-b", "192", "-q", "9"},
         1,
         1,
         0,
         0,
         11,
         48000,
         2,
         20},
        {"raw 32 kHz down-mixed and resampled",
         2,
         32000,
         Layout::RAW,
         {"--raw", "--rate", "32000", "--channels", "2", "--resample", "16000", "-m", "mono", "-b",
          "24"},
         0,
         2,
         3,
         1,
         3,
         16000,
         1,
         0},
    };
    // The cases share one directory and the same two file names, so each pass overwrites in.wav
    // and has to clear out.mp3 before the next.
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Pcm pcm = make_pcm(c.channels, c.rate, 1.0);
        write_file(path("in.wav"), make_input(pcm, c.layout));
        std::vector<std::string> args = c.options;
        args.push_back("in.wav");
        args.push_back("out.mp3");
        const Outcome r = krelenc(args);
        // An assertion rather than an expectation: the steps below read out.mp3 and would only add
        // confusing failures if the encoder had not written it.
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<unsigned char> mp3 = read_file(path("out.mp3"));

        CheckOptions opt;
        opt.expect_version_id = c.version_id;
        opt.expect_sampling_frequency = c.sampling_frequency;
        opt.expect_mode = c.mode;
        opt.expect_protection_bit = c.protection_bit;
        opt.expect_bitrate_index = c.bitrate_index;
        const krel::test::StreamCheck check = check_stream(mp3, opt);
        ASSERT_TRUE(check.ok) << check.describe();
        // Constant bitrate too: the file begins with its information frame.
        EXPECT_TRUE(check.frames.front().info_frame);

        const krel::test::Decoded d = decode_mpg123(mp3);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rate, c.decoded_rate);
        EXPECT_EQ(d.channels, c.decoded_channels);
        // The information frame carries no audio, so the decoder's count is compared with the
        // checker's audio frames and not with the number of frames in the file.
        EXPECT_EQ(d.frames, check.audio_frames());
        // Every input sample decoded, behind both delays, less than a frame to spare.
        const double decoded_end =
            std::ceil(static_cast<double>(pcm.size()) * c.decoded_rate / c.rate) + DECODED_DELAY;
        // A Layer III frame holds 1152 samples per channel at MPEG-1 rates and 576 at the MPEG-2
        // rates, which end at 24000 Hz.
        const double framesize = c.decoded_rate > 24000 ? 1152 : 576;
        // The two bounds form a window exactly one frame wide. For the first case decoded_end is
        // 44100 + 1329 = 45429: 40 frames give 46080 samples, which is enough and below 46581,
        // while 39 frames would cut the end and 41 would be one too many.
        EXPECT_GE(static_cast<double>(d.samples_per_channel()), decoded_end);
        EXPECT_LT(static_cast<double>(d.samples_per_channel()), decoded_end + framesize);
        if (c.min_snr_db > 0) {
            EXPECT_GE(channel_snr(pcm.left, d, 0), c.min_snr_db);
            // The right channel is compared only when the decoder returned two channels; a mono
            // stream has no channel 1 to ask for.
            if (c.decoded_channels == 2) {
                EXPECT_GE(channel_snr(pcm.right, d, 1), c.min_snr_db);
            }
        }

        // Not a terminal: no settings block and no progress, only the summary line.
        const std::string summary = "out.mp3: 1.0 s, " + std::to_string(d.frames) + " frames, ";
        // rfind with position 0 can match only at the very start, so this is a starts-with test:
        // nothing may be printed before the summary.
        EXPECT_EQ(r.err.rfind(summary, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(", " + std::to_string(mp3.size()) + " bytes\n"), std::string::npos)
            << r.err;
        // The output rate, and where it came from when the input had another.
        char rate[64];
        // %g drops trailing zeros, so 44100 becomes "44.1 kHz", 22050 "22.05 kHz" and 48000 "48
        // kHz".
        std::snprintf(rate, sizeof rate, "%g kHz", c.decoded_rate / 1000.0);
        std::string rate_text = rate;
        if (c.decoded_rate != c.rate) {
            // The buffer is reused, its first text being already copied into rate_text. The raw
            // case ends up as "16 kHz (resampled from 32 kHz)".
            std::snprintf(rate, sizeof rate, " (resampled from %g kHz)", c.rate / 1000.0);
            rate_text += rate;
        }
        EXPECT_NE(r.err.find(" frames, " + rate_text + ", "), std::string::npos) << r.err;
        // A single newline proves that the summary is the whole of standard error, with no warning
        // or settings after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Comparing the complete directory listing also catches a temporary file left behind,
        // whatever its name.
        EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "out.mp3"}));
        // Without this the next case would be refused, since the options here do not include
        // --force.
        fs::remove(path("out.mp3"));
    }
}

// Checks the information frame and the ID3v1 tag independently of each other, for variable and
// constant bitrate. The order of writing matters: the byte count stored in the frame must cover
// the stream but not the tag behind it.
TEST_F(Krelenc, VbrFileCarriesItsCompletedInformationFrameAndTheTag) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const Pcm pcm = make_pcm(2, 44100, 1.5);
    write_file(path("in.wav"), make_wav(pcm));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // What the finished file must contain. Both are checked when false too, so a frame or tag
        // that appears unasked fails the case.
        bool info_frame, tag;
        bool titled = false;  // the first case's tag fields
    } cases[] = {
        {"information frame and tag",
         {"--vbr", "-V", "5", "--title", "A title that is longer than thirty", "--artist", "Artist",
          "--year", "2024", "--track", "7", "--genre", "rock", "--id3v1-only"},
         true,
         true,
         true},
        {"information frame only", {"--vbr-quality", "2", "-q", "9"}, true, false},
        {"neither", {"--vbr", "--no-info-frame"}, false, false},
        {"constant bitrate with a tag",
         {"-q", "9", "--comment", "hello", "--genre", "0", "--id3v1-only"},
         true,
         true},
        {"constant bitrate without the frame", {"-q", "9", "--no-info-frame"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.push_back("in.wav");
        args.push_back("out.mp3");
        const Outcome r = krelenc(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<unsigned char> mp3 = read_file(path("out.mp3"));
        // Makes the subtractions of 128 further down valid: with a file shorter than the tag, the
        // unsigned size would wrap and the pointers would leave the buffer.
        ASSERT_GT(mp3.size(), 1000u);

        CheckOptions opt;
        // The checker is told about a trailing tag only where one is expected, so the stream has
        // to account for the file's other bytes by itself.
        opt.allow_trailing_id3 = c.tag;
        const krel::test::StreamCheck check = check_stream(mp3, opt);
        ASSERT_TRUE(check.ok) << check.describe();
        EXPECT_EQ(check.frames.front().info_frame, c.info_frame);
        const krel::test::Decoded d = decode_mpg123(mp3);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.frames, check.audio_frames());

        // An ID3v1 tag is always 128 bytes, at the very end of the file.
        const size_t audio_bytes = mp3.size() - (c.tag ? 128 : 0);
        krel::VbrFrameInfo info{};
        const int parsed = krel::vbr_frame_parse(&info, mp3.data(), mp3.size());
        // The parser returns 1 when it recognises an information frame and 0 when the stream
        // starts with an ordinary frame; the second result is required of the --no-info-frame
        // cases.
        EXPECT_EQ(parsed, c.info_frame ? 1 : 0);
        if (c.info_frame) {
            EXPECT_EQ(info.flags, 15);
            // Two counts with different scope: the frame count leaves out the information frame
            // itself, while the byte count below includes it, being the file size less the tag.
            EXPECT_EQ(info.frame_count, check.audio_frames());
            EXPECT_EQ(static_cast<size_t>(info.byte_count), audio_bytes);  // the tag came after
            EXPECT_EQ(info.sample_rate, 44100);
        }

        // The size is tested first so that the comparison never reads before the start of the
        // buffer.
        const bool tagged =
            mp3.size() > 128 && std::memcmp(mp3.data() + mp3.size() - 128, "TAG", 3) == 0;
        EXPECT_EQ(tagged, c.tag);
        if (c.titled) {
            // Offsets follow the ID3v1 layout: title at 3, artist at 33, year at 93, comment at
            // 97, genre in the last byte. Text fields have a fixed width and are padded with
            // spaces here, so "Artist" is followed by 24 of them to fill its 30 bytes.
            const unsigned char* tag = mp3.data() + mp3.size() - 128;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 3), 30),
                      "A title that is longer than th");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 33), 30),
                      "Artist" + std::string(24, ' '));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 93), 4), "2024");
            // A zero at 125 followed by a non-zero byte at 126 is the ID3v1.1 way to store a track
            // number, taken from the last two bytes of the comment field.
            EXPECT_EQ(tag[125], 0);
            EXPECT_EQ(tag[126], 7);
            EXPECT_EQ(tag[127], 17);  // Rock
            EXPECT_NE(r.err.find("warning: --title cut to 30 characters"), std::string::npos)
                << r.err;
        } else if (c.tag) {
            // No track was given in this case, so the comment keeps its full 30 bytes, up to and
            // including offset 126. The genre was given as the number 0 and must arrive as byte 0,
            // not as an unset value.
            const unsigned char* tag = mp3.data() + mp3.size() - 128;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 97), 30),
                      "hello" + std::string(25, ' '));
            EXPECT_EQ(tag[127], 0);
        }
        EXPECT_NE(r.err.find(", " + std::to_string(mp3.size()) + " bytes\n"), std::string::npos)
            << r.err;
        fs::remove(path("out.mp3"));
    }
}

// One reference encoding made from a regular file serves for the whole test. The piped runs must
// match it byte for byte, and the tagged run must begin with it.
TEST_F(Krelenc, PipesFromStandardInputToStandardOutput) {
    // A streamed WAV has no size: 0 or 0xFFFFFFFF, read to the end of the pipe.
    const Pcm pcm = make_pcm(2, 44100, 1.0);
    write_file(path("in.wav"), make_wav(pcm));
    WavLayout unsized;
    unsized.data_size = 0;
    write_file(path("zero.wav"), make_wav(pcm, unsized));
    unsized.data_size = 0xFFFFFFFFu;
    write_file(path("max.wav"), make_wav(pcm, unsized));
    // A stream that cannot be rewritten has no information frame.
    ASSERT_EQ(krelenc({"-q", "9", "--no-info-frame", "in.wav", "file.mp3"}).status, 0);
    const std::vector<unsigned char> from_file = read_file(path("file.mp3"));
    // Two empty files would also compare equal, so the reference has to hold something before the
    // comparisons below mean anything.
    ASSERT_FALSE(from_file.empty());

    for (const char* name : {"zero.wav", "max.wav"}) {
        SCOPED_TRACE(name);
        // cat puts a real pipe on standard input, which cannot report a size or seek. The first
        // dash names the input and the second the output. A shell pipeline returns the status of
        // its last command, so the value tested is the encoder's.
        ASSERT_EQ(run_shell(dir, std::string("cat ") + name + " | '" + KRELENC +
                                     "' -q 9 --no-info-frame - - > piped.mp3 2> err.txt"),
                  0)
            << read_text(path("err.txt"));
        EXPECT_EQ(read_file(path("piped.mp3")), from_file);  // the same samples, the same bytes
        const std::string err = read_text(path("err.txt"));
        EXPECT_NE(err.find("stdin: warning: the data size is "), std::string::npos) << err;
        // The needle spans a line break: the warning must be followed directly by the summary,
        // which calls the output "stdout" because it has no file name.
        EXPECT_NE(err.find("reading the samples to the end of the file\nstdout: 1.0 s, "),
                  std::string::npos)
            << err;
    }

    // Standard input as a file, a tag on standard output: the tag follows the stream.
    const Outcome r =
        krelenc({"-q", "9", "--title", "piped", "--id3v1-only", "-", "-"}, "in.wav", "tagged.mp3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> tagged = read_file(path("tagged.mp3"));
    // This run did not ask for --no-info-frame, yet exactly 128 bytes are added to a reference
    // made with it. Writing to "-" therefore leaves the information frame out by itself, even when
    // standard output is a file.
    ASSERT_EQ(tagged.size(), from_file.size() + 128);
    EXPECT_TRUE(std::equal(from_file.begin(), from_file.end(), tagged.begin()));
    // The title field starts right after the three letters "TAG", so eight bytes show both that
    // the tag begins where the stream ends and that it holds the title.
    EXPECT_EQ(std::memcmp(tagged.data() + from_file.size(), "TAGpiped", 8), 0);
}

TEST_F(Krelenc, RefusesToOverwriteWithoutForce) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    write_file(path("in.wav"), make_wav(make_pcm(1, 44100, 0.5)));
    // Contents that are no MP3 and easy to recognise, so a refused run that had already truncated
    // or replaced the file would show.
    write_file(path("out.mp3"), "keep me");
    Outcome r = krelenc({"in.wav", "out.mp3"});
    // Status 4 is the one for an output that cannot be written; an existing file counts as that
    // and not as a usage error.
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("out.mp3: exists (use --force to overwrite)"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(path("out.mp3")), "keep me");

    r = krelenc({"--force", "-q", "9", "in.wav", "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> mp3 = read_file(path("out.mp3"));
    EXPECT_TRUE(decode_mpg123(mp3).ok);
    EXPECT_TRUE(check_stream(mp3).ok);
    EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "out.mp3"}));  // no temporary file left
}

// Each case reaches the input file by a different route and passes --force, so the refusal has to
// come from recognising the file itself and not from the check for an existing output.
TEST_F(Krelenc, NeverWritesOntoTheInput) {
    const std::string wav = make_wav(make_pcm(2, 44100, 0.5));
    write_file(path("in.wav"), wav);
    // A hard link is a second name of the same inode: comparing paths, even resolved ones, would
    // not reveal it.
    ASSERT_EQ(link(path("in.wav").c_str(), path("hard.mp3").c_str()), 0);
    // The link text is relative and is resolved from the directory that holds the link, so it
    // points at the in.wav beside it.
    ASSERT_EQ(symlink("in.wav", path("soft.mp3").c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The file to put on standard input. With "-" as the input the encoder is given no name to
        // compare, only an open descriptor.
        std::string stdin_file;
    } cases[] = {
        {"same name", {"--force", "-o", "in.wav", "in.wav"}, ""},
        {"same name by another path", {"--force", "-o", "./in.wav", "in.wav"}, ""},
        {"hard link", {"--force", "in.wav", "hard.mp3"}, ""},
        {"symbolic link", {"--force", "in.wav", "soft.mp3"}, ""},
        {"standard input is the output", {"--force", "-o", "in.wav", "-"}, "in.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = krelenc(c.args, c.stdin_file);
        EXPECT_EQ(r.status, 4) << r.err;
        // An existing output also gives status 4, so the message is needed to tell which of the
        // two refusals happened.
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        // Compared with the copy kept in memory. Reading through one of the links would not do, as
        // they lead to the same data.
        EXPECT_EQ(read_text(path("in.wav")), wav);
        EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "hard.mp3", "soft.mp3"}));
    }
}

// A table of runs that must fail. The input files are prepared once and every case is expected to
// leave the directory exactly as it was, so the cases do not depend on their order and need no
// tidying between them.
TEST_F(Krelenc, FailuresExitWithTheirOwnStatusAndLeaveNoOutput) {
    const Pcm pcm = make_pcm(2, 44100, 0.5);
    write_file(path("in.wav"), make_wav(pcm));
    write_file(path("text.wav"), "this is not a WAV file at all\n");
    WavLayout adpcm;
    adpcm.format_tag = 2;
    write_file(path("adpcm.wav"), make_wav(pcm, adpcm));
    krel::test::Samples six = krel::test::widen(pcm, 16);
    six.channels = 6;  // the same samples read as three frames of six channels
    // Integer division rounds down to whole frames of six values: 44101 values would become 7350 *
    // 6 = 44100. A partial last frame would make the file wrong in a second way.
    six.ints.resize(six.ints.size() / 6 * 6);
    write_file(path("six.wav"), make_wav(six));
    std::string no_data = make_wav(pcm);
    // 12 bytes of RIFF header plus a format chunk of 8 + 16 bytes make 36. The cut falls just
    // before the 8-byte header of the data chunk, so the format is readable but no samples are
    // announced.
    no_data.resize(36);  // RIFF, WAVE and the format chunk only
    write_file(path("nodata.wav"), no_data);
    const std::set<std::string> inputs{"in.wav", "text.wav", "adpcm.wav", "six.wav", "nodata.wav"};

    struct Case {
        const char* name;
        std::vector<std::string> args;
        // 2 is a usage error, 3 an input that cannot be read and 4 an output that cannot be
        // written, as the help text lists them.
        int status;
        const char* message;  // expected on standard error
    } cases[] = {
        {"unknown option", {"--no-such-option", "in.wav", "out.mp3"}, 2, "no-such-option"},
        {"bad number", {"-b", "12x", "in.wav", "out.mp3"}, 2, "--bitrate: '12x' is not a number"},
        {"bad mode", {"-m", "quad", "in.wav", "out.mp3"}, 2, "--mode: 'quad'"},
        {"genre number too big", {"--genre", "300", "in.wav", "out.mp3"}, 2, "not a genre name"},
        {"VBR quality out of range", {"-V", "10", "in.wav", "out.mp3"}, 2, "--vbr-quality"},
        // The help says 1..9, and so does the message.
        {"quality out of range",
         {"-q", "10", "in.wav", "out.mp3"},
         2,
         "--quality: '10' is not a number from 1 to 9"},
        {"highpass above lowpass: nothing left",
         {"--highpass", "9000", "--lowpass", "8000", "in.wav", "out.mp3"},
         2,
         "--highpass 9000 Hz is not below --lowpass 8000 Hz: no audio would be left"},
        {"raw float of 16 bits",
         {"--raw", "--raw-float", "--raw-bits", "16", "in.wav", "out.mp3"},
         2,
         "--raw-float: samples of 16 bits"},
        {"no name", {"-b", "128"}, 2, "no input file"},
        {"-o for two inputs", {"-o", "x.mp3", "in.wav", "text.wav"}, 2, "2 inputs given"},
        {"missing input", {"missing.wav", "out.mp3"}, 3, "missing.wav: No such file or directory"},
        {"not a WAV file", {"text.wav", "out.mp3"}, 3, "text.wav: not a WAV, AIFF or FLAC file"},
        {"compressed WAV",
         {"adpcm.wav", "out.mp3"},
         3,
         "adpcm.wav: not PCM (compressed WAV, format 0x0002)"},
        {"six channels",
         {"six.wav", "out.mp3"},
         3,
         "six.wav: 6 channels: only 1 or 2 channels are supported"},
        {"no data chunk", {"nodata.wav", "out.mp3"}, 3, "nodata.wav: no data chunk"},
        // The command line checks rates and bitrates itself: usage errors in
        // its own words (the engine's texts are for component clients).
        {"illegal bitrate",
         {"-b", "330", "in.wav", "out.mp3"},
         2,
         "--bitrate: 330 kbit/s is not a bitrate: use 32, 40,"},
        {"illegal output rate",
         {"--resample", "11025", "in.wav", "out.mp3"},
         2,
         "--resample: 11025 Hz is not an output rate"},
        {"quality 0",
         {"-q", "0", "in.wav", "out.mp3"},
         2,
         "--quality: '0' is not a number from 1 to 9"},
        {"no such directory",
         {"in.wav", "nodir/out.mp3"},
         4,
         "nodir/out.mp3: cannot create a file there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = krelenc(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Only a wrong command line earns the pointer to --help; for an unreadable input or an
        // impossible output it would be no use.
        if (c.status == 2) {
            EXPECT_NE(r.err.find("Try 'krelenc --help'"), std::string::npos) << r.err;
        }
        EXPECT_EQ(entries(), inputs);  // neither the output nor a temporary file
    }

    // Standard output that cannot take the stream.
    const Outcome full = run_krelenc(dir, {"in.wav", "-"}, "", "/dev/full");
    // /dev/full opens normally and fails each write with ENOSPC, so this error appears in the
    // middle of encoding and not while the command line or the input is checked.
    EXPECT_EQ(full.status, 4) << full.err;
    EXPECT_NE(full.err.find("stdout: No space left on device"), std::string::npos) << full.err;
}

// Two ways for a run to end badly: an output name that can never be replaced, and a signal in the
// middle of encoding. The second part forks the encoder by hand because the test has to keep its
// input open and signal it at a chosen moment.
TEST_F(Krelenc, AFailedOrInterruptedRunLeavesNoOutput) {
    const std::string wav = make_wav(make_pcm(2, 44100, 0.5));
    write_file(path("in.wav"), wav);

    // A directory under the output name is refused before anything is written.
    ASSERT_EQ(mkdir(path("taken.mp3").c_str(), 0755), 0);
    const Outcome r = krelenc({"--force", "-q", "9", "in.wav", "taken.mp3"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("taken.mp3: Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "taken.mp3"}));
    // A rename or a copy into a directory would have put a file inside it, which the listing above
    // would not show.
    EXPECT_TRUE(fs::is_empty(path("taken.mp3")));

    // Interrupted while it waits for more input: while it runs only the
    // temporary file exists, and the signal takes that with it.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(feed[1]);
        // The read end of the pipe becomes the encoder's standard input; the child has already
        // dropped its copy of the write end.
        dup2(feed[0], 0);
        const int null = open("/dev/null", O_WRONLY);
        // _exit and not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffers a second time. 126 marks a failed preparation and 127 a
        // program that could not be started, as in the shell.
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(null, 2);
        execl(KRELENC.c_str(), KRELENC.c_str(), "-q", "9", "-", "out.mp3",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    // 8192 bytes are 2048 stereo sample frames, while the header promises 22050, so the encoder
    // starts work and then blocks on the pipe. The whole piece is small enough for the pipe's
    // buffer, and the write returns in full.
    const std::string head = wav.substr(0, 44 + 8192);  // the header and some samples
    ASSERT_EQ(write(feed[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string temp;
    // Polls for the temporary file at 10 ms intervals, up to 500 times, so about five seconds at
    // most. A signal sent before the file exists would prove nothing about its removal.
    for (int i = 0; i < 500 && temp.empty(); ++i) {
        for (const std::string& e : entries())
            if (e.rfind(".out.mp3.krelenc-", 0) == 0) temp = e;
        if (temp.empty()) usleep(10000);
    }
    // An expectation and not an assertion, because returning here would leave the child running
    // and unreaped.
    EXPECT_FALSE(temp.empty()) << "no temporary file appeared";
    EXPECT_EQ(entries().count("out.mp3"), 0u);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Closed only after the child has been reaped. Closing it earlier would signal the end of the
    // input, and the encoder might finish normally before the signal reached it.
    close(feed[1]);
    // The process must die of the signal itself. One that caught it, tidied up and then exited
    // with a status of its own would fail here, and a calling shell could not tell that it was
    // interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "taken.mp3"}));
}

// The same truncated WAV is read twice, from a file and through a pipe. The file's size exposes
// the shortfall at once, the pipe only when it runs dry, so the warnings differ while status and
// encoded bytes must agree.
TEST_F(Krelenc, EncodesWhatATruncatedFileHoldsAndSaysSo) {
    const Pcm pcm = make_pcm(2, 44100, 1.0);
    WavLayout f;
    // The full data is 44100 * 4 = 176400 bytes. Dropping 88201 leaves 88199, which is 22049 whole
    // sample frames and 3 bytes of another; those 3 bytes are the ones reported as ignored.
    f.drop_tail = pcm.size() * 2 + 1;  // half the samples and one byte of a sample frame
    write_file(path("cut.wav"), make_wav(pcm, f));
    // A file shorter than its data size is read to its end; a pipe ends early.
    // The input was incomplete: the status says so, the output is written.
    const Outcome r = krelenc({"-q", "9", "cut.wav", "out.mp3"});
    ASSERT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("cut.wav: warning: the data size (176400 bytes) is larger than the file: "
                         "reading to its end"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("trailing byte(s) of an incomplete sample ignored"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("out.mp3: 0.5 s, "), std::string::npos) << r.err;
    const krel::test::Decoded d = decode_mpg123(read_file(path("out.mp3")));
    ASSERT_TRUE(d.ok) << d.error;
    // The samples read (22049 per channel) are encoded to their end.
    EXPECT_GE(d.samples_per_channel(), 22049 + DECODED_DELAY);
    // 22049 + 1329 = 23378 samples are needed, so 21 frames of 1152 (24192) fit between the
    // bounds. Padding the missing half with silence would go far beyond the upper one.
    EXPECT_LT(d.samples_per_channel(), 22049 + DECODED_DELAY + 1152);

    ASSERT_EQ(run_shell(dir, "cat cut.wav | '" + KRELENC + "' -q 9 - piped.mp3 2> err.txt"), 6);
    const std::string err = read_text(path("err.txt"));
    EXPECT_NE(err.find("stdin: warning: the data ends early (88199 of 176400 bytes)"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(path("piped.mp3")), read_file(path("out.mp3")));
}

// Runs a shell command line with a terminal as standard error (and standard
// input from feed when it is not -1); what the terminal showed.
std::string on_terminal(const std::string& dir, const std::string& command, pid_t* child = nullptr,
                        int feed = -1, const std::string& stop_at = "") {
    // The parent's end of the pseudo-terminal: whatever the child prints to its terminal can be
    // read from here.
    int master = -1;
    // forkpty gives the child a new terminal as standard input, output and error. The redirections
    // below then take away the ones that should not be a terminal, and standard error stays.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(null, 1);  // the stream goes elsewhere
        if (feed >= 0) dup2(feed, 0);
        // With exec a single command replaces the shell, so pid is the encoder and the signal
        // below reaches it directly. In a pipeline the word applies only to the first command, and
        // pid remains the shell.
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child != nullptr) *child = pid;
    std::string seen;
    char buf[4096];
    ssize_t n;
    // Linux reports the end of a pseudo-terminal as a read error (EIO) once the last process has
    // closed its side, so a negative result is the normal way out of this loop.
    while ((n = read(master, buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<size_t>(n));
        // The search runs over everything seen so far, because one read may deliver only part of
        // the text. The child has not been reaped yet, so pid cannot have passed to another
        // process.
        if (!stop_at.empty() && seen.find(stop_at) != std::string::npos) {
            kill(pid, SIGINT);  // as Ctrl-C would
        }
    }
    close(master);
    int status = 0;
    // Reaps the child. Its status is dropped, and callers judge a run by the text returned.
    waitpid(pid, &status, 0);
    return seen;
}

// Every "[ NN%]" of the progress lines, in order.
std::vector<int> percents(const std::string& seen) {
    std::vector<int> found;
    // The optional spaces allow for padded numbers: "[  5%]" yields 5 and "[100%]" yields 100. The
    // pattern is compiled once and kept for later calls.
    static const std::regex pattern(R"(\[ *([0-9]+)%\])");
    for (auto it = std::sregex_iterator(seen.begin(), seen.end(), pattern);
         it != std::sregex_iterator(); ++it)
        found.push_back(std::stoi((*it)[1]));
    return found;
}

TEST_F(Krelenc, ShowsSettingsAndProgressOnlyOnATerminal) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 3.0)));
    write_file(path("mpeg2.wav"), make_wav(make_pcm(2, 22050, 3.0)));
    // Common start of the command lines. The quotes keep a program path with spaces in one piece,
    // and --force lets the runs below write out.mp3 again and again.
    const std::string k = "'" + KRELENC + "' -q 9 --force ";

    std::string seen = on_terminal(dir, k + "in.wav out.mp3");
    EXPECT_NE(seen.find("Encoding in.wav to out.mp3"), std::string::npos) << seen;
    // The command line's own summary: no placeholder address, no engine
    // jargon; those lines come with --verbose.
    EXPECT_NE(seen.find("  44.1 kHz joint stereo, 128 kbit/s, quality 9"), std::string::npos)
        << seen;
    // Texts that belong to the engine's own report and must stay out of the default display.
    for (const char* engine_text : {"krelcom.invalid", "qval=", "kbps", "(11.0x)"})
        EXPECT_EQ(seen.find(engine_text), std::string::npos) << engine_text << " in " << seen;
    seen = on_terminal(dir, k + "--verbose in.wav out.mp3");
    EXPECT_NE(seen.find("Encoding as 44.1 kHz 128 kbps j-stereo MPEG1 LayerIII"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("[100%] frame "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" left"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nout.mp3: 3.0 s, "), std::string::npos) << seen;  // the line was ended

    // MPEG-2 codes more frames than a frame count estimate says: the share
    // of the input read never passes 100%.
    seen = on_terminal(dir, k + "-b 32 mpeg2.wav out2.mp3");
    const std::vector<int> shares = percents(seen);
    // back() on an empty vector is undefined, so the test stops here if no percentage was shown at
    // all.
    ASSERT_FALSE(shares.empty()) << seen;
    // Equal neighbours are allowed, as two updates may round to the same percentage, but the share
    // must never go back.
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << seen;
    EXPECT_EQ(shares.back(), 100) << seen;

    // Piped input of unknown length: no total and no time left made up.
    WavLayout unsized;
    unsized.data_size = 0xFFFFFFFFu;
    write_file(path("unsized.wav"), make_wav(make_pcm(2, 44100, 3.0), unsized));
    seen = on_terminal(dir, "cat unsized.wav | " + k + "- piped.mp3");
    EXPECT_NE(seen.find("frame "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" of audio, "), std::string::npos) << seen;
    // Not a single percent sign may appear, since a share can be worked out only from a known
    // total.
    EXPECT_EQ(seen.find('%'), std::string::npos) << seen;
    EXPECT_EQ(seen.find(" left"), std::string::npos) << seen;

    // A batch: a line per file as it completes, and the overall line.
    seen = on_terminal(dir, k + "-j 2 in.wav mpeg2.wav");
    // No output is named, so each input gets an MP3 of its own name. Two jobs may finish in either
    // order, and the checks for the file lines do not depend on which came first.
    EXPECT_NE(seen.find("[2 of 2 files done]"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nin.mp3: 3.0 s, "), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nmpeg2.mp3: 3.0 s, "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Encoding in.wav"), std::string::npos) << seen;  // no settings per file

    // Comparing with the empty string covers settings, progress, summary and warnings at once, on
    // the terminal where they would otherwise appear.
    EXPECT_EQ(on_terminal(dir, k + "--quiet in.wav out.mp3"), "");
    EXPECT_EQ(on_terminal(dir, k + "-s in.wav out.mp3"), "");
}

// Interrupts the encoder once its first progress line is visible. The input comes through a pipe
// that stays open and holds only the start of the file, so the run cannot finish before the
// signal.
TEST_F(Krelenc, CtrlCEndsTheProgressLineAndTakesTheTemporaryFile) {
    const std::string wav = make_wav(make_pcm(2, 44100, 3.0));
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    // The header and some samples, then it waits for more.
    const std::string head = wav.substr(0, 44 + 32768);  // within a pipe's buffer
    // Nothing reads from the pipe yet, so the whole piece has to fit into its buffer; a longer one
    // would block this write for good. The 32768 bytes are 8192 of the 132300 sample frames
    // promised by the header.
    ASSERT_EQ(write(feed[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const std::string seen =
        on_terminal(dir, "'" + KRELENC + "' -q 9 - out.mp3", nullptr, feed[0], "frame ");
    // Both ends stay open until on_terminal has returned, because closing the write end sooner
    // could let the encoder see the end of its input.
    close(feed[0]);
    close(feed[1]);
    ASSERT_NE(seen.find("frame "), std::string::npos) << seen;
    ASSERT_FALSE(seen.empty());
    // Without the final newline the shell's prompt would land on the unfinished progress line.
    EXPECT_EQ(seen.back(), '\n') << seen;
    // The input never was a file here, so an empty directory means that neither the output nor its
    // temporary file remains.
    EXPECT_TRUE(entries().empty());
}

// ---- Output names and the output guard ----------------------------------------------

TEST_F(Krelenc, ForcedWavNamesAreInputsNeverOutputs) {
    // "krelenc --force *.wav" once took the second file for the output.
    const std::string a = make_wav(make_pcm(2, 44100, 0.5));
    // Differs from a.wav in channels and rate, so the two results can be told apart.
    const std::string b = make_wav(make_pcm(1, 32000, 0.5));
    write_file(path("a.wav"), a);
    write_file(path("b.wav"), b);
    // With two names the last one could be read as the output. The .wav ending makes it a second
    // input, and both get an MP3 beside them.
    Outcome r = krelenc({"--force", "-q", "9", "a.wav", "b.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(path("a.wav")), a);
    EXPECT_EQ(read_text(path("b.wav")), b);
    EXPECT_EQ(entries(), (std::set<std::string>{"a.wav", "b.wav", "a.mp3", "b.mp3"}));
    // Only b.wav has this rate, so b.mp3 was made from it and not from a.wav.
    EXPECT_EQ(decode_mpg123(read_file(path("b.mp3"))).rate, 32000);

    // A name that holds audio is never overwritten, whatever it is called.
    for (const char* head : {"RIFF", "FORM", "fLaC"}) {
        SCOPED_TRACE(head);
        // Only the first four bytes look like an audio file, and the name ends in .mp3: the
        // refusal has to come from the contents.
        const std::string keep = std::string(head) + " and more bytes";
        write_file(path("audio.mp3"), keep);
        r = krelenc({"--force", "a.wav", "audio.mp3"});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("audio.mp3: holds audio input"), std::string::npos) << r.err;
        EXPECT_EQ(read_text(path("audio.mp3")), keep);
    }
}

// An output is normally put in place by replacing the old file, which would destroy a device, a
// FIFO or a link. The two encodings made first, with and without an information frame, show which
// kind of stream each target received.
TEST_F(Krelenc, DevicesAndFifosAreWrittenInPlaceAndLinksKept) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 0.5)));
    ASSERT_EQ(krelenc({"-q", "9", "in.wav", "ref.mp3"}).status, 0);
    const std::vector<unsigned char> ref = read_file(path("ref.mp3"));
    // What a stream that cannot be rewritten carries: no information frame.
    ASSERT_EQ(krelenc({"-q", "9", "--no-info-frame", "in.wav", "plain.mp3"}).status, 0);
    const std::vector<unsigned char> plain = read_file(path("plain.mp3"));

    // /dev/null stays the device (as root it was once replaced by a file).
    struct stat before, after;
    ASSERT_EQ(stat("/dev/null", &before), 0);
    Outcome r = krelenc({"--force", "-q", "9", "-o", "/dev/null", "in.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat("/dev/null", &after), 0);
    // Type, device number and inode together show that the same node is still there. A regular
    // file or a newly made node under that name would change at least one of them.
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A FIFO is written, not replaced; its reader gets the whole stream.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // The reader runs in the background because opening a FIFO for writing blocks until someone
    // reads. The encoder's status is saved in s before wait replaces it, and wait makes sure that
    // from_fifo.mp3 is complete before it is compared.
    ASSERT_EQ(run_shell(dir, "{ cat fifo > from_fifo.mp3 & } ; '" + KRELENC +
                                 "' --force -q 9 -o fifo in.wav 2> err.txt; s=$?; wait; exit $s"),
              0)
        << read_text(path("err.txt"));
    struct stat fifo;
    // lstat looks at the name itself and does not follow a link that might have taken its place.
    ASSERT_EQ(lstat(path("fifo").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    // --no-info-frame was not given, yet the bytes equal the plain encoding: for an output that
    // cannot seek the frame is left out without being asked.
    EXPECT_EQ(read_file(path("from_fifo.mp3")), plain);

    // A VBR stream into a FIFO cannot get its information frame, and says so once.
    ASSERT_EQ(run_shell(dir, "{ cat fifo > vbr.mp3 & } ; '" + KRELENC +
                                 "' --vbr -q 9 -o fifo in.wav 2> err.txt; s=$?; wait; exit $s"),
              0);
    const std::string err = read_text(path("err.txt"));
    const std::string note =
        "fifo: warning: the output cannot seek, so this stream carries no information frame "
        "(players cannot seek it, show its length or trim its padding)";
    EXPECT_NE(err.find(note), std::string::npos) << err;
    // The first and the last occurrence are at the same place, so the warning was printed exactly
    // once.
    EXPECT_EQ(err.find(note), err.rfind(note)) << err;
    const std::vector<unsigned char> vbr = read_file(path("vbr.mp3"));
    const krel::test::StreamCheck vbr_check = check_stream(vbr);
    ASSERT_TRUE(vbr_check.ok) << vbr_check.describe();
    EXPECT_FALSE(vbr_check.frames.front().info_frame);

    // A symbolic link: its target is replaced (keeping its mode), the link stays.
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("real/target.mp3"), "old contents");
    // An unusual mode, open to others but not to the group, which a newly created file would
    // hardly get by default. Finding it again means that it was carried over.
    ASSERT_EQ(chmod(path("real/target.mp3").c_str(), 0604), 0);
    ASSERT_EQ(symlink("real/target.mp3", path("link.mp3").c_str()), 0);
    r = krelenc({"--force", "-q", "9", "in.wav", "link.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat link_st, target_st;
    // lstat describes the link, whereas the stat further down follows it to the target.
    ASSERT_EQ(lstat(path("link.mp3").c_str(), &link_st), 0);
    EXPECT_TRUE(S_ISLNK(link_st.st_mode));
    EXPECT_EQ(read_file(path("real/target.mp3")), ref);
    ASSERT_EQ(stat(path("real/target.mp3").c_str(), &target_st), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions with the set-id
    // and sticky bits.
    EXPECT_EQ(target_st.st_mode & 07777, 0604u);
    std::set<std::string> real;  // no temporary file left beside the target
    for (const auto& e : fs::directory_iterator(path("real"))) real.insert(e.path().filename());
    EXPECT_EQ(real, (std::set<std::string>{"target.mp3"}));

    // A replaced file keeps its mode.
    write_file(path("private.mp3"), "old");
    // Losing this mode would matter most: a replacement made with default permissions could open a
    // private file to other users.
    ASSERT_EQ(chmod(path("private.mp3").c_str(), 0600), 0);
    ASSERT_EQ(krelenc({"--force", "-q", "9", "in.wav", "private.mp3"}).status, 0);
    struct stat priv;
    ASSERT_EQ(stat(path("private.mp3").c_str(), &priv), 0);
    EXPECT_EQ(priv.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path("private.mp3")), ref);
}

// Three WAV files hold the same samples and differ in the size their headers state: correct, zero
// and too small. Reading to the end of the file must give the same MP3 for each.
TEST_F(Krelenc, WavWithDataSizeZeroIsReadToItsEnd) {
    // Once an empty stream and exit 0 although audio followed.
    const Pcm pcm = make_pcm(2, 44100, 1.0);
    write_file(path("exact.wav"), make_wav(pcm));
    WavLayout form;
    form.data_size = 0;
    write_file(path("zero.wav"), make_wav(pcm, form));
    // --ignore-length reads past a data size that is too small.
    form.data_size = 4000;
    // 4000 bytes announce only 1000 of the 44100 sample frames. Such a size looks plausible, so
    // reading past it has to be requested with --ignore-length, while a size of 0 is handled
    // without an option.
    write_file(path("small.wav"), make_wav(pcm, form));
    ASSERT_EQ(krelenc({"-q", "9", "exact.wav", "exact.mp3"}).status, 0);
    const Outcome zero = krelenc({"-q", "9", "zero.wav", "zero.mp3"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    EXPECT_NE(zero.err.find("zero.wav: warning: the data size is 0: reading the samples to the end "
                            "of the file"),
              std::string::npos)
        << zero.err;
    EXPECT_EQ(read_file(path("zero.mp3")), read_file(path("exact.mp3")));
    const Outcome small = krelenc({"-q", "9", "--ignore-length", "small.wav", "small.mp3"});
    ASSERT_EQ(small.status, 0) << small.err;
    // Had the stated size been obeyed, this file would hold a small fraction of a second and could
    // not match.
    EXPECT_EQ(read_file(path("small.mp3")), read_file(path("exact.mp3")));
}

// An option that has no effect is no error: the run succeeds with status 0, but each such option
// is named in a warning.
TEST_F(Krelenc, IgnoredSettingsAreNamed) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 0.5)));
    const struct Case {
        std::vector<std::string> options;
        const char* warning;
    } cases[] = {
        {{"--vbr", "-b", "320"},
         "warning: --vbr is ignored at 320 kbit/s: the stream has a constant bitrate"},
        {{"--rate", "8000"}, "warning: --rate is ignored without --raw"},
        {{"--raw-channels=1", "--raw-endianness", "big"},
         "warning: --raw-channels is ignored without --raw\nkrelenc: warning: --raw-endianness "
         "is ignored without --raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        std::vector<std::string> args = c.options;
        // The shared options follow those of the case. --force is needed because out.mp3 stays in
        // place from one case to the next.
        args.insert(args.end(), {"-q", "9", "--force", "in.wav", "out.mp3"});
        const Outcome r = krelenc(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    // The rate the bitrate chose is said, not hidden: 44.1 kHz at 96 kbit/s becomes 32 kHz.
    const Outcome r = krelenc({"-b", "96", "-q", "9", "--force", "in.wav", "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" frames, 32 kHz (resampled from 44.1 kHz), 96.0 kbit/s average, "),
              std::string::npos)
        << r.err;
}

// What the encoder says while it resolves a stream reaches standard error
// once, before the summary; a refusal the command line can name is said in
// its words alone, with the exact values asked for.
TEST_F(Krelenc, TheEncodersTextsWhileResolvingAreShownOrReplaced) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 0.5)));
    const Outcome warned = krelenc({"--highpass", "10", "-q", "9", "in.wav", "out.mp3"});
    ASSERT_EQ(warned.status, 0) << warned.err;
    const std::string warning = "Warning: highpass filter disabled.  highpass frequency to small\n";
    EXPECT_EQ(warned.err.rfind(warning, 0), 0u) << warned.err;
    EXPECT_EQ(warned.err.find(warning, 1), std::string::npos) << warned.err;
    EXPECT_NE(warned.err.find("out.mp3: 0.5 s, "), std::string::npos) << warned.err;

    const struct {
        std::vector<std::string> options;
        const char* err;
    } refusals[] = {
        {{"--vbr", "--vbr-min", "320", "--vbr-max", "64"},
         "krelenc: --vbr-min 320 kbit/s is above --vbr-max 64 kbit/s\n"},
        {{"--vbr", "--vbr-max", "8"},
         "krelenc: in.wav: --vbr-max 8 kbit/s cannot be used at the 44.1 kHz output: use 32, 40, "
         "48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320 kbit/s\n"},
        {{"--vbr", "--resample", "22050", "--vbr-min", "320"},
         "krelenc: in.wav: --vbr-min 320 kbit/s cannot be used at the 22.05 kHz output: use 8, 16, "
         "24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144 or 160 kbit/s\n"},
    };
    for (const auto& r : refusals) {
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"in.wav", "refused.mp3"});
        const Outcome refused = krelenc(args);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_EQ(refused.err, r.err);
        EXPECT_FALSE(std::filesystem::exists(path("refused.mp3")));
    }
}

TEST_F(Krelenc, HelpListsTheExitStatusesAndVersionTheEngine) {
    const Outcome help = krelenc({"--help"}, "", "help.txt");
    EXPECT_EQ(help.status, 0);
    const std::string text = read_text(path("help.txt"));
    EXPECT_NE(text.find("Usage: krelenc [options] INPUT...\n"), std::string::npos);
    // The position of the heading is kept, and the searches below start from it, so a similar line
    // elsewhere in the help cannot satisfy them.
    const size_t exits = text.find("Exit status (of several files: the highest of theirs):\n");
    ASSERT_NE(exits, std::string::npos) << text;
    for (const char* line :
         {"  0  success", "  1  the encoder refused the configuration", "  2  usage error",
          "  3  cannot read the input", "  4  cannot write the output",
          "  5  the encoder refused quality level 0"}) {
        EXPECT_NE(text.find(line, exits), std::string::npos) << line;
    }
    EXPECT_EQ(krelenc({"-h"}, "", "h.txt").status, 0);
    // The short and the long option must print the same text, so the checks made above hold for
    // both.
    EXPECT_EQ(read_text(path("h.txt")), text);

    const Outcome version = krelenc({"--version"}, "", "version.txt");
    EXPECT_EQ(version.status, 0);
    const std::string v = read_text(path("version.txt"));
    // The version line has to come first, and the newline in the needle makes sure that nothing
    // follows the number on it.
    EXPECT_EQ(v.rfind(std::string("krelenc (KrelCom) ") + KRELCOM_VERSION + "\n", 0), 0u) << v;
    EXPECT_NE(v.find("engine version 3.70"), std::string::npos) << v;
    EXPECT_NE(v.find("model version 0.77"), std::string::npos) << v;
    EXPECT_EQ(v.find("krelcom.invalid"), std::string::npos) << v;
}

}  // namespace
