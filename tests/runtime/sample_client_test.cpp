// The sample clients end to end, the C++ one and the C one: a WAV file in,
// an MP3 stream out, the encoder found through the registry.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/audio_files.h"
#include "tests/support/command.h"
#include "tests/support/decoder.h"
#include "tests/support/wav.h"

namespace {

const std::string BIN = KREL_BINARY_DIR;

std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

int run(const std::string& cmd) {
    const int status = std::system((cmd + " > /dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Case {
    int channels, rate, frames;
    const char* bitrate;
    int decoded_rate, bitrate_kbps;
};

TEST(SampleClient, EncodesWavFilesThroughTheRegisteredComponent) {
    struct stat st;
    ASSERT_EQ(stat((BIN + "/sample_client").c_str(), &st), 0) << "build the sample_client target";
    ASSERT_EQ(stat((BIN + "/c_client").c_str(), &st), 0) << "build the c_client target";
    char dir_template[] = "/tmp/krelcom-client-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    setenv("KRELCOM_REGISTRY", (dir + "/registry.reg").c_str(), 1);

    // Not registered yet: the client says so and fails.
    std::ofstream(dir + "/in.wav", std::ios::binary) << krel::test::sine_wav(2, 44100, 10000);
    EXPECT_NE(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/out.mp3"), 0);
    EXPECT_NE(run(BIN + "/c_client " + dir + "/in.wav " + dir + "/out.mp3"), 0);
    ASSERT_EQ(run(BIN + "/krelreg " + BIN + "/KrelCom.so"), 0);

    const Case cases[] = {{2, 44100, 30000, "", 44100, 128}, {1, 22050, 12000, "32", 22050, 32}};
    for (const Case& c : cases) {
        std::ofstream(dir + "/in.wav", std::ios::binary | std::ios::trunc)
            << krel::test::sine_wav(c.channels, c.rate, c.frames);
        ASSERT_EQ(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/out.mp3 " + c.bitrate),
                  0);
        const krel::test::Decoded d = krel::test::decode_mpg123(read_bytes(dir + "/out.mp3"));
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rate, c.decoded_rate);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_GE(d.samples_per_channel(), static_cast<size_t>(c.frames));
        ASSERT_FALSE(d.info.empty());
        EXPECT_EQ(d.info[0].bitrate, c.bitrate_kbps);
        // The C client calls the same slots in the same order: the same bytes.
        ASSERT_EQ(run(BIN + "/c_client " + dir + "/in.wav " + dir + "/c.mp3 " + c.bitrate), 0);
        EXPECT_EQ(read_bytes(dir + "/c.mp3"), read_bytes(dir + "/out.mp3"));
    }
    // The client reads by krelenc's rules: AIFF, 24-bit WAV and FLAC holding
    // the same samples give the same stream.
    const krel::test::Pcm pcm = krel::test::make_pcm(2, 44100, 0.5);
    std::ofstream(dir + "/ref.wav", std::ios::binary) << krel::test::make_wav(pcm);
    std::ofstream(dir + "/same.aiff", std::ios::binary)
        << krel::test::make_aiff(krel::test::widen(pcm, 16));
    std::ofstream(dir + "/same24.wav", std::ios::binary)
        << krel::test::make_wav(krel::test::widen(pcm, 24));
    std::ofstream(dir + "/same.flac", std::ios::binary)
        << krel::test::make_flac(krel::test::widen(pcm, 16));
    ASSERT_EQ(run(BIN + "/sample_client " + dir + "/ref.wav " + dir + "/ref.mp3"), 0);
    const std::vector<unsigned char> ref = read_bytes(dir + "/ref.mp3");
    ASSERT_FALSE(ref.empty());
    for (const char* name : {"same.aiff", "same24.wav", "same.flac"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run(BIN + "/sample_client " + dir + "/" + name + " " + dir + "/same.mp3"), 0);
        EXPECT_EQ(read_bytes(dir + "/same.mp3"), ref);
    }

    // Not a WAV file; the output would overwrite the input.
    std::ofstream(dir + "/bad.wav") << "not audio";
    EXPECT_NE(run(BIN + "/sample_client " + dir + "/bad.wav " + dir + "/out.mp3"), 0);
    EXPECT_NE(run(BIN + "/c_client " + dir + "/bad.wav " + dir + "/out.mp3"), 0);
    const std::vector<unsigned char> input = read_bytes(dir + "/in.wav");
    EXPECT_NE(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/in.wav"), 0);
    EXPECT_NE(run(BIN + "/c_client " + dir + "/in.wav " + dir + "/in.wav"), 0);
    EXPECT_NE(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/./in.wav"), 0);
    EXPECT_EQ(read_bytes(dir + "/in.wav"), input);
    unsetenv("KRELCOM_REGISTRY");
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// --vbr: the client completes the information frame through IKrelStreamInfo,
// so that its file is the command-line encoder's, byte for byte.
TEST(SampleClient, WritesCompleteVbrFiles) {
    struct stat st;
    ASSERT_EQ(stat((BIN + "/sample_client").c_str(), &st), 0) << "build the sample_client target";
    char dir_template[] = "/tmp/krelcom-client-vbr-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    setenv("KRELCOM_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    ASSERT_EQ(run(BIN + "/krelreg " + BIN + "/KrelCom.so"), 0);
    for (const char* quality : {"4", "7"}) {
        std::ofstream(dir + "/in.wav", std::ios::binary | std::ios::trunc)
            << krel::test::sine_wav(2, 44100, 40000);
        ASSERT_EQ(run(BIN + "/sample_client --vbr=" + quality + " " + dir + "/in.wav " + dir +
                      "/client.mp3"),
                  0);
        ASSERT_EQ(run(BIN + "/krelenc --quiet --force -V " + quality + " " + dir + "/in.wav " +
                      dir + "/cli.mp3"),
                  0);
        const std::vector<unsigned char> client = read_bytes(dir + "/client.mp3");
        ASSERT_GT(client.size(), 4u);
        EXPECT_EQ(client[0], 0xFF) << quality;  // the head is a frame, not the reserved zeros
        EXPECT_TRUE(client == read_bytes(dir + "/cli.mp3")) << quality;
        // The C client completes it through the C view of the same interface.
        ASSERT_EQ(run(BIN + "/c_client --vbr=" + quality + " " + dir + "/in.wav " + dir + "/c.mp3"),
                  0);
        EXPECT_TRUE(read_bytes(dir + "/c.mp3") == client) << quality;
    }
    // The report of a VBR file gives its average bitrate (it once gave the
    // CBR default, 128 kbit/s): bytes over the frames' playing time.
    for (const std::string client : {"sample_client", "c_client"}) {
        const krel::test::CommandResult r = krel::test::run_command(
            BIN + "/" + client + " --vbr=7 " + dir + "/in.wav " + dir + "/avg.mp3");
        ASSERT_EQ(r.status, 0) << r.output;
        std::smatch frames, rate;
        ASSERT_TRUE(std::regex_search(r.output, frames, std::regex(": ([0-9]+) frames,")))
            << r.output;
        ASSERT_TRUE(std::regex_search(r.output, rate, std::regex(" ([0-9.]+) kbit/s average\n")))
            << r.output;
        const double seconds = std::stod(frames[1]) * 1152 / 44100;
        const double bytes = static_cast<double>(read_bytes(dir + "/avg.mp3").size());
        EXPECT_NEAR(std::stod(rate[1]), bytes * 8 / seconds / 1000, 0.05) << r.output;
        EXPECT_LT(std::stod(rate[1]), 120) << r.output;
    }
    EXPECT_EQ(run(BIN + "/sample_client --vbr=10 " + dir + "/in.wav " + dir + "/client.mp3"), 2);
    EXPECT_EQ(run(BIN + "/c_client --vbr=10 " + dir + "/in.wav " + dir + "/c.mp3"), 2);
    unsetenv("KRELCOM_REGISTRY");
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
