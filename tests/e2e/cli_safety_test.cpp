// krelenc destroys nothing and says what it did: a full disk, a batch whose
// outputs are its own inputs, long names, early signals, cut or damaged
// input and odd tag text each get the behaviour the README promises, named
// by the fault each test once caught.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/audio_files.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/decoder.h"
#include "tests/support/id3v1_reader.h"

namespace {

namespace fs = std::filesystem;
using krel::test::decode_mpg123;
using krel::test::make_pcm;
using krel::test::make_wav;
using krel::test::Outcome;
using krel::test::read_file;
using krel::test::read_text;
using krel::test::strip_id3v2;
using krel::test::write_file;
using KrelencSafety = krel::test::KrelencTest;

// A PNG signature and IHDR chunk, then filler: a picture of the given size.
std::string png_of(size_t bytes) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0\x90wS\xde", 33);
    png.resize(bytes, '\0');
    return png;
}

bool no_temporary_files(const std::set<std::string>& names) {
    for (const std::string& n : names)
        if (n.find(".krelenc-") != std::string::npos) return false;
    return true;
}

// ---- A full disk -------------------------------------------------------------------

// The version 2 tag was put in front of the finished file in place and
// TagLib's result trusted: on a full disk that gave exit 0 and a file that
// decodes nothing, even in place of a good one.
TEST_F(KrelencSafety, AFullDiskWhileTaggingKeepsTheOldFileAndExitsFour) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 2.0)));
    write_file(path("pic.png"), png_of(200000));
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"cbr", {}}, {"vbr", {"--vbr"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> bare = {"-s", "-f", "in.wav", "-o", "bare.mp3"};
        bare.insert(bare.begin(), c.options.begin(), c.options.end());
        Outcome r = krelenc(bare);
        ASSERT_EQ(r.status, 0) << r.err;
        const uint64_t stream_bytes = fs::file_size(path("bare.mp3"));
        std::vector<std::string> good = {"-s", "-f", "--title", "Good", "in.wav", "-o", "song.mp3"};
        good.insert(good.begin(), c.options.begin(), c.options.end());
        r = krelenc(good);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<unsigned char> song = read_file(path("song.mp3"));
        // Room for the stream and its version 1 tag, not for the picture as well.
        const uint64_t limit = stream_bytes + 128 + 100000;
        for (const char* target : {"song.mp3", "new.mp3"}) {
            SCOPED_TRACE(target);
            std::vector<std::string> args = {"-s",      "-f",     "--title", "T",   "--picture",
                                             "pic.png", "in.wav", "-o",      target};
            args.insert(args.begin(), c.options.begin(), c.options.end());
            r = krelenc(args, "", "", limit);
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
            EXPECT_TRUE(read_file(path("song.mp3")) == song) << "the old file was changed";
            EXPECT_FALSE(fs::exists(path("new.mp3")));
            EXPECT_TRUE(no_temporary_files(entries()));
        }
    }
    // A batch takes the same road: no output of either file, both named.
    fs::copy_file(path("in.wav"), path("second.wav"));
    const Outcome r = krelenc({"-s", "-j", "2", "--picture", "pic.png", "in.wav", "second.wav"}, "",
                              "", fs::file_size(path("bare.mp3")) + 100000);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("in.mp3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("second.mp3"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("in.mp3")));
    EXPECT_FALSE(fs::exists(path("second.mp3")));
    EXPECT_TRUE(no_temporary_files(entries()));
}

// A tagged file written with room to spare still decodes whole: the tag in
// front, the completed information frame, the version 1 tag behind.
TEST_F(KrelencSafety, ATaggedVbrFileDecodesWhole) {
    const krel::test::Pcm pcm = make_pcm(2, 44100, 2.0);
    write_file(path("in.wav"), make_wav(pcm));
    write_file(path("pic.png"), png_of(5000));
    const Outcome r = krelenc({"-s", "--vbr", "--title", "T", "--picture", "pic.png", "in.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> file = read_file(path("in.mp3"));
    ASSERT_GT(file.size(), 5000u);
    EXPECT_EQ(0, std::memcmp(file.data(), "ID3\x04", 4));
    const std::vector<unsigned char> stream = strip_id3v2(file);
    ASSERT_GT(stream.size(), 300u);
    EXPECT_EQ(0, std::memcmp(stream.data() + 36, "Xing", 4));
    EXPECT_EQ(0, std::memcmp(file.data() + file.size() - 128, "TAG", 3));
    const krel::test::Decoded d = decode_mpg123(file);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_GE(d.samples_per_channel(), pcm.size());
}

// ---- Outputs that are inputs ------------------------------------------------------

// Each job compared its output only with its own input, by name: a link
// output or a directory link let one file's output replace another's input.
TEST_F(KrelencSafety, NoOutputOfABatchIsAnInputOrAnotherJobsOutput) {
    const std::string raw = krel::test::interleaved16(make_pcm(2, 44100, 0.3));
    write_file(path("p.pcm"), raw);
    write_file(path("q.pcm"), raw + raw);
    ASSERT_EQ(symlink("p.pcm", path("q.mp3").c_str()), 0);
    Outcome r = krelenc({"-s", "--raw", "-f", "p.pcm", "q.pcm"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("q.mp3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("p.pcm"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(path("p.pcm")) == std::vector<unsigned char>(raw.begin(), raw.end()));
    EXPECT_FALSE(fs::exists(path("p.mp3")));  // refused before any job started

    // Two names of one directory: both jobs would write d1/q.mp3.
    fs::create_directory(path("d1"));
    ASSERT_EQ(symlink("d1", path("d2").c_str()), 0);
    write_file(path("d1/q.wav"), make_wav(make_pcm(2, 44100, 0.3)));
    write_file(path("d1/q.aiff"),
               krel::test::make_aiff(krel::test::widen(make_pcm(1, 22050, 0.3), 16)));
    r = krelenc({"-s", "-f", "-j", "2", "d1/q.wav", "d2/q.aiff"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("would both be written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("d1/q.mp3")));

    // A hard link to an input is that input, whatever its name.
    ASSERT_EQ(link(path("q.pcm").c_str(), path("h.mp3").c_str()), 0);
    write_file(path("h.pcm"), raw);
    r = krelenc({"-s", "--raw", "-f", "q.pcm", "h.pcm"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(fs::file_size(path("q.pcm")), 2 * raw.size());
}

// A link inside a subdirectory with a relative target is resolved from the
// link's own directory.
TEST_F(KrelencSafety, ALinkOutputInASubdirectoryWritesItsTargetThere) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 0.3)));
    fs::create_directory(path("out"));
    ASSERT_EQ(symlink("target.mp3", path("out/link.mp3").c_str()), 0);
    const Outcome r = krelenc({"-s", "in.wav", "out/link.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path("out/link.mp3")));
    EXPECT_TRUE(fs::is_regular_file(path("out/target.mp3")));
    EXPECT_FALSE(fs::exists(path("target.mp3")));
    EXPECT_TRUE(decode_mpg123(read_file(path("out/target.mp3"))).ok);
}

// ---- Signals --------------------------------------------------------------------

// Runs krelenc in a process group of its own and sends SIGTERM after delay_us;
// the wait status, or -1 when it was still running seconds later (then the
// whole group is killed).
int terminate_after(const std::string& dir, const std::vector<std::string>& args, int delay_us) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(krel::test::KRELENC.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(krel::test::KRELENC.c_str(), argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    if (delay_us > 0) usleep(static_cast<useconds_t>(delay_us));
    kill(pid, SIGTERM);
    int status = 0;
    for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(1000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// A signal early in a batch was lost: a worker became known to the parent's
// handler only after fork returned, and kept the parent's handler until it
// set its own, so a run could hang on a FIFO or leave complete outputs
// behind although it ended by the signal.
TEST_F(KrelencSafety, AnEarlySignalEndsEveryWorkerOfABatch) {
    const std::string wav = make_wav(make_pcm(2, 44100, 5.0));
    write_file(path("a.wav"), wav);
    write_file(path("b.wav"), wav);
    ASSERT_EQ(mkfifo(path("fifo.wav").c_str(), 0644), 0);  // nobody ever writes it
    int hung = 0, survived = 0;
    for (int run = 0; run < 150; ++run) {
        const bool fifo = run % 2 == 1;
        const int status = terminate_after(
            dir, {"-s", "-j", "2", "a.wav", fifo ? "fifo.wav" : "b.wav"}, (run / 2) % 5 * 1000);
        if (status == -1) {
            ++hung;
        } else if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
            ++survived;
        }
        // Neither file was complete when the signal came.
        for (const char* out : {"a.mp3", "b.mp3", "fifo.mp3"}) {
            EXPECT_FALSE(fs::exists(path(out))) << out << " after run " << run;
            fs::remove(path(out));
        }
        ASSERT_TRUE(no_temporary_files(entries())) << "run " << run;
    }
    EXPECT_EQ(hung, 0) << "runs still going 10 s after the signal";
    EXPECT_EQ(survived, 0) << "runs that did not end by the signal";
}

// ---- Output rules -----------------------------------------------------------------

// Sets an environment variable for the programs a test starts, and puts the
// old value back at the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A write that reports success but stores fewer bytes (a file system that
// loses data quietly, here a preloaded stand-in) fails the job: the file's
// size is read back before it takes its name, and nothing is left behind.
TEST_F(KrelencSafety, AFileHoldingFewerBytesThanWrittenFailsTheJobAndLeavesNothing) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 0.5)));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* output;
        bool existing;  // an older file under the name, replaced with --force
    };
    const Case cases[] = {
        {"a new file", {"-s", "in.wav", "new.mp3"}, "new.mp3", false},
        {"a replaced file", {"-s", "-f", "in.wav", "old.mp3"}, "old.mp3", true},
        {"a VBR stream", {"-s", "--vbr", "in.wav", "vbr.mp3"}, "vbr.mp3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existing) write_file(path(c.output), "the older file");
        // Without the stand-in the same run writes a stream that decodes.
        std::vector<std::string> control = c.args;
        control.back() = "control.mp3";
        fs::remove(path("control.mp3"));
        Outcome r = krelenc(control);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(decode_mpg123(read_file(path("control.mp3"))).ok);
        {
            const char* asan = std::getenv("ASAN_OPTIONS");
            ScopedEnv preload("LD_PRELOAD", KREL_SHORT_WRITE_SHIM);
            ScopedEnv sanitizer("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                    ":verify_asan_link_order=0");
            r = krelenc(c.args);
        }
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find(std::string(c.output) + ": the file holds "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(" were written"), std::string::npos) << r.err;
        if (c.existing) {
            EXPECT_EQ(read_text(path(c.output)), "the older file");
        } else {
            EXPECT_FALSE(fs::exists(path(c.output)));
        }
        EXPECT_TRUE(no_temporary_files(entries()));
    }
}

// Writes all of bytes to a pipe opened without blocking, waiting for room; false
// when the reader is gone or the deadline passes.
bool feed_pipe(int fd, const std::string& bytes, int seconds) {
    size_t done = 0;
    for (int waited_ms = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (waited_ms >= seconds * 1000) return false;
        usleep(10000);
        waited_ms += 10;
    }
    return true;
}

// A file that appears under the output's name after the name was found free
// (here while the input still flows through a FIFO) is not replaced: the
// finished stream takes the name by a link, which refuses a name in use.
TEST_F(KrelencSafety, AFileAppearingUnderTheNameWhileEncodingIsNotReplaced) {
    const std::string wav = make_wav(make_pcm(2, 44100, 1.0));
    ASSERT_EQ(mkfifo(path("in.wav").c_str(), 0644), 0);
    signal(SIGPIPE, SIG_IGN);  // a reader that ends early is an error here, not a signal
    Outcome r;
    std::thread run([&] { r = krelenc({"-s", "in.wav", "out.mp3"}); });
    int feed = -1;
    for (int tries = 0; feed < 0 && tries < 2000; ++tries) {
        feed = open(path("in.wav").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (feed < 0) usleep(10000);  // ENXIO until krelenc opens it for reading
    }
    bool under_way = false;
    if (feed >= 0) {
        EXPECT_TRUE(feed_pipe(feed, wav.substr(0, wav.size() / 2), 20));
        // The temporary file shows that the name was planned free and the
        // stream is being written.
        for (int tries = 0; !under_way && tries < 2000; ++tries) {
            under_way = !no_temporary_files(entries());
            if (!under_way) usleep(10000);
        }
        write_file(path("out.mp3"), "appeared meanwhile");
        EXPECT_TRUE(feed_pipe(feed, wav.substr(wav.size() / 2), 20));
        close(feed);
    }
    run.join();
    signal(SIGPIPE, SIG_DFL);
    ASSERT_GE(feed, 0) << r.err;
    EXPECT_TRUE(under_way);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("out.mp3: exists (use --force to overwrite)"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(path("out.mp3")), "appeared meanwhile");
    EXPECT_TRUE(no_temporary_files(entries()));
}

// An input that ends early (status 6: its output is still written) ranks
// below any failure in a batch, whatever the order and the number of workers.
TEST_F(KrelencSafety, ABatchMixingAnEarlyEndWithAFailureHasTheFailuresStatus) {
    const std::string wav = make_wav(make_pcm(2, 44100, 0.5));
    write_file(path("cut.wav"), wav.substr(0, wav.size() / 2));
    write_file(path("good.wav"), wav);
    write_file(path("junk.wav"), "not audio at all");
    write_file(path("taken.wav"), wav);
    write_file(path("taken.mp3"), "already here");
    const struct Case {
        std::vector<std::string> inputs;
        const char* jobs;
        int status;
    } cases[] = {
        {{"cut.wav"}, "1", 6},
        {{"cut.wav", "good.wav"}, "2", 6},
        {{"cut.wav", "taken.wav"}, "1", 4},
        {{"taken.wav", "cut.wav"}, "1", 4},
        {{"cut.wav", "good.wav", "taken.wav"}, "3", 4},
        {{"cut.wav", "junk.wav"}, "1", 3},
        {{"junk.wav", "good.wav", "cut.wav"}, "2", 3},
    };
    for (const Case& c : cases) {
        std::string name = std::string("-j ") + c.jobs;
        for (const std::string& in : c.inputs) name += " " + in;
        SCOPED_TRACE(name);
        fs::remove(path("cut.mp3"));
        fs::remove(path("good.mp3"));
        std::vector<std::string> args = {"-s", "-j", c.jobs};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const Outcome r = krelenc(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The early end is still encoded, and the taken name keeps its file.
        EXPECT_TRUE(decode_mpg123(read_file(path("cut.mp3"))).ok) << r.err;
        EXPECT_EQ(read_text(path("taken.mp3")), "already here");
    }
}

// ---- Input ---------------------------------------------------------------------

// No lower bound on the input rate: a 44 KB WAV stating 1 Hz became 88 MB of
// "resampled from 0.001 kHz" in 18 s.
TEST_F(KrelencSafety, InputRatesBelowOneKilohertzAreRefused) {
    krel::test::Pcm pcm = make_pcm(1, 44100, 0.5);
    for (int rate : {1, 999}) {
        SCOPED_TRACE(rate);
        pcm.rate = rate;
        write_file(path("slow.wav"), make_wav(pcm));
        const Outcome r = krelenc({"-s", "slow.wav"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(std::to_string(rate) + " Hz"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("1000 Hz"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("slow.mp3")));
    }
    pcm.rate = 1000;
    write_file(path("slow.wav"), make_wav(pcm));
    Outcome r = krelenc({"-s", "slow.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(decode_mpg123(read_file(path("slow.mp3"))).ok);
    write_file(path("raw.pcm"), krel::test::interleaved16(pcm));
    r = krelenc({"-s", "--raw", "--raw-rate", "999", "raw.pcm"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--raw-rate"), std::string::npos) << r.err;
}

// The summary names the input's rate exactly, whatever its size: the
// largest a WAV header states printed as "resampled from 2.14748e+06 kHz".
TEST_F(KrelencSafety, TheSummaryPrintsAnyInputRateExactly) {
    const std::string wav = make_wav(make_pcm(2, 44100, 0.2));
    const struct Case {
        uint32_t rate;
        const char* text;
    } cases[] = {
        {44100, "44.1 kHz,"},
        {88200, "(resampled from 88.2 kHz)"},
        {11025, "(resampled from 11.025 kHz)"},
        {2147483647u, "(resampled from 2147483.647 kHz)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        std::string header = wav;
        ASSERT_EQ(header.compare(12, 4, "fmt "), 0);
        const uint32_t byte_rate = c.rate * 4u;  // the field wraps as a writer's would
        for (int i = 0; i < 4; ++i) {
            header[24 + i] = static_cast<char>((c.rate >> (8 * i)) & 0xFF);
            header[28 + i] = static_cast<char>((byte_rate >> (8 * i)) & 0xFF);
        }
        write_file(path("rate.wav"), header);
        const Outcome r = krelenc({"-f", "rate.wav"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("e+"), std::string::npos) << r.err;
    }
}

// An AIFF whose COMM states 0 frames over a full SSND chunk gave a silent
// 418-byte file and no warning, where a WAV with data size 0 is read to its
// end with one.
TEST_F(KrelencSafety, AnAiffOfZeroFramesIsReadLikeAWavOfDataSizeZero) {
    const krel::test::Pcm pcm = make_pcm(2, 44100, 0.5);
    std::string aiff = krel::test::make_aiff(krel::test::widen(pcm, 16));
    ASSERT_EQ(aiff.substr(12, 4), "COMM");
    aiff.replace(22, 4, std::string(4, '\0'));  // the frame count
    write_file(path("zero.aiff"), aiff);
    write_file(path("full.wav"), make_wav(pcm));
    Outcome r = krelenc({"-s", "full.wav", "-o", "full.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = krelenc({"-s", "zero.aiff"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("0 sample frames"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(pcm.size())), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(path("zero.mp3")) == read_file(path("full.mp3")));
}

// Where a FLAC stream's first frame begins: after "fLaC" and its metadata blocks.
size_t flac_audio_start(const std::string& flac) {
    size_t at = 4;
    for (;;) {
        const unsigned char head = static_cast<unsigned char>(flac[at]);
        const size_t length =
            (static_cast<size_t>(static_cast<unsigned char>(flac[at + 1])) << 16) |
            (static_cast<size_t>(static_cast<unsigned char>(flac[at + 2])) << 8) |
            static_cast<unsigned char>(flac[at + 3]);
        at += 4 + length;
        if (head & 0x80) return at;  // the last block
    }
}

// The count N of a warning "the stream ends early (N of M samples...".
long early_count(const std::string& err, long total) {
    const std::string key = "the stream ends early (";
    const size_t at = err.find(key);
    if (at == std::string::npos) return -1;
    const long n = std::stol(err.substr(at + key.size()));
    return err.find(" of " + std::to_string(total) + " samples", at) == std::string::npos ? -1 : n;
}

// Truncated FLAC was handled two ways: cut at most points it gave exit 3 and
// no output, at the others exit 0 with a warning.
TEST_F(KrelencSafety, AFlacStreamCutShortIsEncodedUpToTheCut) {
    const krel::test::Pcm pcm = make_pcm(2, 44100, 1.0);
    const std::string flac = krel::test::make_flac(krel::test::widen(pcm, 16));
    const size_t start = flac_audio_start(flac);
    ASSERT_LT(start, flac.size() / 4);
    const long total = static_cast<long>(pcm.size());
    long previous = 0;
    constexpr int CUTS = 60;
    for (int k = 0; k < CUTS; ++k) {
        const size_t cut = start + 1 + (flac.size() - start - 2) * static_cast<size_t>(k) / CUTS;
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        write_file(path("cut.flac"), flac.substr(0, cut));
        const Outcome r = krelenc({"-q", "9", "-f", "cut.flac"});
        EXPECT_EQ(r.status, 6) << r.err;
        const long n = early_count(r.err, total);
        ASSERT_GE(n, 0) << r.err;
        EXPECT_LT(n, total);
        EXPECT_GE(n, previous);  // a later cut keeps at least as much
        previous = n;
        const krel::test::Decoded d = decode_mpg123(read_file(path("cut.mp3")));
        ASSERT_TRUE(d.ok) << d.error;
        // Every sample decoded before the cut is encoded, and no more (a cut
        // in the first frame leaves none).
        if (n == 0) continue;
        EXPECT_GE(d.samples_per_channel(), static_cast<size_t>(n) + 1329);
        EXPECT_LT(d.samples_per_channel(), static_cast<size_t>(n) + 1329 + 1152);
    }
    EXPECT_GT(previous, total / 2);
}

// Where the frames begin: at each fixed-blocksize sync code after the
// metadata (a false match in a frame's data only adds a place to damage).
std::vector<size_t> flac_frame_starts(const std::string& flac) {
    std::vector<size_t> starts;
    for (size_t at = flac_audio_start(flac); at + 1 < flac.size(); ++at) {
        if (static_cast<unsigned char>(flac[at]) == 0xFF &&
            static_cast<unsigned char>(flac[at + 1]) == 0xF8) {
            starts.push_back(at);
        }
    }
    return starts;
}

// Damaged data is refused with its position, as flac -d refuses it, unless
// asked to go on through errors (flac -d -F); wherever the damage lies. Data
// damaged in every frame, or in the last, was once taken for a stream cut
// short: exit 6 and an MP3 of what decoded (nothing at all).
TEST_F(KrelencSafety, DamagedFlacIsRefusedWithItsPlaceUnlessDecodedThroughErrors) {
    const krel::test::Pcm pcm = make_pcm(2, 44100, 1.0);
    const std::string flac = krel::test::make_flac(krel::test::widen(pcm, 16));
    const std::vector<size_t> frames = flac_frame_starts(flac);
    ASSERT_GE(frames.size(), 5u);
    struct Case {
        const char* name;
        std::vector<size_t> zeroed;  // bytes set to zero
        size_t min_samples;          // decoded through errors
    };
    const Case cases[] = {
        {"in the middle", {(flac_audio_start(flac) + flac.size()) / 2}, pcm.size() / 2},
        {"every frame", frames, 0},
        {"the last frame", {frames.back()}, pcm.size() / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = flac;
        for (size_t at : c.zeroed) bad[at] = 0;
        write_file(path("bad.flac"), bad);
        fs::remove(path("bad.mp3"));  // the previous case's, decoded through errors
        Outcome r = krelenc({"-q", "9", "bad.flac"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("damaged FLAC data at sample "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(byte "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--decode-through-errors"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ends early"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("bad.mp3")));
        EXPECT_TRUE(no_temporary_files(entries()));

        for (const char* option : {"-F", "--decode-through-errors"}) {
            SCOPED_TRACE(option);
            r = krelenc({"-q", "9", "-f", option, "bad.flac"});
            EXPECT_EQ(r.status, 6) << r.err;
            EXPECT_NE(r.err.find("warning: damaged FLAC data at sample "), std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("ends early"), std::string::npos) << r.err;
            if (c.min_samples == 0) continue;
            const krel::test::Decoded d = decode_mpg123(read_file(path("bad.mp3")));
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_GT(d.samples_per_channel(), c.min_samples);
        }
    }
}

// ---- Tag text ---------------------------------------------------------------------

// The version 2 tag's frames of one id, as UTF-8 values.
std::vector<std::string> v2_values(const std::string& file, const char* id) {
    TagLib::MPEG::File f(file.c_str());
    std::vector<std::string> values;
    if (!f.isValid() || !f.hasID3v2Tag()) return values;
    for (const TagLib::ID3v2::Frame* frame : f.ID3v2Tag()->frameListMap()[id]) {
        const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
        if (text == nullptr) continue;
        for (const TagLib::String& v : text->fieldList()) values.push_back(v.to8Bit(true));
    }
    return values;
}

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Tag text was dropped or mangled silently: ISO 8859-1 on the command line
// gave an empty TIT2, bad UTF-8 in FLAC comments the same, an overlong
// "\xC0\xAF" became "/" in ID3v1, and a NUL split a FLAC TITLE into two values.
TEST_F(KrelencSafety, TagTextIsUtf8OrRefusedOrRepairedWithAWarning) {
    const krel::test::Pcm pcm = make_pcm(2, 44100, 0.3);
    write_file(path("in.wav"), make_wav(pcm));
    for (const char* option :
         {"--title", "--artist", "--album", "--comment", "--date", "--genre"}) {
        SCOPED_TRACE(option);
        const Outcome r = krelenc({"-s", option, "caf\xE9 latin1", "in.wav"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(std::string(option) + ": 'caf\\xE9 latin1' is not valid UTF-8"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(path("in.mp3")));
    }
    const Outcome overlong = krelenc({"-s", "--title",
                                      "a\xC0\xAF"
                                      "b",
                                      "in.wav"});
    EXPECT_EQ(overlong.status, 2) << overlong.err;

    // libFLAC writes only valid comments: the bad bytes go in afterwards.
    std::string flac = krel::test::make_flac(
        krel::test::widen(pcm, 16),
        {"TITLE=cafX", std::string("ARTIST=one\0two", 14), "ALBUM=aXYb", "COMMENT=fine"});
    const auto patch = [&flac](const std::string& from, const std::string& to) {
        const size_t at = flac.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        flac.replace(at, from.size(), to);
    };
    patch("TITLE=cafX", "TITLE=caf\xE9");
    patch("ALBUM=aXYb",
          "ALBUM=a\xC0\xAF"
          "b");
    write_file(path("in.flac"), flac);
    const Outcome r = krelenc({"-s", "in.flac"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"TITLE", "ARTIST", "ALBUM"}) {
        EXPECT_NE(r.err.find(std::string("the FLAC comment ") + name + " is not valid UTF-8"),
                  std::string::npos)
            << name << ": " << r.err;
    }
    EXPECT_EQ(r.err.find("COMMENT is not"), std::string::npos) << r.err;
    EXPECT_EQ(v2_values(path("in.mp3"), "TIT2"), std::vector<std::string>{"caf" + REPLACEMENT});
    EXPECT_EQ(v2_values(path("in.mp3"), "TPE1"),
              std::vector<std::string>{"one" + REPLACEMENT + "two"});
    EXPECT_EQ(v2_values(path("in.mp3"), "TALB"), std::vector<std::string>{"a" + REPLACEMENT + "b"});
    krel::test::Id3v1Fields v1;
    ASSERT_TRUE(krel::test::read_id3v1(read_file(path("in.mp3")), &v1));
    EXPECT_EQ(v1.title, "caf?");
    EXPECT_EQ(v1.artist, "one?two");
    EXPECT_EQ(v1.album, "a?b");  // never "a/b"
}

// A comment that came from the FLAC file was warned about as "--comment cut
// to 30 characters".
TEST_F(KrelencSafety, ACutWarningNamesWhereTheTextCameFrom) {
    const std::string long_text(40, 'x');
    write_file(path("in.flac"),
               krel::test::make_flac(krel::test::widen(make_pcm(2, 44100, 0.3), 16),
                                     {"COMMENT=" + long_text, "TITLE=" + long_text}));
    const Outcome r = krelenc({"-s", "--title", long_text, "in.flac"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the FLAC comment COMMENT cut to 30 characters"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--title cut to 30 characters"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--comment"), std::string::npos) << r.err;
}

// The version 1 tag holds track numbers up to 255; 256 is left out of it
// with a warning, as the manual page says, and kept in the version 2 tag.
TEST_F(KrelencSafety, TheLargestId3v1TrackIs255) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 0.3)));
    Outcome r = krelenc({"-s", "--track", "255", "--comment", "c", "in.wav", "a.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    krel::test::Id3v1Fields v1;
    ASSERT_TRUE(krel::test::read_id3v1(read_file(path("a.mp3")), &v1));
    EXPECT_EQ(v1.track, 255);
    EXPECT_EQ(v1.comment, "c");
    r = krelenc({"-s", "--track", "256/300", "--comment", "c", "in.wav", "b.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the ID3v1 tag cannot hold track 256/300"), std::string::npos)
        << r.err;
    ASSERT_TRUE(krel::test::read_id3v1(read_file(path("b.mp3")), &v1));
    EXPECT_EQ(v1.track, 0);
    EXPECT_EQ(v2_values(path("b.mp3"), "TRCK"), std::vector<std::string>{"256/300"});
}

// Identifiers from a file's header were echoed raw: an AIFC compression of
// four NULs printed "'" and stopped the message.
TEST_F(KrelencSafety, FileSuppliedIdentifiersArePrintedPrintably) {
    const krel::test::Samples samples = krel::test::widen(make_pcm(1, 22050, 0.1), 16);
    const struct {
        std::string compression, shown;
    } cases[] = {{std::string(4, '\0'), "'\\x00\\x00\\x00\\x00'"},
                 {"ab\xE5\x1B", "'ab\\xE5\\x1B'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        krel::test::AiffLayout form;
        form.compression = c.compression;
        write_file(path("odd.aifc"), krel::test::make_aiff(samples, form));
        const Outcome r = krelenc({"-s", "odd.aifc"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("AIFC compression " + c.shown + " is not supported\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find('\0'), std::string::npos);
        EXPECT_EQ(r.err.find('\x1B'), std::string::npos);
    }
}

// ---- Messages ----------------------------------------------------------------------

// Messages that did not say what was wrong: a directory as the picture was a
// "read error"; an impossible rate or bitrate printed the engine's own text
// and tables (listing MPEG-1 rates only) with exit 1; -q 0 passed the parser
// and was refused later with exit 5; option errors began with the full path.
TEST_F(KrelencSafety, TheCommandLineSaysInItsOwnWordsWhatIsPossible) {
    write_file(path("in.wav"), make_wav(make_pcm(2, 44100, 0.3)));
    write_file(path("low.wav"), make_wav(make_pcm(2, 16000, 0.3)));
    const struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--picture", "/tmp", "in.wav"}, "krelenc: --picture: /tmp: is a directory\n"},
        {{"--resample", "8000", "in.wav"},
         "krelenc: --resample: 8000 Hz is not an output rate: use 16000, 22050, 24000, 32000, "
         "44100 or 48000 Hz\n"},
        {{"--resample", "12345", "in.wav"}, "12345 Hz is not an output rate"},
        {{"-b", "129", "in.wav"},
         "krelenc: --bitrate: 129 kbit/s is not a bitrate: use 32, 40, 48, 56, 64, 80, 96, 112, "
         "128, 160, 192, 224, 256 or 320 kbit/s at 32, 44.1 and 48 kHz output; 8, 16, 24, 32, 40, "
         "48, 56, 64, 80, 96, 112, 128, 144 or 160 kbit/s at 16, 22.05 and 24 kHz\n"},
        {{"--vbr-min", "33", "in.wav"}, "krelenc: --vbr-min: 33 kbit/s is not a bitrate"},
        // A bitrate of the other version: known once the output rate is.
        {{"-b", "320", "low.wav"},
         "krelenc: low.wav: --bitrate 320 kbit/s cannot be used at the 16 kHz output: use 8, 16, "
         "24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144 or 160 kbit/s\n"},
        {{"-b", "8", "--resample", "44100", "in.wav"},
         "--bitrate 8 kbit/s cannot be used at the 44.1 kHz output"},
        {{"-q", "0", "in.wav"}, "krelenc: --quality: '0' is not a number from 1 to 9\n"},
        {{"-q", "10", "in.wav"}, "krelenc: --quality: '10' is not a number from 1 to 9\n"},
        {{"--no-such-option", "in.wav"}, "krelenc: unrecognized option '--no-such-option'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome r = krelenc(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('/' + std::string("krelenc:")), std::string::npos) << r.err;
        for (const char* engine_text : {"kbs not legal", "samplerates", "SmpFrqIndex"})
            EXPECT_EQ(r.err.find(engine_text), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("in.mp3")));
        EXPECT_FALSE(fs::exists(path("low.mp3")));
    }
}

// krelreg on a corrupt registry file said "failed: 0x80004005".
TEST_F(KrelencSafety, KrelregNamesACorruptRegistryFile) {
    write_file(path("registry.reg"), "this is no registry\n[[[\n");
    const std::string krelreg = std::string(KREL_BINARY_DIR) + "/krelreg";
    const int status =
        krel::test::run_shell(dir, "KRELCOM_REGISTRY='" + path("registry.reg") + "' '" + krelreg +
                                       "' '" + KREL_BINARY_DIR + "/KrelCom.so' 2> err.txt");
    EXPECT_EQ(status, 5);
    const std::string err = krel::test::read_text(path("err.txt"));
    EXPECT_NE(err.find("the registry file " + path("registry.reg") + " is corrupt"),
              std::string::npos)
        << err;
    EXPECT_EQ(krel::test::read_text(path("registry.reg")), "this is no registry\n[[[\n");
}

// ---- Names ----------------------------------------------------------------------

// The temporary name added 16 bytes to the final one: names of 240 to 255
// bytes gave "File name too long", and an input of 251 bytes + ".wav" could
// never get its ".mp3".
TEST_F(KrelencSafety, NamesUpToTheLongestLegalOneAreWritten) {
    const long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (name_max < 255) GTEST_SKIP() << "names here are limited to " << name_max << " bytes";
    const std::string wav = make_wav(make_pcm(1, 44100, 0.2));
    write_file(path("in.wav"), wav);
    const std::string out240(240, 'd');
    Outcome r = krelenc({"-s", "in.wav", "-o", out240});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(path(out240)));
    const std::string stem(251, 'e');
    write_file(path(stem + ".wav"), wav);
    r = krelenc({"-s", stem + ".wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path(stem + ".mp3")) == read_file(path(out240)));
    EXPECT_TRUE(no_temporary_files(entries()));
}

}  // namespace
