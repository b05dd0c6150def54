// The byte lock: a fixed table of streams, each compared with the SHA-256
// recorded in stream_hashes.txt. Refactoring and speed work must keep every
// hash; a change that alters the bytes on purpose re-records them with
//   KREL_RECORD_HASHES=1 build/stream_hashes_test
// and says why in its commit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cpu.h"
#include "engine/testing.h"
#include "krelcom/krelobject.h"
#include "tests/support/encode.h"
#include "tests/support/sha256.h"
#include "tests/support/signals.h"

namespace krel::test {
namespace {

struct HashCase {
    const char* name;
    EncodeSetup setup;
    const char* signal;
    double seconds;
};

EncodeSetup cbr(int rate, int kbps, int mode = 1, int quality = 5) {
    return setup_at(rate, rate, kbps, mode, quality);
}
EncodeSetup vbr(int rate, int q, int min = 0, int max = 0) {
    return with_vbr(cbr(rate, 0), q, min, max);
}
EncodeSetup mono(EncodeSetup s) {
    s.channel_mode = 3;
    return with_mono_input(s);
}
EncodeSetup from(int input_rate, EncodeSetup s) {
    s.input_rate = input_rate;
    return s;
}

const HashCase kCases[] = {
    // MPEG-1 rates, CBR low / default / high, every quality asked for.
    {"m1_44100_joint_128_q5_music", cbr(44100, 128), "music", 3},
    {"m1_44100_joint_32_q5_music", cbr(44100, 32), "music", 3},
    {"m1_44100_stereo_320_q5_music", cbr(44100, 320, 0), "music", 3},
    {"m1_44100_joint_128_q1_attacks", cbr(44100, 128, 1, 1), "attacks", 3},
    {"m1_44100_joint_128_q2_tones", cbr(44100, 128, 1, 2), "tones", 3},
    {"m1_44100_joint_128_q9_music", cbr(44100, 128, 1, 9), "music", 3},
    {"m1_48000_joint_192_q2_music", cbr(48000, 192, 1, 2), "music", 3},
    {"m1_48000_dual_256_q5_uncorrelated", cbr(48000, 256, 2), "uncorrelated", 2},
    {"m1_32000_mono_64_q9_music", mono(cbr(32000, 64, 3, 9)), "music", 3},
    {"m1_32000_joint_96_q1_identical", cbr(32000, 96, 1, 1), "identical", 2},
    // MPEG-2 rates.
    {"m2_22050_joint_64_q5_music", cbr(22050, 64), "music", 3},
    {"m2_16000_joint_8_q5_music", cbr(16000, 8), "music", 3},
    {"m2_24000_stereo_160_q2_music", cbr(24000, 160, 0, 2), "music", 3},
    {"m2_22050_mono_32_q9_attacks", mono(cbr(22050, 32, 3, 9)), "attacks", 3},
    {"m2_16000_joint_48_q1_tones", cbr(16000, 48, 1, 1), "tones", 2},
    // VBR qualities 0, 4, 9, with and without bounds.
    {"vbr_44100_q0_music", vbr(44100, 0), "music", 3},
    {"vbr_44100_q4_music", vbr(44100, 4), "music", 3},
    {"vbr_44100_q9_music", vbr(44100, 9), "music", 3},
    {"vbr_44100_q4_96_192_attacks", vbr(44100, 4, 96, 192), "attacks", 3},
    {"vbr_48000_q0_64_256_music", vbr(48000, 0, 64, 256), "music", 3},
    {"vbr_32000_q9_80_0_tones", vbr(32000, 9, 80, 0), "tones", 2},
    {"vbr_22050_q4_music", vbr(22050, 4), "music", 3},
    {"vbr_16000_q9_16_64_music", vbr(16000, 9, 16, 64), "music", 3},
    {"vbr_24000_q0_attacks", vbr(24000, 0), "attacks", 3},
    {"vbr_44100_q4_no_info_frame_music", without_info_frame(vbr(44100, 4)), "music", 2},
    {"vbr_22050_mono_q4_music", mono(vbr(22050, 4)), "music", 2},
    // CRC protection.
    {"crc_44100_joint_128_q5_music", with_crc(cbr(44100, 128)), "music", 2},
    {"crc_24000_vbr_q4_music", with_crc(vbr(24000, 4)), "music", 2},
    // Resampled input, down and up, across versions.
    {"resample_44100_to_32000_96_music", from(44100, cbr(32000, 96)), "music", 3},
    {"resample_22050_to_44100_128_music", from(22050, cbr(44100, 128)), "music", 3},
    {"resample_48000_to_16000_32_music", from(48000, cbr(16000, 32)), "music", 3},
    {"resample_32000_to_24000_vbr_q4_music", from(32000, vbr(24000, 4)), "music", 2},
    // Filters with and without transition bands.
    {"filters_44100_128_lp12000_hp120_music", with_filters(cbr(44100, 128), 12000, 1500, 120, 60),
     "music", 2},
    {"filters_22050_64_lp6000_sharp_music", with_filters(cbr(22050, 64), 6000, -1, 0, -1), "music",
     2},
};

std::string hash_file() { return std::string(KREL_SOURCE_DIR) + "/tests/e2e/stream_hashes.txt"; }

std::map<std::string, std::string> recorded() {
    std::map<std::string, std::string> table;
    std::ifstream in(hash_file());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string name, hash;
        if (line.empty() || line[0] == '#' || !(s >> name >> hash)) continue;
        table[name] = hash;
    }
    return table;
}

bool recording() {
    const char* v = std::getenv("KREL_RECORD_HASHES");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Recording rewrites the whole file once every case has run.
std::map<std::string, std::string>& fresh_hashes() {
    static std::map<std::string, std::string> table;
    return table;
}

class StreamHashes : public ::testing::TestWithParam<HashCase> {
  public:
    static void TearDownTestSuite() {
        if (!recording()) return;
        std::ofstream out(hash_file());
        out << "# name sha256: the recorded bytes of tests/e2e/stream_hashes_test.cpp's table\n";
        for (const auto& [name, hash] : fresh_hashes()) out << name << ' ' << hash << '\n';
    }
};

enum class Path { ENGINE, OBJECT };
void expect_recorded_bytes(const HashCase& c, const FeedPlan& plan = {},
                           Path path = Path::ENGINE);

TEST_P(StreamHashes, BytesEqualTheRecordedStream) { expect_recorded_bytes(GetParam()); }

// A stream on several threads (2, 3, and as many as help) gives the bytes of
// the one-thread stream: fed whole, in random blocks into small rooms that
// make feeding stop part-way and resume, and in blocks of a few frames.
TEST_P(StreamHashes, ThreadedStreamsGiveTheSameBytes) {
    if (recording()) GTEST_SKIP() << "recording takes one thread";
    const FeedPlan plans[] = {{0, 1, 0}, {9000, 3, 700}, {5000, 5, 0}};
    for (const int threads : {2, 3, 0}) {
        HashCase c = GetParam();
        c.setup = with_threads(c.setup, threads);
        for (const FeedPlan& plan : plans) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", blocks up to " +
                         std::to_string(plan.block) + ", room " + std::to_string(plan.outsize));
            expect_recorded_bytes(c, plan);
        }
    }
}

