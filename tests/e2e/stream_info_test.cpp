// A component client completes its stream (VBR, or CBR with
// PARAM_INFO_FRAME): KrelCom.so loaded with dlopen alone, the stream encoded
// through IKrelEncoder, the information frame of IKrelStreamInfo written
// over the reserved head. The result is the file the
// command-line encoder writes for the same input and settings, byte for byte;
// mp3val finds nothing in it; libmpg123 reads its frame count from the frame;
// the stream facts agree with the alignment a decoder measures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "krelcom/krelcom.h"
#include "tests/support/audio_files.h"
#include "tests/support/decoder.h"
#include "tests/support/module_object.h"
#include "tests/support/signals.h"

namespace {

using krel::test::StereoSignal;
using Bytes = std::vector<unsigned char>;

const std::string KRELENC = std::string(KREL_BINARY_DIR) + "/krelenc";

// A plain 16-bit PCM WAV file of the signal (left only for one channel).
std::string wav_file(const StereoSignal& signal, int channels, int rate) {
    return krel::test::make_wav(krel::test::Pcm{channels, rate, signal.left, signal.right});
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a program with its output on standard output captured; the exit status
// (or -1) and the text.
int run_capture(const std::vector<std::string>& args, std::string* text) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The frame count libmpg123 reads from the information frame, without
// scanning the stream (-1 when it finds none).
long tagged_frame_count(const Bytes& mp3) {
    mpg123_init();
    int err = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (mh == nullptr) return -1;
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET, 0);
    long frames = -1;
    if (mpg123_open_feed(mh) == MPG123_OK && mpg123_feed(mh, mp3.data(), mp3.size()) == MPG123_OK) {
        long rate = 0;
        int channels = 0, encoding = 0;
        // Reading the format parses the head: the information frame, if any.
        if (mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK ||
            mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK) {
            frames = static_cast<long>(mpg123_framelength(mh));
        }
    }
    mpg123_delete(mh);
    return frames;
}

// mp3val's findings in a file: its WARNING and ERROR lines, less the one that
// only says the file carries no tag (these streams have none by design).
std::string mp3val_findings(const std::string& path) {
    std::string report;
    if (run_capture({"mp3val", path}, &report) != 0) return "mp3val failed:\n" + report;
    std::string findings;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(at, end - at);
        if ((line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) &&
            line.find("No supported tags in the file") == std::string::npos)
            findings += line + "\n";
        at = end + 1;
    }
    return findings;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

struct StreamFacts {
    int32_t frames = 0, bytes = 0, delay = 0, padding = 0;
};

// The client: dlopen, the class object, one encoder, its two interfaces.
struct Client {
    std::string error;
    Bytes stream;
    Bytes info_frame;
    StreamFacts facts;
};

struct Settings {
    const char* name;
    int channels, rate;
    std::vector<std::string> options;                      // of the command-line encoder
    std::vector<std::pair<uint32_t, int32_t>> parameters;  // the same for the object
};
void PrintTo(const Settings& s, std::ostream* os) { *os << s.name; }

Client encode_as_client(const Settings& s, const StereoSignal& signal) {
    Client c;
    IKrelEncoder* e = krel::test::encoder_from_module(&c.error);
    IKrelStreamInfo* info = nullptr;
    if (e != nullptr &&
        e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)) != S_OK)
        c.error = "no IKrelStreamInfo";
    if (c.error.empty()) {
        e->SetParameter(PARAM_INPUT_CHANNELS, s.channels);
        e->SetParameter(PARAM_INPUT_RATE, s.rate);
        for (const auto& p : s.parameters) e->SetParameter(p.first, p.second);
        if (e->Initialize() != S_OK) c.error = "Initialize";
    }
    if (c.error.empty()) {
        std::vector<int16_t> left = signal.left, right = signal.right;
        std::vector<uint8_t> out(1 << 20);
        int32_t count = 0;
        for (size_t fed = 0; fed < left.size() && c.error.empty();) {
            const size_t n = std::min<size_t>(4096, left.size() - fed);
            if (e->EncodeBuffer(left.data() + fed, right.data() + fed, static_cast<int32_t>(n),
                                out.data(), static_cast<int32_t>(out.size()), &count) != S_OK ||
                count < 0) {
                c.error = "EncodeBuffer";
            } else {
                c.stream.insert(c.stream.end(), out.begin(), out.begin() + count);
            }
            fed += n;
        }
        if (c.error.empty() &&
            e->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count) != S_OK)
            c.error = "EncodeFinish";
        if (c.error.empty()) {
            c.stream.insert(c.stream.end(), out.begin(), out.begin() + count);
            std::vector<uint8_t> frame(2048);
            if (info->GetInfoFrame(frame.data(), static_cast<int32_t>(frame.size()), &count) !=
                S_OK) {
                c.error = "GetInfoFrame";
            } else {
                c.info_frame.assign(frame.begin(), frame.begin() + count);
            }
            if (info->GetStreamFacts(&c.facts.frames, &c.facts.bytes, &c.facts.delay,
                                     &c.facts.padding) != S_OK)
                c.error = "GetStreamFacts";
        }
    }
    if (info != nullptr) info->Release();
    if (e != nullptr) e->Release();
    return c;
}

