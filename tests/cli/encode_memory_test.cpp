// krelenc's encode of one file when the C++ heap runs out after its
// temporary file exists: the file is dropped, the name never appears, and
// the encode answers a failure with a message instead of ending the process.
// The program's heap refuses large blocks while a test asks.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/encode.h"
#include "cli/options.h"
#include "tests/support/heap_refusal.h"
#include "tests/support/wav.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

TEST(EncodeMemory, HeapExhaustedAfterTheTemporaryFileLeavesNothingBehind) {
    char dir_template[] = "/tmp/krel-encode-memory-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string input = dir + "/in.wav";
    const std::string output = dir + "/out.mp3";
    {
        const std::string wav = krel::test::sine_wav(2, 44100, 22050);
        std::FILE* f = std::fopen(input.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(wav.data(), 1, wav.size(), f), wav.size());
        std::fclose(f);
    }
    krel::cli::Options options;
    options.quiet = true;
    options.threads = 1;
    const krel::cli::Job job(input, output);
    // The output buffer of the stream, made once the temporary file is open,
    // is the first block this large.
    int status;
    {
        const krel::test::HeapRefusal refusal(256 * 1024);
        status = krel::cli::encode_job(job, options, false);
    }
    EXPECT_NE(status, krel::cli::EXIT_DONE);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"in.wav"});

    // With the heap back the same job succeeds: the refusal was the cause.
    EXPECT_EQ(krel::cli::encode_job(job, options, false), krel::cli::EXIT_DONE);
    EXPECT_EQ(names_in(dir).size(), 2u);
    std::remove(output.c_str());
    std::remove(input.c_str());
    rmdir(dir.c_str());
}

}  // namespace
