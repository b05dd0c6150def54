// krelenc with many files and with tags: a batch gives the bytes of one file
// at a time and a failed file stops nothing; the ID3v2.4 tag reads back with
// TagLib, the version 1 tag with our own reader, and libmpg123 still decodes
// the tagged files and takes the information frame for what it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/vbrtag.h"
#include "tests/support/audio_files.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/decoder.h"
#include "tests/support/id3v1_reader.h"

namespace {

namespace fs = std::filesystem;
using krel::test::make_pcm;
using krel::test::Outcome;
using krel::test::read_file;
using krel::test::read_text;
using krel::test::strip_id3v2;
using krel::test::widen;
using krel::test::write_file;
using KrelencBatch = krel::test::KrelencTest;
using KrelencTags = krel::test::KrelencTest;

// Five inputs of different forms, rates and lengths.
std::vector<std::pair<std::string, std::string>> batch_inputs() {
    // Each entry is a file name and its whole contents. The order matters: the batch test pairs
    // entry i with the i-th name in its own list of outputs. The upper-case five.WAV must lose its
    // extension like the rest and become five.mp3.
    return {
        {"one.wav", krel::test::make_wav(make_pcm(2, 44100, 0.6))},
        {"two.aiff", krel::test::make_aiff(widen(make_pcm(1, 22050, 0.4), 16))},
        {"three.flac", krel::test::make_flac(widen(make_pcm(2, 48000, 0.5), 24))},
        {"four.wav", krel::test::make_wav(widen(make_pcm(2, 32000, 0.3), 32, true))},
        {"five.WAV", krel::test::make_wav(make_pcm(1, 16000, 0.7))},
    };
}

// The single runs supply the reference bytes and two batch runs, with four workers and with one,
// are held against them. This relies on the encoder giving identical output for identical input,
// however the jobs are scheduled.
TEST_F(KrelencBatch, ManyAtOnceGiveTheBytesOfOneAtATime) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : batch_inputs()) {
        write_file(path(name), bytes);
        names.push_back(name);
    }
    // One at a time, each in a run of its own.
    std::vector<std::vector<unsigned char>> alone;
    // A fixed output name keeps one.mp3 and the others free for the batch. It is removed after
    // each run because krelenc, without -f, refuses an output that exists.
    for (const std::string& n : names) {
        const Outcome r = krelenc({"-q", "9", "-o", "alone.mp3", n});
        ASSERT_EQ(r.status, 0) << r.err;
        alone.push_back(read_file(path("alone.mp3")));
        fs::remove(path("alone.mp3"));
    }
    // Five files for four jobs, so the files outnumber the workers and one has to wait for a free
    // place.
    std::vector<std::string> args = {"-q", "9", "--jobs", "4"};
    args.insert(args.end(), names.begin(), names.end());
    Outcome r = krelenc(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const char* outputs[] = {"one.mp3", "two.mp3", "three.mp3", "four.mp3", "five.mp3"};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(outputs[i]);
        // A mismatch does not end the loop, so one run reports every file that differs. The search
        // below puts a newline before the text so that the first summary line can match as well.
        EXPECT_EQ(read_file(path(outputs[i])), alone[i]);
        // One summary line per file.
        EXPECT_NE(("\n" + r.err).find(std::string("\n") + outputs[i] + ": "), std::string::npos)
            << r.err;
    }
    // Five newlines for five files leave no room for a warning or a progress line besides the
    // summaries.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;

    // Into another directory, one worker.
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    // No -f is given although the outputs of the first batch are still in the working directory:
    // the run succeeds because the names are now looked for under out, which is empty.
    args = {"-q", "9", "-j", "1", "--output-dir", "out"};
    args.insert(args.end(), names.begin(), names.end());
    r = krelenc(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_file(path(std::string("out/") + outputs[i])), alone[i]) << outputs[i];
}