// The encoder object gives the engine's bytes for every setting of the table,
// CRC protection included: each is a parameter of the object.
TEST_P(StreamHashes, TheObjectGivesTheSameBytes) {
    if (recording()) GTEST_SKIP() << "recording takes the engine";
    expect_recorded_bytes(GetParam(), FeedPlan{}, Path::OBJECT);
}

// The processor's AVX and AVX2 paths forbidden: the SSE2 ones give the same
// bytes. The detectors must answer no, or this run would prove nothing.
TEST_P(StreamHashes, Sse2PathsGiveTheSameBytes) {
    if (recording()) GTEST_SKIP() << "recording takes the default paths";
    cpu_allow_wide_vectors(0);
    const int avx = cpu_has_avx();
    const int avx2 = cpu_has_avx2();
    if (avx == 0 && avx2 == 0) expect_recorded_bytes(GetParam());
    cpu_allow_wide_vectors(1);
    EXPECT_EQ(avx, 0) << "AVX paths still allowed";
    EXPECT_EQ(avx2, 0) << "AVX2 paths still allowed";
}

void expect_recorded_bytes(const HashCase& c, const FeedPlan& plan, Path path) {
    SignalShape shape;
    shape.kind = c.signal;
    shape.seed = 7;
    const auto samples = static_cast<size_t>(c.seconds * c.setup.input_rate);
    const StereoSignal signal = make_signal(shape, samples, c.setup.input_rate);
    Encoded e;
    if (path == Path::ENGINE) {
        e = encode_with_engine(c.setup, signal, plan);
    } else {
        auto* object = new krelcom::KrelObject();
        object->AddRef();
        e = encode_with_object(object, c.setup, signal, plan);
        object->Release();
    }
    ASSERT_TRUE(e.ok) << c.setup.describe() << ": " << e.error;
    ASSERT_GT(e.bytes.size(), 1000u);
    const std::string hash = sha256_hex(e.bytes);
    if (recording()) {
        fresh_hashes()[c.name] = hash;
        return;
    }
    const auto table = recorded();
    const auto it = table.find(c.name);
    ASSERT_NE(it, table.end()) << c.name << " has no recorded hash in " << hash_file()
                               << "; now: " << c.name << ' ' << hash;
    EXPECT_EQ(it->second, hash) << c.setup.describe() << " (" << e.bytes.size()
                                << " bytes): the stream's bytes changed";
}

INSTANTIATE_TEST_SUITE_P(Table, StreamHashes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256, KnownDigests) {
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex(reinterpret_cast<const unsigned char*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // 56 bytes: the length no longer fits the first padding block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256_hex(reinterpret_cast<const unsigned char*>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::vector<unsigned char> many(1000, 'a');  // several whole blocks and a tail
    EXPECT_EQ(sha256_hex(many), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
}  // namespace krel::test
