// The sample client end to end: a WAV file in, an MP3 stream out, the
// encoder found through the registry.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/audio_files.h"
#include "tests/support/decoder.h"

namespace {

const std::string BIN = KREL_BINARY_DIR;

void put16(std::string* s, int v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string* s, uint32_t v) {
    put16(s, static_cast<int>(v & 0xFFFF));
    put16(s, static_cast<int>(v >> 16));
}

// A WAV file with a chunk the reader must skip before the data, and an odd
// sized one to check the padding rule.
std::string make_wav(int channels, int rate, int frames) {
    std::string data;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            put16(&data, static_cast<int>(
                             std::lround(7000 * std::sin(2 * M_PI * (440 + 220 * c) * i / rate))));
    std::string fmt;
    put16(&fmt, 1);
    put16(&fmt, channels);
    put32(&fmt, static_cast<uint32_t>(rate));
    put32(&fmt, static_cast<uint32_t>(rate * 2 * channels));
    put16(&fmt, 2 * channels);
    put16(&fmt, 16);
    std::string body = "WAVE";
    body += "fmt ";
    put32(&body, static_cast<uint32_t>(fmt.size()));
    body += fmt;
    body += "LIST";
    put32(&body, 3);
    body += "abc";
    body.push_back(0);  // pad byte
    body += "data";
    put32(&body, static_cast<uint32_t>(data.size()));
    body += data;
    std::string file = "RIFF";
    put32(&file, static_cast<uint32_t>(body.size()));
    return file + body;
}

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
    char dir_template[] = "/tmp/krelcom-client-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    setenv("KRELCOM_REGISTRY", (dir + "/registry.reg").c_str(), 1);

    // Not registered yet: the client says so and fails.
    std::ofstream(dir + "/in.wav", std::ios::binary) << make_wav(2, 44100, 10000);
    EXPECT_NE(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/out.mp3"), 0);
    ASSERT_EQ(run(BIN + "/krelreg " + BIN + "/KrelCom.so"), 0);

    const Case cases[] = {{2, 44100, 30000, "", 44100, 128}, {1, 22050, 12000, "32", 22050, 32}};
    for (const Case& c : cases) {
        std::ofstream(dir + "/in.wav", std::ios::binary | std::ios::trunc)
            << make_wav(c.channels, c.rate, c.frames);
        ASSERT_EQ(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/out.mp3 " + c.bitrate),
                  0);
        const krel::test::Decoded d = krel::test::decode_mpg123(read_bytes(dir + "/out.mp3"));
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rate, c.decoded_rate);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_GE(d.samples_per_channel(), static_cast<size_t>(c.frames));
        ASSERT_FALSE(d.info.empty());
        EXPECT_EQ(d.info[0].bitrate, c.bitrate_kbps);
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
    const std::vector<unsigned char> input = read_bytes(dir + "/in.wav");
    EXPECT_NE(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/in.wav"), 0);
    EXPECT_NE(run(BIN + "/sample_client " + dir + "/in.wav " + dir + "/./in.wav"), 0);
    EXPECT_EQ(read_bytes(dir + "/in.wav"), input);
    unsetenv("KRELCOM_REGISTRY");
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
