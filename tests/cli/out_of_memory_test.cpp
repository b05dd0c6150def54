// krelenc run in this process with one allocation failing, each in turn: of
// the C++ heap anywhere in the run (option parsing, the batch's checks, the
// album's measuring threads, the parent and the workers after fork), and of
// the encoder's own allocator. Every run that meets the failure says "out of
// memory" and ends with status 4 (or, where a failure only costs a thread,
// succeeds); none aborts, none blames something else, and nothing is left
// behind but complete outputs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/program.h"
#include "engine/testing.h"
#include "tests/support/heap_refusal.h"
#include "tests/support/wav.h"

namespace {

using krel::cli::EXIT_DONE;
using krel::cli::EXIT_WRITE;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/krel-oom-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
        write("a.wav", krel::test::sine_wav(2, 44100, 8820));
        write("b.wav", krel::test::sine_wav(1, 22050, 6000));
    }
    ~Folder() {
        for (const std::string& n : names_in(path)) std::remove((path + "/" + n).c_str());
        rmdir(path.c_str());
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    }
    void remove_outputs() const {
        for (const std::string& n : names_in(path))
            if (n != "a.wav" && n != "b.wav") std::remove((path + "/" + n).c_str());
    }
    std::map<std::string, std::string> outputs() const {
        std::map<std::string, std::string> files;
        for (const std::string& n : names_in(path))
            if (n != "a.wav" && n != "b.wav") files[n] = read_file(path + "/" + n);
        return files;
    }
};

struct Outcome {
    int status;
    std::string err;
    bool fired;  // the counted allocation was reached (in this process)
};

// The program on these arguments ("@" stands for the folder), with the
// countdown's allocation failing (-1: none).
Outcome run_program(const Folder& folder, const std::vector<std::string>& args, long fail_at) {
    std::vector<std::string> words{"krelenc"};
    for (const std::string& a : args) {
        std::string w = a;
        const size_t at = w.find('@');
        if (at != std::string::npos) w.replace(at, 1, folder.path);
        words.push_back(w);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    int status;
    bool fired;
    {
        // TagLib's lists are not safe against a throwing allocation (a
        // copy-on-write detach lets go of the shared data before it
        // allocates its own), so its allocations are spared.
        const krel::test::HeapCountdown countdown(fail_at, "libtag");
        status = krel::cli::program_main(static_cast<int>(words.size()), argv.data());
        fired = krel::test::HeapCountdown::fired();
    }
    return {status, ::testing::internal::GetCapturedStderr(), fired};
}

// What a run that met the failure must look like.
void expect_out_of_memory_reported(const Outcome& run, const Folder& folder,
                                   const std::map<std::string, std::string>& reference,
                                   const std::string& what) {
    if (run.status == EXIT_DONE) {
        EXPECT_EQ(folder.outputs(), reference) << what;  // a lost thread costs nothing
        return;
    }
    EXPECT_EQ(run.status, EXIT_WRITE) << what << "\n" << run.err;
    EXPECT_NE(run.err.find("krelenc: "), std::string::npos) << what;
    EXPECT_NE(run.err.find("out of memory"), std::string::npos) << what << "\n" << run.err;
    for (const char* wrong : {"refused the configuration", "could not deliver its output",
                              "Input/output error", "terminate"}) {
        EXPECT_EQ(run.err.find(wrong), std::string::npos) << what << "\n" << run.err;
    }
    // No temporary file and no half-written output: what is there is whole.
    for (const auto& file : folder.outputs()) {
        const auto want = reference.find(file.first);
        ASSERT_NE(want, reference.end()) << what << ": " << file.first << " left behind";
        EXPECT_EQ(file.second, want->second) << what << ": " << file.first;
    }
}

struct Case {
    const char* name;
    std::vector<std::string> args;
};

const Case CASES[] = {
    {"one file with tags and its loudness",
     {"--replay-gain", "--title", "Title", "--artist", "Artist", "@/a.wav", "@/a.mp3"}},
    {"a VBR stream with CRC to standard output's neighbour",
     {"--vbr", "--crc", "--quiet", "@/b.wav", "-o", "@/b.mp3"}},
    {"a batch on two workers", {"-j", "2", "--genre", "Jazz", "@/a.wav", "@/b.wav"}},
    {"an album measured on two threads", {"--replay-gain", "-j", "2", "@/a.wav", "@/b.wav"}},
};

TEST(OutOfMemory, EveryAllocationOfTheHeapFailedInTurn) {
    for (const Case& c : CASES) {
        Folder folder;
        const Outcome reference_run = run_program(folder, c.args, -1);
        ASSERT_EQ(reference_run.status, EXIT_DONE) << c.name << "\n" << reference_run.err;
        const std::map<std::string, std::string> reference = folder.outputs();
        ASSERT_FALSE(reference.empty()) << c.name;
        long reached = 0;
        for (long k = 0; k < 20000; ++k) {
            folder.remove_outputs();
            const Outcome run = run_program(folder, c.args, k);
            const std::string what = std::string(c.name) + ", allocation " + std::to_string(k);
            // Past the run's last allocation (the workers' included) nothing fails.
            if (!run.fired && run.status == EXIT_DONE && run.err == reference_run.err &&
                folder.outputs() == reference) {
                break;
            }
            expect_out_of_memory_reported(run, folder, reference, what);
            reached = k;
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(reached, 20) << c.name;  // the failures reached the run's allocations
    }
}

// The encoder's own allocator: each of its allocations for one stream fails
// in turn (preparing the stream, its tables as it grows, the information
// frame).
TEST(OutOfMemory, EveryAllocationOfTheEncoderFailedInTurn) {
    const std::vector<std::string> args{"--vbr", "--replay-gain", "@/a.wav", "@/a.mp3"};
    Folder folder;
    krel::allocation_faults_reset();
    const Outcome reference_run = run_program(folder, args, -1);
    const long allocations = krel::allocations_taken();
    ASSERT_EQ(reference_run.status, EXIT_DONE) << reference_run.err;
    ASSERT_GT(allocations, 2);
    const std::map<std::string, std::string> reference = folder.outputs();
    for (long k = 0; k < allocations; ++k) {
        folder.remove_outputs();
        krel::allocation_faults_reset();
        krel::allocation_fail_at(k);
        const Outcome run = run_program(folder, args, -1);
        krel::allocation_fail_at(-1);
        const std::string what = "encoder allocation " + std::to_string(k);
        EXPECT_EQ(run.status, EXIT_WRITE) << what << "\n" << run.err;
        expect_out_of_memory_reported(run, folder, reference, what);
        if (::testing::Test::HasFailure()) return;
    }
    krel::allocation_faults_reset();
}

}  // namespace
