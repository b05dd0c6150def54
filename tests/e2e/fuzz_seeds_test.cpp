// What the fuzz targets once found, replayed through their entry functions:
// `make fuzz` keeps every finding in tests/fuzz/seeds/<target>/, and each
// stays a test here (and under the sanitizer builds) once fixed. The inputs
// every reader meets first (nothing, one byte, a lone header) are replayed
// with them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/audioio/fuzz/input_fuzz_entries.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/object_entry.h"
#include "tests/support/files.h"

namespace {

using Entry = std::string (*)(const uint8_t*, size_t);

struct Target {
    const char* name;  // the fuzz program, tests/fuzz/ or tests/audioio/fuzz/<name>.cpp
    Entry entry;
};

const Target TARGETS[] = {
    {"aiff_input_fuzz", krel::fuzz::aiff_entry},     {"flac_input_fuzz", krel::fuzz::flac_entry},
    {"object_fuzz", krel::fuzz::object_calls_entry}, {"registry_fuzz", krel::fuzz::registry_entry},
    {"vbrtag_fuzz", krel::fuzz::vbr_frame_entry},    {"wav_input_fuzz", krel::fuzz::wav_entry},
};

// The files of a target's seed folder, by name (none when it has none).
std::vector<std::string> seeds_of(const std::string& target) {
    const std::string dir = std::string(KREL_SOURCE_DIR) + "/tests/fuzz/seeds/" + target;
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return files;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzSeeds : public ::testing::TestWithParam<Target> {
  protected:
    // The registry entry points the process at a registry file of its own.
    void SetUp() override {
        const char* saved = std::getenv("KRELCOM_REGISTRY");
        had_registry_ = saved != nullptr;
        if (had_registry_) registry_ = saved;
    }
    void TearDown() override {
        if (std::string(GetParam().name) == "registry_fuzz") krel::fuzz::remove_fuzz_registry();
        if (had_registry_) {
            setenv("KRELCOM_REGISTRY", registry_.c_str(), 1);
        } else {
            unsetenv("KRELCOM_REGISTRY");
        }
    }

  private:
    bool had_registry_ = false;
    std::string registry_;
};

TEST_P(FuzzSeeds, EveryKeptFindingAndTheFirstInputsPass) {
    const Target& t = GetParam();
    std::vector<std::vector<uint8_t>> inputs = {{}, {0}, {0xFF}, {0xFF, 0xFB, 0x90, 0x44}};
    std::vector<std::string> names = {"(empty)", "(0x00)", "(0xFF)", "(a frame header)"};
    for (const std::string& file : seeds_of(t.name)) {
        const std::vector<unsigned char> bytes = krel::test::read_file(file);
        inputs.emplace_back(bytes.begin(), bytes.end());
        names.push_back(file);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(t.entry(inputs[i].data(), inputs[i].size()), "") << t.name << ": " << names[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(TARGETS),
                         [](const ::testing::TestParamInfo<Target>& p) {
                             return std::string(p.param.name);
                         });

// Every fuzz program of the tree is replayed here.
TEST(FuzzSeeds, EveryFuzzTargetIsReplayed) {
    std::vector<std::string> programs;
    for (const char* folder :
         {KREL_SOURCE_DIR "/tests/fuzz", KREL_SOURCE_DIR "/tests/audioio/fuzz"}) {
        DIR* d = opendir(folder);
        ASSERT_NE(d, nullptr) << folder;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const std::string suffix = "_fuzz.cpp";
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                programs.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    }
    ASSERT_EQ(programs.size(), std::size(TARGETS));
    for (const std::string& p : programs) {
        const bool replayed = std::any_of(std::begin(TARGETS), std::end(TARGETS),
                                          [&](const Target& t) { return p == t.name; });
        EXPECT_TRUE(replayed) << p << " has no entry in TARGETS";
    }
}

}  // namespace
