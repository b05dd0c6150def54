// The command-line encoder end to end: WAV files generated here go through
// the krelenc program; its files are decoded and walked by the stream
// checker, its refusals are checked by exit status, message and by what is
// left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/vbrtag.h"
#include "tests/support/decoder.h"
#include "tests/support/reference.h"
#include "tests/support/signals.h"
#include "tests/support/stream_checker.h"

namespace {

namespace fs = std::filesystem;
using krel::test::check_stream;
using krel::test::CheckOptions;
using krel::test::decode_mpg123;

const std::string KRELENC = std::string(KREL_BINARY_DIR) + "/krelenc";

// Decoded output lags the input by the encoder's analysis delay plus the
// decoder's 529 samples of synthesis delay.
constexpr size_t DECODED_DELAY = 1329;

// ---- Files -----------------------------------------------------------------------

void put16(std::string* s, unsigned v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string* s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A test signal: a different tone in each channel, so that a swap, a byte
// slip or a wrong byte order shows in the decoded audio.
struct Pcm {
    int channels, rate;
    std::vector<int16_t> left, right;
    size_t size() const { return left.size(); }
};

Pcm make_pcm(int channels, int rate, double seconds) {
    Pcm p{channels, rate, {}, {}};
    const size_t n = static_cast<size_t>(seconds * rate);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        p.left.push_back(static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 440 * t))));
        p.right.push_back(static_cast<int16_t>(std::lround(7000 * std::sin(2 * M_PI * 700 * t))));
    }
    if (channels == 1) p.right = p.left;
    return p;
}

std::string interleaved(const Pcm& p) {
    std::string data;
    for (size_t i = 0; i < p.size(); ++i) {
        put16(&data, static_cast<uint16_t>(p.left[i]));
        if (p.channels == 2) put16(&data, static_cast<uint16_t>(p.right[i]));
    }
    return data;
}

enum class Layout { PLAIN, EXTENSIBLE_WITH_ODD_CHUNK, RAW };
constexpr uint32_t DATA_SIZE_EXACT = 1;  // any other value is written as the data size

struct WavForm {
    Layout layout = Layout::PLAIN;
    uint32_t data_size = DATA_SIZE_EXACT;
    unsigned format_tag = 1;
    unsigned bits = 16;
    size_t drop_tail = 0;  // bytes of sample data cut from the end of the file
};

std::string make_wav(const Pcm& p, const WavForm& form = {}) {
    std::string data = interleaved(p);
    if (form.layout == Layout::RAW) return data;
    const unsigned block = form.bits / 8 * static_cast<unsigned>(p.channels);
    std::string fmt;
    put16(&fmt, form.layout == Layout::EXTENSIBLE_WITH_ODD_CHUNK ? 0xFFFE : form.format_tag);
    put16(&fmt, static_cast<unsigned>(p.channels));
    put32(&fmt, static_cast<uint32_t>(p.rate));
    put32(&fmt, static_cast<uint32_t>(p.rate) * block);
    put16(&fmt, block);
    put16(&fmt, form.bits);
    if (form.layout == Layout::EXTENSIBLE_WITH_ODD_CHUNK) {
        put16(&fmt, 22);                       // extension size
        put16(&fmt, 16);                       // valid bits
        put32(&fmt, p.channels == 1 ? 4 : 3);  // speaker mask
        const unsigned char pcm[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                       0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        fmt.append(reinterpret_cast<const char*>(pcm), 16);
    }
    std::string body = "WAVE";
    if (form.layout == Layout::EXTENSIBLE_WITH_ODD_CHUNK) {
        body += "LIST";  // an unknown chunk of odd size, then its pad byte
        put32(&body, 5);
        body += "INFOx";
        body.push_back('\0');
    }
    body += "fmt ";
    put32(&body, static_cast<uint32_t>(fmt.size()));
    body += fmt;
    body += "data";
    put32(&body,
          form.data_size == DATA_SIZE_EXACT ? static_cast<uint32_t>(data.size()) : form.data_size);
    body += data.substr(0, data.size() - form.drop_tail);
    std::string file = "RIFF";
    put32(&file,
          form.data_size == DATA_SIZE_EXACT ? static_cast<uint32_t>(body.size()) : 0xFFFFFFFFu);
    return file + body;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    const std::vector<unsigned char> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// ---- Running the program ------------------------------------------------------------

struct Outcome {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string err;  // what it wrote on standard error
};

// Runs krelenc with args; standard input and output from/to the named files
// ("" = /dev/null), standard error captured.
Outcome run_krelenc(const std::string& dir, const std::vector<std::string>& args,
                    const std::string& stdin_path = "", const std::string& stdout_path = "") {
    const std::string err_path = dir + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        const int out = stdout_path.empty()
                            ? open("/dev/null", O_WRONLY)
                            : open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(KRELENC.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KRELENC.c_str(), argv.data());
        _exit(127);
    }
    Outcome r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    const std::string err = read_text(err_path);
    unlink(err_path.c_str());
    r.err = err;
    return r;
}

// A shell pipeline in dir (for inputs that must be pipes).
int run_shell(const std::string& dir, const std::string& command) {
    const std::string line = "cd '" + dir + "' && " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Krelenc : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        ASSERT_EQ(stat(KRELENC.c_str(), &st), 0) << "build the krelenc target";
        char tmpl[] = "/tmp/krelenc_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string());
        return names;
    }
    Outcome krelenc(const std::vector<std::string>& args, const std::string& in = "",
                    const std::string& out = "") {
        return run_krelenc(dir, args, in.empty() ? "" : path(in), out.empty() ? "" : path(out));
    }
    std::string dir;
};

