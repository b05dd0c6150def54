// The byte lock through KrelCom.dll: every stream of the table, encoded by
// an object the platform's runtime created by class identifier, has the
// bytes recorded for Linux, on one thread and on three. With
// KREL_WINDOWS_STREAMS set to a folder, the one-thread streams are written
// there as NAME.mp3 for the checks on Linux (tests/e2e/windows_streams_test).
#include <gtest/gtest.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "krelcom/krelcom.h"
#include "tests/e2e/stream_hash_cases.h"
#include "tests/support/sha256.h"

namespace krel::test {
namespace {

std::map<std::string, std::string> recorded() {
    return recorded_hashes(std::string(KREL_SOURCE_DIR) + "/tests/e2e/stream_hashes.txt");
}

Encoded encode_through_runtime(const EncodeSetup& setup, const StereoSignal& signal) {
    IKrelEncoder* encoder = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IKrelEncoder, reinterpret_cast<void**>(&encoder));
    Encoded e;
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof text, "CoCreateInstance: 0x%08lX",
                      static_cast<unsigned long>(hr));
        e.error = text;
        return e;
    }
    e = encode_with_object(encoder, setup, signal);
    encoder->Release();
    return e;
}

class DllStreamHashes : public ::testing::TestWithParam<HashCase> {};

TEST_P(DllStreamHashes, OneAndThreeThreadsGiveTheLinuxBytes) {
    const HashCase& c = GetParam();
    const auto table = recorded();
    const auto it = table.find(c.name);
    ASSERT_NE(it, table.end()) << c.name << " has no recorded hash";
    SignalShape shape;
    shape.kind = c.signal;
    shape.seed = 7;
    const StereoSignal signal =
        make_signal(shape, static_cast<size_t>(c.seconds * c.setup.input_rate), c.setup.input_rate);
    for (const int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Encoded e = encode_through_runtime(with_threads(c.setup, threads), signal);
        ASSERT_TRUE(e.ok) << c.setup.describe() << ": " << e.error;
        EXPECT_EQ(sha256_hex(e.bytes), it->second)
            << c.setup.describe() << " (" << e.bytes.size() << " bytes): not the Linux bytes";
        const char* folder = std::getenv("KREL_WINDOWS_STREAMS");
        if (threads == 1 && folder != nullptr && folder[0] != 0) {
            const std::string path = std::string(folder) + "/" + c.name + ".mp3";
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(e.bytes.data()),
                      static_cast<std::streamsize>(e.bytes.size()));
            ASSERT_TRUE(out.good()) << "cannot write " << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DllStreamHashes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HashCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace krel::test