class StreamInfoClient : public ::testing::TestWithParam<Settings> {};

TEST_P(StreamInfoClient, CompletesTheFileTheCommandLineEncoderWrites) {
    const Settings& s = GetParam();
    struct stat st;
    ASSERT_EQ(stat(KRELENC.c_str(), &st), 0) << "build the krelenc target";

    // Tones, noise and attacks: broadband, so that the decoded alignment is sharp.
    const size_t n = static_cast<size_t>(s.rate) * 2 + 333;
    StereoSignal signal = krel::test::make_signal({"music", 1000, 0.5, 7}, n, s.rate);
    if (s.channels == 1) signal.right = signal.left;

    char dir_template[] = "/tmp/krel-stream-info-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string wav = std::string(dir) + "/in.wav";
    const std::string cli_mp3 = std::string(dir) + "/cli.mp3";
    const std::string client_mp3 = std::string(dir) + "/client.mp3";
    {
        std::ofstream out(wav, std::ios::binary);
        const std::string bytes = wav_file(signal, s.channels, s.rate);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::string> args = {KRELENC, "--quiet"};
    args.insert(args.end(), s.options.begin(), s.options.end());
    args.push_back(wav);
    args.push_back(cli_mp3);
    std::string cli_text;
    ASSERT_EQ(run_capture(args, &cli_text), 0) << cli_text;
    const Bytes cli = read_file(cli_mp3);

    const Client c = encode_as_client(s, signal);
    ASSERT_EQ(c.error, "");
    ASSERT_FALSE(c.info_frame.empty());
    ASSERT_LE(c.info_frame.size(), c.stream.size());
    for (size_t i = 0; i < c.info_frame.size(); ++i) ASSERT_EQ(c.stream[i], 0) << i;
    Bytes file = c.stream;
    std::copy(c.info_frame.begin(), c.info_frame.end(), file.begin());
    ASSERT_EQ(file.size(), cli.size());
    EXPECT_TRUE(file == cli) << "the completed stream differs from the command-line encoder's";
    EXPECT_EQ(static_cast<size_t>(c.facts.bytes), file.size());

    // The head left as reserved is junk to mp3val; completed, it finds nothing.
    write_bytes(client_mp3, c.stream);
    EXPECT_NE(mp3val_findings(client_mp3), "");
    write_bytes(client_mp3, file);
    EXPECT_EQ(mp3val_findings(client_mp3), "");

    EXPECT_EQ(tagged_frame_count(file), c.facts.frames);

    // The alignment: decoded sample DECODER_DELAY + delay + i is input sample i.
    const krel::test::Decoded d = krel::test::decode_mpg123(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.frames, c.facts.frames);  // the information frame is not audio
    const int framesize = s.rate > 24000 ? 1152 : 576;
    const long decoded = static_cast<long>(d.samples_per_channel());
    ASSERT_EQ(decoded, static_cast<long>(c.facts.frames) * framesize);
    const int measured = krel::test::find_delay(signal.left, d.channel(0), 3000, 0, n);
    EXPECT_EQ(measured, 529 + c.facts.delay);
    EXPECT_GT(krel::test::snr_db(signal.left, d.channel(0), static_cast<size_t>(measured), 0, n),
              8.0);
    // The padding: what follows the last input sample in the decoder's output,
    // plus the decoder's own delay that the output carries at its head.
    EXPECT_EQ(c.facts.padding, decoded - measured - static_cast<long>(n) + 529);

    // A gapless player trims by the frame: exactly the input is left.
    const krel::test::Decoded g = krel::test::decode_mpg123_gapless(file);
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.samples_per_channel(), n);

    for (const std::string& f : {wav, cli_mp3, client_mp3}) unlink(f.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, StreamInfoClient,
    ::testing::Values(
        Settings{"mpeg1_44100_stereo_vbr4", 2, 44100, {"--vbr"}, {{PARAM_VBR, 1}}},
        Settings{"mpeg1_48000_mono_vbr2_q2",
                 1,
                 48000,
                 {"-V", "2", "-q", "2"},
                 {{PARAM_VBR, 1}, {PARAM_VBR_QUALITY, 2}, {PARAM_QUALITY, 2}}},
        Settings{"mpeg2_22050_stereo_vbr6",
                 2,
                 22050,
                 {"-V", "6"},
                 {{PARAM_VBR, 1}, {PARAM_VBR_QUALITY, 6}}},
        Settings{"mpeg2_16000_mono_vbr_bounds",
                 1,
                 16000,
                 {"--vbr", "--vbr-min", "32", "--vbr-max", "128"},
                 {{PARAM_VBR, 1}, {PARAM_VBR_MIN_BITRATE, 32}, {PARAM_VBR_MAX_BITRATE, 128}}},
        // krelenc gives every file it can rewrite the frame; the object on request.
        Settings{"mpeg1_44100_stereo_cbr128", 2, 44100, {}, {{PARAM_INFO_FRAME, 1}}},
        Settings{"mpeg2_22050_mono_cbr32",
                 1,
                 22050,
                 {"-b", "32"},
                 {{PARAM_BITRATE, 32}, {PARAM_INFO_FRAME, 1}}}),
    [](const ::testing::TestParamInfo<Settings>& i) { return std::string(i.param.name); });

}  // namespace