// Signal-to-noise ratio of a decoded channel against the input.
double channel_snr(const std::vector<int16_t>& input, const krel::test::Decoded& d, int channel) {
    const std::vector<int16_t> out = d.channel(channel);
    const size_t start = 2048, count = input.size() - start - 1024;
    return krel::test::snr_db(input, out, DECODED_DELAY, start, count);
}

// ---- Encoding -------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    int channels, rate;
    Layout layout;
    std::vector<std::string> options;
    int version_id, sampling_frequency, mode, protection_bit, bitrate_index;
    int decoded_rate, decoded_channels;
    double min_snr_db;  // per channel; 0 = not judged (the rate changes)
};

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
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Pcm pcm = make_pcm(c.channels, c.rate, 1.0);
        WavForm form;
        form.layout = c.layout;
        write_file(path("in.wav"), make_wav(pcm, form));
        std::vector<std::string> args = c.options;
        args.push_back("in.wav");
        args.push_back("out.mp3");
        const Outcome r = krelenc(args);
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
        EXPECT_FALSE(check.frames.front().info_frame);  // constant bitrate: no information frame

        const krel::test::Decoded d = decode_mpg123(mp3);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rate, c.decoded_rate);
        EXPECT_EQ(d.channels, c.decoded_channels);
        EXPECT_EQ(d.frames, check.audio_frames());
        // Every input sample decoded, behind both delays, less than a frame to spare.
        const double decoded_end =
            std::ceil(static_cast<double>(pcm.size()) * c.decoded_rate / c.rate) + DECODED_DELAY;
        const double framesize = c.decoded_rate > 24000 ? 1152 : 576;
        EXPECT_GE(static_cast<double>(d.samples_per_channel()), decoded_end);
        EXPECT_LT(static_cast<double>(d.samples_per_channel()), decoded_end + framesize);
        if (c.min_snr_db > 0) {
            EXPECT_GE(channel_snr(pcm.left, d, 0), c.min_snr_db);
            if (c.decoded_channels == 2) {
                EXPECT_GE(channel_snr(pcm.right, d, 1), c.min_snr_db);
            }
        }

        // Not a terminal: no settings block and no progress, only the summary line.
        const std::string summary = "out.mp3: 1.0 s, " + std::to_string(d.frames) + " frames, ";
        EXPECT_EQ(r.err.rfind(summary, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(", " + std::to_string(mp3.size()) + " bytes\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "out.mp3"}));
        fs::remove(path("out.mp3"));
    }
}

TEST_F(Krelenc, VbrFileCarriesItsCompletedInformationFrameAndTheTag) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const Pcm pcm = make_pcm(2, 44100, 1.5);
    write_file(path("in.wav"), make_wav(pcm));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool info_frame, tag;
    } cases[] = {
        {"information frame and tag",
         {"--vbr", "-V", "5", "--title", "A title that is longer than thirty", "--artist", "Artist",
          "--year", "2024", "--track", "7", "--genre", "rock"},
         true,
         true},
        {"information frame only", {"--vbr-quality", "2", "-q", "9"}, true, false},
        {"neither", {"--vbr", "--no-info-frame"}, false, false},
        {"constant bitrate with a tag",
         {"-q", "9", "--comment", "hello", "--genre", "0"},
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.push_back("in.wav");
        args.push_back("out.mp3");
        const Outcome r = krelenc(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<unsigned char> mp3 = read_file(path("out.mp3"));
        ASSERT_GT(mp3.size(), 1000u);

        CheckOptions opt;
        opt.allow_trailing_id3 = c.tag;
        const krel::test::StreamCheck check = check_stream(mp3, opt);
        ASSERT_TRUE(check.ok) << check.describe();
        EXPECT_EQ(check.frames.front().info_frame, c.info_frame);
        const krel::test::Decoded d = decode_mpg123(mp3);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.frames, check.audio_frames());

        const size_t audio_bytes = mp3.size() - (c.tag ? 128 : 0);
        krel::VbrFrameInfo info{};
        const int parsed = krel::vbr_frame_parse(&info, mp3.data(), mp3.size());
        EXPECT_EQ(parsed, c.info_frame ? 1 : 0);
        if (c.info_frame) {
            EXPECT_EQ(info.flags, 15);
            EXPECT_EQ(info.frame_count, check.audio_frames());
            EXPECT_EQ(static_cast<size_t>(info.byte_count), audio_bytes);  // the tag came after
            EXPECT_EQ(info.sample_rate, 44100);
        }

        const bool tagged =
            mp3.size() > 128 && std::memcmp(mp3.data() + mp3.size() - 128, "TAG", 3) == 0;
        EXPECT_EQ(tagged, c.tag);
        if (c.tag && c.info_frame) {
            const unsigned char* tag = mp3.data() + mp3.size() - 128;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 3), 30),
                      "A title that is longer than th");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 33), 30),
                      "Artist" + std::string(24, ' '));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 93), 4), "2024");
            EXPECT_EQ(tag[125], 0);
            EXPECT_EQ(tag[126], 7);
            EXPECT_EQ(tag[127], 17);  // Rock
            EXPECT_NE(r.err.find("warning: --title cut to 30 characters"), std::string::npos)
                << r.err;
        } else if (c.tag) {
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

TEST_F(Krelenc, PipesFromStandardInputToStandardOutput) {
    // A streamed WAV has no size: 0 or 0xFFFFFFFF, read to the end of the pipe.
    const Pcm pcm = make_pcm(2, 44100, 1.0);
    write_file(path("in.wav"), make_wav(pcm));
    WavForm unsized;
    unsized.data_size = 0;
    write_file(path("zero.wav"), make_wav(pcm, unsized));
    unsized.data_size = 0xFFFFFFFFu;
    write_file(path("max.wav"), make_wav(pcm, unsized));
    ASSERT_EQ(krelenc({"-q", "9", "in.wav", "file.mp3"}).status, 0);
    const std::vector<unsigned char> from_file = read_file(path("file.mp3"));
    ASSERT_FALSE(from_file.empty());

    for (const char* name : {"zero.wav", "max.wav"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run_shell(dir, std::string("cat ") + name + " | '" + KRELENC +
                                     "' -q 9 - - > piped.mp3 2> err.txt"),
                  0)
            << read_text(path("err.txt"));
        EXPECT_EQ(read_file(path("piped.mp3")), from_file);  // the same samples, the same bytes
        EXPECT_EQ(read_text(path("err.txt")).rfind("stdout: 1.0 s, ", 0), 0u)
            << read_text(path("err.txt"));
    }

    // Standard input as a file, a tag on standard output: the tag follows the stream.
    const Outcome r = krelenc({"-q", "9", "--title", "piped", "-", "-"}, "in.wav", "tagged.mp3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> tagged = read_file(path("tagged.mp3"));
    ASSERT_EQ(tagged.size(), from_file.size() + 128);
    EXPECT_TRUE(std::equal(from_file.begin(), from_file.end(), tagged.begin()));
    EXPECT_EQ(std::memcmp(tagged.data() + from_file.size(), "TAGpiped", 8), 0);
}

TEST_F(Krelenc, RefusesToOverwriteWithoutForce) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    write_file(path("in.wav"), make_wav(make_pcm(1, 44100, 0.5)));
    write_file(path("out.mp3"), "keep me");
    Outcome r = krelenc({"in.wav", "out.mp3"});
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

TEST_F(Krelenc, NeverWritesOntoTheInput) {
    const std::string wav = make_wav(make_pcm(2, 44100, 0.5));
    write_file(path("in.wav"), wav);
    ASSERT_EQ(link(path("in.wav").c_str(), path("hard.mp3").c_str()), 0);
    ASSERT_EQ(symlink("in.wav", path("soft.mp3").c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_file;
    } cases[] = {
        {"same name", {"--force", "in.wav", "in.wav"}, ""},
        {"same name by another path", {"--force", "in.wav", "./in.wav"}, ""},
        {"hard link", {"--force", "in.wav", "hard.mp3"}, ""},
        {"symbolic link", {"--force", "in.wav", "soft.mp3"}, ""},
        {"standard input is the output", {"--force", "-", "in.wav"}, "in.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = krelenc(c.args, c.stdin_file);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(read_text(path("in.wav")), wav);
        EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "hard.mp3", "soft.mp3"}));
    }
}

TEST_F(Krelenc, FailuresExitWithTheirOwnStatusAndLeaveNoOutput) {
    const Pcm pcm = make_pcm(2, 44100, 0.5);
    write_file(path("in.wav"), make_wav(pcm));
    write_file(path("text.wav"), "this is not a WAV file at all\n");
    WavForm f;
    f.format_tag = 3;  // floating point
    write_file(path("float.wav"), make_wav(pcm, f));
    f = WavForm{};
    f.bits = 24;
    write_file(path("24bit.wav"), make_wav(pcm, f));
    std::string no_data = make_wav(pcm);
    no_data.resize(36);  // RIFF, WAVE and the format chunk only
    write_file(path("nodata.wav"), no_data);
    const std::set<std::string> inputs{"in.wav", "text.wav", "float.wav", "24bit.wav",
                                       "nodata.wav"};

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;  // expected on standard error
    } cases[] = {
        {"unknown option", {"--no-such-option", "in.wav", "out.mp3"}, 2, "no-such-option"},
        {"bad number", {"-b", "12x", "in.wav", "out.mp3"}, 2, "--bitrate: '12x' is not a number"},
        {"bad mode", {"-m", "quad", "in.wav", "out.mp3"}, 2, "--mode: 'quad'"},
        {"unknown genre", {"--genre", "No Such Genre", "in.wav", "out.mp3"}, 2, "not a genre name"},
        {"VBR quality out of range", {"-V", "10", "in.wav", "out.mp3"}, 2, "--vbr-quality"},
        {"one name only", {"in.wav"}, 2, "expected an input and an output"},
        {"missing input", {"missing.wav", "out.mp3"}, 3, "missing.wav: No such file or directory"},
        {"not a WAV file", {"text.wav", "out.mp3"}, 3, "text.wav: not a RIFF WAVE file"},
        {"floating-point WAV", {"float.wav", "out.mp3"}, 3, "float.wav: not PCM"},
        {"24-bit WAV", {"24bit.wav", "out.mp3"}, 3, "only 16-bit samples"},
        {"no data chunk", {"nodata.wav", "out.mp3"}, 3, "nodata.wav: no data chunk"},
        {"illegal bitrate",
         {"-b", "330", "in.wav", "out.mp3"},
         1,
         "Bitrate 330kbs not legal for 44100Hz output sampling.\n"},
        {"illegal output rate",
         {"--resample", "11025", "in.wav", "out.mp3"},
         1,
         "MPEG1 samplerates(kHz)"},
        {"quality 0", {"-q", "0", "in.wav", "out.mp3"}, 5, "quality level 0"},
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
        if (c.status == 2) {
            EXPECT_NE(r.err.find("Try 'krelenc --help'"), std::string::npos) << r.err;
        }
        EXPECT_EQ(entries(), inputs);  // neither the output nor a temporary file
    }

    // Standard output that cannot take the stream.
    const Outcome full = run_krelenc(dir, {"in.wav", "-"}, "", "/dev/full");
    EXPECT_EQ(full.status, 4) << full.err;
    EXPECT_NE(full.err.find("stdout: No space left on device"), std::string::npos) << full.err;
}