// Two of the four inputs fail in different ways: b.wav has no format that can be recognised (3)
// and d.wav finds its output already there (4). The good files stand before and between them.
TEST_F(KrelencBatch, AFailedFileStopsNothingAndTheWorstStatusIsTheRuns) {
    const std::string good = krel::test::make_wav(make_pcm(2, 44100, 0.4));
    write_file(path("a.wav"), good);
    write_file(path("b.wav"), "not audio at all");
    write_file(path("c.wav"), good);
    write_file(path("d.wav"), good);
    write_file(path("d.mp3"), "already here");
    const Outcome r = krelenc({"-q", "9", "-j", "3", "a.wav", "b.wav", "c.wav", "d.wav"});
    EXPECT_EQ(r.status, 4) << r.err;  // the highest of 0, 3, 0 and 4
    EXPECT_NE(r.err.find("b.wav: not a WAV, AIFF or FLAC file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("d.mp3: exists (use --force to overwrite)"), std::string::npos) << r.err;
    // The exact set of names shows three things at once: both good files were written, b.wav got
    // no output, and no temporary file stayed behind.
    EXPECT_EQ(entries(), (std::set<std::string>{"a.wav", "b.wav", "c.wav", "d.wav", "a.mp3",
                                                "c.mp3", "d.mp3"}));
    // d.mp3 is in the set above whether or not it was replaced, so its text has to be compared
    // too.
    EXPECT_EQ(read_text(path("d.mp3")), "already here");
    EXPECT_TRUE(krel::test::decode_mpg123(read_file(path("c.mp3"))).ok);

    // Two inputs for one output name: refused before anything is written.
    write_file(path("a.flac"), krel::test::make_flac(widen(make_pcm(1, 44100, 0.2), 16)));
    // a.mp3 exists from the run above, so -f rules that out as the reason for the refusal. The
    // status is 2, as for a wrong command line, and not the 4 of an existing output.
    const Outcome clash = krelenc({"-f", "a.wav", "a.flac"});
    EXPECT_EQ(clash.status, 2) << clash.err;
    EXPECT_NE(clash.err.find("a.wav and a.flac would both be written to a.mp3"), std::string::npos)
        << clash.err;
}

// The FIFO holds one worker in the middle of its file for as long as the test wants, so the signal
// arrives while a temporary output is known to exist.
TEST_F(KrelencBatch, ATerminatedBatchLeavesNoPartialOutput) {
    const std::string wav = krel::test::make_wav(make_pcm(2, 44100, 1.0));
    write_file(path("quick.wav"), wav);
    // A FIFO input that delivers its header and some samples, then waits.
    ASSERT_EQ(mkfifo(path("slow.wav").c_str(), 0644), 0);
    // On Linux, opening a FIFO for both reading and writing does not wait for a partner. It also
    // keeps a write end open, so krelenc finds no end of file after the bytes sent here and
    // blocks.
    const int feed = open(path("slow.wav").c_str(), O_RDWR | O_CLOEXEC);  // not krelenc's
    ASSERT_GE(feed, 0);
    // 16384 bytes are 4096 stereo frames of 16 bits, about 93 ms, while the header was made for
    // the full second of sound. The reader therefore expects more.
    const std::string head = wav.substr(0, 44 + 16384);
    // Nobody reads the FIFO yet, so the bytes must fit its buffer or this write would block. 16428
    // bytes do, with the 64 KiB that Linux gives by default.
    ASSERT_EQ(write(feed, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The run is started by hand because the test needs the process id while krelenc is still
    // working.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on failure, so it neither flushes copies of the parent's
    // buffers nor runs the test program's exit handlers. Both 126 and 127 are normal exits and
    // fail the check for death by signal below.
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(krel::test::KRELENC.c_str(), krel::test::KRELENC.c_str(), "-q", "9", "-j", "2",
              "quick.wav", "slow.wav", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The slow file's temporary output appears while it waits.
    bool waiting = false;
    // Waits up to 500 times 10 ms, about 5 s, and stops at the first sight of the temporary name.
    for (int i = 0; i < 500 && !waiting; ++i) {
        for (const std::string& e : entries())
            if (e.rfind(".slow.mp3.krelenc-", 0) == 0) waiting = true;
        if (!waiting) usleep(10000);
    }
    // This must not end the test on failure: the child still has to be killed and reaped below.
    EXPECT_TRUE(waiting) << "no temporary file appeared";
    kill(pid, SIGTERM);  // the batch passes it on to its workers
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The write end is closed after the wait, not before. Otherwise the slow worker could finish
    // through an end of file instead of through the signal.
    close(feed);
    // krelenc has to die by the signal itself and not turn it into an exit status, so that its
    // caller can tell an interrupted run from a failed one.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // quick.mp3 is not checked, as that file may or may not have been finished when the signal
    // came.
    for (const std::string& e : entries()) {
        EXPECT_NE(e[0], '.') << e;  // no temporary file left
        EXPECT_NE(e, "slow.mp3");
    }
}

// A tiny PNG file: its signature and an IHDR chunk are enough for a tag.
std::string tiny_png() {
    // The length is explicit because the data contains zero bytes: a plain C string would end
    // after the 8-byte signature. The sum is 8 + 4 (length) + 4 (type) + 13 (data) + 4 (checksum)
    // = 33.
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0\x90wS\xde", 33);
}

TEST_F(KrelencTags, BothTagsReadBackAndTheStreamStillDecodes) {
    write_file(path("in.wav"), krel::test::make_wav(make_pcm(2, 44100, 1.0)));
    write_file(path("cover.png"), tiny_png());
    // The title has 38 characters, more than the 30 of a version 1 field. The é exists in ISO
    // 8859-1 and the euro sign does not, so one string tests cutting, conversion and replacement.
    const std::string title = "Caf\xC3\xA9 \xE2\x82\xAC ten chars and then thirty more!";
    const Outcome r = krelenc({"--vbr",
                               "-q",
                               "9",
                               "--title",
                               title,
                               "--artist",
                               "Die \xC3\x84rzte",
                               "--album",
                               "Album",
                               "--date",
                               "2024-05-01",
                               "--track",
                               "3/12",
                               "--genre",
                               "Rock",
                               "--comment",
                               "a comment",
                               "--picture",
                               "cover.png",
                               "in.wav",
                               "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Cutting is a warning and leaves the status at 0, since the version 2 tag still holds the
    // whole title.
    EXPECT_NE(r.err.find("warning: --title cut to 30 characters in the ID3v1 tag"),
              std::string::npos)
        << r.err;
    const std::vector<unsigned char> file = read_file(path("out.mp3"));

    {
        TagLib::MPEG::File f(path("out.mp3").c_str());
        ASSERT_TRUE(f.isValid());
        ASSERT_TRUE(f.hasID3v2Tag());
        // The tag and its frames belong to f, so these pointers are valid only inside this block.
        TagLib::ID3v2::Tag* tag = f.ID3v2Tag();
        EXPECT_EQ(tag->header()->majorVersion(), 4u);
        // The argument true asks TagLib for UTF-8. Without it the result would be ISO 8859-1 and
        // the comparison would fail at the accented letter.
        EXPECT_EQ(tag->title().to8Bit(true), title);
        EXPECT_EQ(tag->artist().to8Bit(true), "Die \xC3\x84rzte");
        EXPECT_EQ(tag->album().to8Bit(true), "Album");
        EXPECT_EQ(tag->comment().to8Bit(true), "a comment");
        EXPECT_EQ(tag->genre().to8Bit(true), "Rock");
        EXPECT_EQ(tag->year(), 2024u);
        // Taking the front of an empty list is undefined, hence the fatal check first. The raw
        // frame is read because TagLib's track() returns a number and would lose the total in
        // 3/12.
        ASSERT_FALSE(tag->frameListMap()["TRCK"].isEmpty());
        EXPECT_EQ(tag->frameListMap()["TRCK"].front()->toString().to8Bit(true), "3/12");
        ASSERT_FALSE(tag->frameListMap()["TDRC"].isEmpty());
        EXPECT_EQ(tag->frameListMap()["TDRC"].front()->toString().to8Bit(true), "2024-05-01");
        const TagLib::ID3v2::FrameList pics = tag->frameListMap()["APIC"];
        ASSERT_EQ(pics.size(), 1u);
        const auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pics.front());
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ(pic->type(), TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        EXPECT_EQ(pic->mimeType().to8Bit(), "image/png");
        // The size is passed along because the picture contains zero bytes.
        EXPECT_EQ(std::string(pic->picture().data(), pic->picture().size()), tiny_png());
    }

    krel::test::Id3v1Fields v1;
    ASSERT_TRUE(krel::test::read_id3v1(file, &v1));
    // Characters are counted, not UTF-8 bytes: é becomes the single byte E9, the euro sign becomes
    // a question mark, and the cut falls after "thir".
    EXPECT_EQ(v1.title, "Caf\xE9 ? ten chars and then thir");  // 30 characters
    EXPECT_EQ(v1.artist, "Die \xC4rzte");
    EXPECT_EQ(v1.album, "Album");
    // The version 1 year field has four characters, so 2024-05-01 is reduced to its year, and
    // below 3/12 to its track number.
    EXPECT_EQ(v1.year, "2024");
    EXPECT_EQ(v1.comment, "a comment");
    EXPECT_EQ(v1.track, 3);
    EXPECT_EQ(v1.genre, 17);

    // The information frame follows the version 2 tag and describes the
    // stream; the decoder takes it for what it is (not a frame of audio).
    const std::vector<unsigned char> stream = strip_id3v2(file);
    // A strictly smaller size proves that a version 2 tag was there and has been taken off, so the
    // stream now starts at the information frame.
    ASSERT_LT(stream.size(), file.size());
    krel::VbrFrameInfo info{};
    ASSERT_EQ(krel::vbr_frame_parse(&info, stream.data(), stream.size()), 1);
    // The stated byte count covers the information frame and the audio but neither tag; the 128
    // bytes subtracted are the version 1 tag at the end.
    EXPECT_EQ(static_cast<size_t>(info.byte_count), stream.size() - 128);
    const krel::test::Decoded d = krel::test::decode_mpg123(file);
    ASSERT_TRUE(d.ok) << d.error;
    // Had the decoder played the information frame as audio, its count would be one too high.
    EXPECT_EQ(d.frames, info.frame_count);
    // One second of input is 44100 samples; the encoder's delay and padding can only make the
    // decoded length greater.
    EXPECT_GE(d.samples_per_channel(), 44100u);
}

TEST_F(KrelencTags, WhichTagsAreWrittenAndWhereFlacCommentsGo) {
    const krel::test::Pcm pcm = make_pcm(2, 44100, 0.4);
    // One comment name is in lower case because FLAC comment names are matched without regard to
    // case.
    write_file(path("in.flac"),
               krel::test::make_flac(widen(pcm, 16), {"TITLE=From FLAC", "artist=Someone",
                                                      "DATE=1999", "TRACKNUMBER=4", "GENRE=Jazz"}));
    write_file(path("in.wav"), krel::test::make_wav(pcm));
    // v1 and v2 say whether each tag must be present. The title and artist are compared only in
    // tags that are expected, so the last row's empty strings are not used.
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        bool v1, v2;
        const char* title;
        const char* artist;
    } cases[] = {
        {"FLAC comments", {"in.flac", "out.mp3"}, true, true, "From FLAC", "Someone"},
        {"an option overrides one",
         {"--artist", "Else", "in.flac", "out.mp3"},
         true,
         true,
         "From FLAC",
         "Else"},
        {"version 1 only",
         {"--id3v1-only", "--title", "T", "in.wav", "out.mp3"},
         true,
         false,
         "T",
         ""},
        {"version 2 only",
         {"--id3v2-only", "--title", "T", "in.wav", "out.mp3"},
         false,
         true,
         "T",
         ""},
        {"no tag without fields", {"in.wav", "out.mp3"}, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Every case writes the same out.mp3, so all but the first need -f.
        args.insert(args.begin(), {"-q", "9", "-f"});
        const Outcome r = krelenc(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<unsigned char> file = read_file(path("out.mp3"));
        krel::test::Id3v1Fields v1;
        EXPECT_EQ(krel::test::read_id3v1(file, &v1), c.v1);
        // The size is tested first so that the comparison never reads past a very short file.
        const bool v2 = file.size() > 3 && std::memcmp(file.data(), "ID3", 3) == 0;
        EXPECT_EQ(v2, c.v2);
        if (c.v1) {
            EXPECT_EQ(v1.title, c.title);
            EXPECT_EQ(v1.artist, c.artist);
        }
        if (c.v2) {
            TagLib::MPEG::File f(path("out.mp3").c_str());
            ASSERT_TRUE(f.hasID3v2Tag());
            EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), c.title);
            EXPECT_EQ(f.ID3v2Tag()->artist().to8Bit(true), c.artist);
        }
        // The name is made a std::string because comparing two C strings with == would compare
        // their addresses.
        if (std::string(c.name) == "FLAC comments") {
            EXPECT_EQ(v1.year, "1999");
            EXPECT_EQ(v1.track, 4);
            EXPECT_EQ(v1.genre, 8);  // Jazz
        }
        EXPECT_TRUE(krel::test::decode_mpg123(file).ok);
    }

    // On standard output the version 2 tag comes first, the version 1 tag last.
    const Outcome r = krelenc({"-q", "9", "--title", "piped", "-", "-"}, "in.wav", "piped.mp3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> piped = read_file(path("piped.mp3"));
    // Makes sure that the reads at both ends of the data below have something to look at.
    ASSERT_GT(piped.size(), 200u);
    EXPECT_EQ(std::memcmp(piped.data(), "ID3\x04", 4), 0);
    krel::test::Id3v1Fields v1;
    ASSERT_TRUE(krel::test::read_id3v1(piped, &v1));
    EXPECT_EQ(v1.title, "piped");
    EXPECT_TRUE(krel::test::decode_mpg123(piped).ok);
}

// Every option --help lists is in the manual page, and so are krelreg's.
std::set<std::string> options_in(const std::string& text) {
    std::set<std::string> found;
    // An option counts at the start of the text or after a space, comma or opening bracket, so the
    // hyphen in a word like re-encode is passed over. From "-j, --jobs=N" this finds -j and
    // --jobs; the second group leaves out the character in front.
    static const std::regex option(R"((^|[\s,\[(])(--?[a-zA-Z][a-zA-Z0-9-]*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[2]);
    return found;
}

std::string man_text(const std::string& page) {
    // Troff writes a minus as \- ; font changes do not matter here.
    std::string t = read_text(std::string(KREL_SOURCE_DIR) + "/doc/" + page);
    t = std::regex_replace(t, std::regex(R"(\\-)"), "-");
    // The font changes must go before options are searched for: in \fB--jobs\fR the letter B
    // stands directly before the option, and options_in would not accept it there.
    t = std::regex_replace(t, std::regex(R"(\\f[BIRP])"), "");
    return t;
}

TEST_F(KrelencTags, ManualPagesDocumentEveryOptionOfTheHelp) {
    ASSERT_EQ(krelenc({"--help"}, "", "help.txt").status, 0);
    const std::string help = read_text(path("help.txt"));
    const std::string man = man_text("krelenc.1");
    ASSERT_FALSE(man.empty());
    const std::set<std::string> listed = options_in(help);
    // Guards the loop below, which would pass without checking anything if the pattern found no
    // options in the help.
    EXPECT_GT(listed.size(), 40u);
    const std::set<std::string> documented = options_in(man);
    // The check runs one way: the page may document an option that the help does not list.
    for (const std::string& o : listed) EXPECT_TRUE(documented.count(o)) << o << " in krelenc.1";
    // Every exit status too.
    for (const char* status : {"0", "1", "2", "3", "4", "5", "6"})
        EXPECT_NE(man.find(std::string(".B ") + status), std::string::npos) << status;

    const std::string krelreg = std::string(KREL_BINARY_DIR) + "/krelreg";
    // Both output streams are collected, so it does not matter on which one krelreg prints its
    // help. The quotes keep a build path with spaces in one piece.
    ASSERT_EQ(krel::test::run_shell(dir, "'" + krelreg + "' --help > reg.txt 2>&1"), 0);
    const std::string reg_man = man_text("krelreg.1");
    for (const std::string& o : options_in(read_text(path("reg.txt"))))
        EXPECT_TRUE(options_in(reg_man).count(o)) << o << " in krelreg.1";
}

}  // namespace
