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
#include "tests/e2e/stream_hash_cases.h"
#include "tests/support/encode.h"
#include "tests/support/sha256.h"
#include "tests/support/signals.h"

namespace krel::test {
namespace {

std::string hash_file() { return std::string(KREL_SOURCE_DIR) + "/tests/e2e/stream_hashes.txt"; }

std::map<std::string, std::string> recorded() { return recorded_hashes(hash_file()); }

// Only the first character counts: "1" and "yes" turn recording on, while unset, empty, "0" and
// "01" leave it off.
bool recording() {
    const char* v = std::getenv("KREL_RECORD_HASHES");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Recording rewrites the whole file once every case has run.
std::map<std::string, std::string>& fresh_hashes() {
    // Shared by the test bodies, which fill it, and the suite's teardown, which writes it out.
    // Being a sorted map, it fixes the file's order by name, so reordering the table leaves the
    // file as it was.
    static std::map<std::string, std::string> table;
    return table;
}

class StreamHashes : public ::testing::TestWithParam<HashCase> {
  public:
    // Runs once, after the suite's last test. The file is truncated and refilled from this
    // process's cases alone, so recording needs the whole table in a single run, without a test
    // filter.
    static void TearDownTestSuite() {
        if (!recording()) return;
        std::ofstream out(hash_file());
        out << "# name sha256: the recorded bytes of tests/e2e/stream_hashes_test.cpp's table\n";
        for (const auto& [name, hash] : fresh_hashes()) out << name << ' ' << hash << '\n';
    }
};

enum class Path { ENGINE, OBJECT };
void expect_recorded_bytes(const HashCase& c, const FeedPlan& plan = {}, Path path = Path::ENGINE);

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
    // Skips before the switch below is touched, so the wide paths stay allowed for the tests that
    // follow.
    if (recording()) GTEST_SKIP() << "recording takes the default paths";
    cpu_allow_wide_vectors(0);
    const int avx = cpu_has_avx();
    const int avx2 = cpu_has_avx2();
    // A fatal assertion inside the helper returns from the helper only, so the wide paths are
    // allowed again even after a mismatch. The detectors' answers are kept and judged after that.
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

// Checks the hash function by itself, so that a mismatch in the table can be put down to the
// stream.
TEST(Sha256, KnownDigests) {
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex(reinterpret_cast<const unsigned char*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty message: the null pointer must not be read, and the digest comes from padding
    // alone.
    EXPECT_EQ(sha256_hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // 56 bytes: the length no longer fits the first padding block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256_hex(reinterpret_cast<const unsigned char*>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::vector<unsigned char> many(1000, 'a');  // several whole blocks and a tail
    // 1000 bytes are 15 blocks of 64 and a tail of 40, which leaves room for the padding in the
    // same block. This takes the vector overload, the one the table uses.
    EXPECT_EQ(sha256_hex(many), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
}  // namespace krel::test