TEST_F(Krelenc, AFailedOrInterruptedRunLeavesNoOutput) {
    const std::string wav = make_wav(make_pcm(2, 44100, 0.5));
    write_file(path("in.wav"), wav);

    // The whole stream is encoded, then the final rename fails.
    ASSERT_EQ(mkdir(path("taken.mp3").c_str(), 0755), 0);
    const Outcome r = krelenc({"--force", "-q", "9", "in.wav", "taken.mp3"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("taken.mp3: Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "taken.mp3"}));
    EXPECT_TRUE(fs::is_empty(path("taken.mp3")));

    // Interrupted while it waits for more input: while it runs only the
    // temporary file exists, and the signal takes that with it.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(feed[1]);
        dup2(feed[0], 0);
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(null, 2);
        execl(KRELENC.c_str(), KRELENC.c_str(), "-q", "9", "-", "out.mp3",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    const std::string head = wav.substr(0, 44 + 8192);  // the header and some samples
    ASSERT_EQ(write(feed[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string temp;
    for (int i = 0; i < 500 && temp.empty(); ++i) {
        for (const std::string& e : entries())
            if (e.rfind(".out.mp3.krelenc-", 0) == 0) temp = e;
        if (temp.empty()) usleep(10000);
    }
    EXPECT_FALSE(temp.empty()) << "no temporary file appeared";
    EXPECT_EQ(entries().count("out.mp3"), 0u);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(feed[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(entries(), (std::set<std::string>{"in.wav", "taken.mp3"}));
}

TEST_F(Krelenc, EncodesWhatATruncatedFileHoldsAndSaysSo) {
    const Pcm pcm = make_pcm(2, 44100, 1.0);
    WavForm f;
    f.drop_tail = pcm.size() * 2 + 1;  // half the samples and one byte of a sample frame
    write_file(path("cut.wav"), make_wav(pcm, f));
    const Outcome r = krelenc({"-q", "9", "cut.wav", "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("trailing byte(s) of an incomplete sample ignored"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cut.wav: the data ends early (88196 of 176400 bytes)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("out.mp3: 0.5 s, "), std::string::npos) << r.err;
    const krel::test::Decoded d = decode_mpg123(read_file(path("out.mp3")));
    ASSERT_TRUE(d.ok) << d.error;
    // The samples read (22049 per channel) are encoded to their end.
    EXPECT_GE(d.samples_per_channel(), 22049 + DECODED_DELAY);
    EXPECT_LT(d.samples_per_channel(), 22049 + DECODED_DELAY + 1152);
}

TEST_F(Krelenc, ShowsSettingsAndProgressOnlyOnATerminal) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 3.0)));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "terminal");
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Standard error stays on the terminal; the stream goes elsewhere.
            const int null = open("/dev/null", O_WRONLY);
            if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
            dup2(null, 1);
            std::vector<const char*> argv{KRELENC.c_str(), "-q", "9", "--force"};
            if (quiet) argv.push_back("--quiet");
            argv.push_back("in.wav");
            argv.push_back("out.mp3");
            argv.push_back(nullptr);
            execv(KRELENC.c_str(), const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        std::string seen;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
        close(master);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
        if (quiet) {
            EXPECT_EQ(seen, "");
        } else {
            EXPECT_NE(seen.find("Encoding in.wav to out.mp3"), std::string::npos) << seen;
            EXPECT_NE(seen.find("Encoding as 44.1 kHz 128 kbps j-stereo MPEG1 LayerIII"),
                      std::string::npos)
                << seen;
            EXPECT_NE(seen.find("    Frame          |  CPU/estimated"), std::string::npos) << seen;
            EXPECT_NE(seen.find("(100%)|"), std::string::npos) << seen;
            EXPECT_NE(seen.find("out.mp3: 3.0 s, "), std::string::npos) << seen;
        }
    }
}

TEST_F(Krelenc, HelpListsTheExitStatusesAndVersionTheEngine) {
    const Outcome help = krelenc({"--help"}, "", "help.txt");
    EXPECT_EQ(help.status, 0);
    const std::string text = read_text(path("help.txt"));
    EXPECT_NE(text.find("Usage: krelenc [options] INPUT.wav OUTPUT.mp3"), std::string::npos);
    const size_t exits = text.find("Exit status:\n");
    ASSERT_NE(exits, std::string::npos) << text;
    for (const char* line :
         {"  0  success", "  1  the encoder refused the configuration", "  2  usage error",
          "  3  cannot read the input", "  4  cannot write the output",
          "  5  the encoder refused quality level 0"}) {
        EXPECT_NE(text.find(line, exits), std::string::npos) << line;
    }
    EXPECT_EQ(krelenc({"-h"}, "", "h.txt").status, 0);
    EXPECT_EQ(read_text(path("h.txt")), text);

    const Outcome version = krelenc({"--version"}, "", "version.txt");
    EXPECT_EQ(version.status, 0);
    const std::string v = read_text(path("version.txt"));
    EXPECT_NE(v.find("engine version 3.70"), std::string::npos) << v;
    EXPECT_NE(v.find("model version 0.77"), std::string::npos) << v;
}

}  // namespace
