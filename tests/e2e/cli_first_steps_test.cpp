// The first command lines a new user types: an output folder that is not
// there yet, an output named without -o, more threads than help, the version
// and a batch's summaries. Each row runs krelenc in a fresh folder and checks
// its status, what it says (in order), what it must not say and the files it
// leaves, the outputs decoding.
#include <gtest/gtest.h>
#include <krelcom/version.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/audio_files.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/decoder.h"

namespace {

namespace fs = std::filesystem;
using krel::test::make_pcm;
using krel::test::Outcome;
using krel::test::read_file;
using krel::test::read_text;
using krel::test::write_file;
using KrelencFirstSteps = krel::test::KrelencTest;

// How often text occurs in all.
size_t occurrences(const std::string& all, const std::string& text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

struct Case {
    const char* name;
    std::vector<std::string> make_dirs;  // folders made before the run
    std::vector<std::string> plain;      // files that hold "old bytes", not audio
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;     // on standard error, each once, in this order
    std::vector<std::string> unsaid;   // never on standard error
    std::set<std::string> files;       // every file afterwards (inputs too), folders left out
    std::vector<std::string> decoded;  // outputs that must decode
};

TEST_F(KrelencFirstSteps, CommandLinesSayWhatHappenedAndLeaveTheirFiles) {
    const std::string W = "krelenc: warning: ";
    const std::set<std::string> inputs{"a.wav", "b.wav", "long.wav"};
    const Case cases[] = {
        // The output folder, made as "mkdir -p" makes it.
        {"--output-dir that is not there",
         {},
         {},
         {"-j", "2", "--output-dir", "mp3", "a.wav", "b.wav"},
         0,
         {"mp3/a.mp3: ", "mp3/b.mp3: "},
         {"not a directory"},
         {"a.wav", "b.wav", "long.wav", "mp3/a.mp3", "mp3/b.mp3"},
         {"mp3/a.mp3", "mp3/b.mp3"}},
        {"--output-dir with parents to make",
         {},
         {},
         {"--output-dir", "out/album/", "a.wav"},
         0,
         {"out/album/a.mp3: "},
         {},
         {"a.wav", "b.wav", "long.wav", "out/album/a.mp3"},
         {"out/album/a.mp3"}},
        {"--output-dir that exists",
         {"mp3"},
         {},
         {"--output-dir", "mp3", "a.wav"},
         0,
         {"mp3/a.mp3: "},
         {},
         {"a.wav", "b.wav", "long.wav", "mp3/a.mp3"},
         {"mp3/a.mp3"}},
        {"--output-dir that is a file",
         {},
         {"mp3"},
         {"--output-dir", "mp3", "a.wav", "b.wav"},
         4,
         {"krelenc: --output-dir mp3: mp3 is in the way: it is not a directory\n"},
         {".mp3: "},
         {"a.wav", "b.wav", "long.wav", "mp3"},
         {}},
        {"--output-dir under a file",
         {"out"},
         {"out/disc"},
         {"--output-dir", "out/disc/one", "a.wav"},
         4,
         {"krelenc: --output-dir out/disc/one: out/disc is in the way: it is not a directory\n"},
         {".mp3: "},
         {"a.wav", "b.wav", "long.wav", "out/disc"},
         {}},
        // Every input is there before anything is written.
        {"an output named without -o",
         {},
         {},
         {"a.wav", "song"},
         3,
         {"krelenc: song: no such input file (to name the output, use -o song)\n"},
         {"a.mp3: "},
         {"a.wav", "b.wav", "long.wav"},
         {}},
        {"an output named without -o, with --force",
         {},
         {"a.mp3"},
         {"-f", "a.wav", "song"},
         3,
         {"krelenc: song: no such input file (to name the output, use -o song)\n"},
         {"a.mp3: "},
         {"a.wav", "a.mp3", "b.wav", "long.wav"},
         {}},
        {"a missing input among others",
         {},
         {},
         {"a.wav", "gone.wav", "b.wav"},
         3,
         {"krelenc: gone.wav: No such file or directory\n"},
         {"use -o", ".mp3: "},
         {"a.wav", "b.wav", "long.wav"},
         {}},
        {"a missing first of two",
         {},
         {},
         {"gone.wav", "a.wav"},
         3,
         {"krelenc: gone.wav: No such file or directory\n"},
         {"use -o", ".mp3: "},
         {"a.wav", "b.wav", "long.wav"},
         {}},
        // Threads beyond what helps: said once, for the run, not per file.
        {"--threads 4 for two files",
         {},
         {},
         {"--threads", "4", "-j", "2", "a.wav", "b.wav"},
         0,
         {W + "--threads 4: 3 is the most that helps; 3 are used\n", "a.mp3: ", "b.mp3: "},
         {},
         {"a.wav", "b.wav", "long.wav", "a.mp3", "b.mp3"},
         {"a.mp3", "b.mp3"}},
        {"--threads 64",
         {},
         {},
         {"--threads", "64", "a.wav"},
         0,
         {W + "--threads 64: 3 is the most that helps; 3 are used\n"},
         {},
         {"a.wav", "b.wav", "long.wav", "a.mp3"},
         {"a.mp3"}},
        {"--threads 3",
         {},
         {},
         {"--threads", "3", "a.wav"},
         0,
         {"a.mp3: "},
         {"warning"},
         {"a.wav", "b.wav", "long.wav", "a.mp3"},
         {"a.mp3"}},
        {"--threads 1",
         {},
         {},
         {"--threads", "1", "a.wav"},
         0,
         {"a.mp3: "},
         {"warning"},
         {"a.wav", "b.wav", "long.wav", "a.mp3"},
         {"a.mp3"}},
        {"--threads 0",
         {},
         {},
         {"--threads", "0", "a.wav"},
         0,
         {"a.mp3: "},
         {"warning"},
         {"a.wav", "b.wav", "long.wav", "a.mp3"},
         {"a.mp3"}},
        // The long file is named first and ends last: its summary still comes first.
        {"batch summaries in the order given",
         {},
         {},
         {"-j", "3", "long.wav", "a.wav", "b.wav"},
         0,
         {"long.mp3: 30.0 s", "a.mp3: ", "b.mp3: "},
         {},
         {"a.wav", "b.wav", "long.wav", "long.mp3", "a.mp3", "b.mp3"},
         {"long.mp3", "a.mp3", "b.mp3"}},
        {"batch summaries in the order given, reversed",
         {},
         {},
         {"-j", "3", "b.wav", "a.wav", "long.wav"},
         0,
         {"b.mp3: ", "a.mp3: ", "long.mp3: 30.0 s"},
         {},
         {"a.wav", "b.wav", "long.wav", "long.mp3", "a.mp3", "b.mp3"},
         {"long.mp3", "a.mp3", "b.mp3"}},
    };
    const std::string short_wav = krel::test::make_wav(make_pcm(2, 44100, 0.1));
    const std::string long_wav = krel::test::make_wav(make_pcm(2, 44100, 30.0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        write_file(path("a.wav"), short_wav);
        write_file(path("b.wav"), short_wav);
        write_file(path("long.wav"), long_wav);
        for (const std::string& d : c.make_dirs) fs::create_directories(path(d));
        for (const std::string& f : c.plain) write_file(path(f), "old bytes");

        std::vector<std::string> args{"-q", "9"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = krelenc(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        size_t from = 0;
        for (const std::string& text : c.said) {
            EXPECT_EQ(occurrences(r.err, text), 1u) << text << " in\n" << r.err;
            const size_t at = r.err.find(text, from);
            EXPECT_NE(at, std::string::npos) << text << " after the previous in\n" << r.err;
            if (at != std::string::npos) from = at + text.size();
        }
        for (const std::string& text : c.unsaid)
            EXPECT_EQ(r.err.find(text), std::string::npos) << text << " in\n" << r.err;

        std::set<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string name = fs::relative(e.path(), dir).string();
            if (!e.is_directory() && name != ".stderr.txt") files.insert(name);
        }
        EXPECT_EQ(files, c.files);
        for (const std::string& f : c.plain) {
            if (c.files.count(f)) {
                EXPECT_EQ(read_text(path(f)), "old bytes") << f;
            }
        }
        for (const std::string& out : c.decoded)
            EXPECT_TRUE(krel::test::decode_mpg123(read_file(path(out))).ok) << out;
    }
}

// The product's version first, alone on its line; the engine's and the
// model's after it, each with its label.
TEST_F(KrelencFirstSteps, VersionNamesTheProductFirstThenTheEngineAndModel) {
    const Outcome r = krelenc({"--version"}, "", "version.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string v = read_text(path("version.txt"));
    const std::string first = std::string("krelenc (KrelCom) ") + KRELCOM_VERSION + "\n";
    ASSERT_EQ(v.rfind(first, 0), 0u) << v;
    const std::string rest = v.substr(first.size());
    const size_t engine = rest.find("engine version 3.70");
    const size_t model = rest.find("model version 0.77");
    EXPECT_NE(engine, std::string::npos) << v;
    EXPECT_NE(model, std::string::npos) << v;
    EXPECT_LT(engine, model) << v;
    EXPECT_EQ(occurrences(v, KRELCOM_VERSION), 1u) << v;
}

}  // namespace
