// krelenc --replay-gain: the EBU reference signals that can be generated
// read their known loudness, a quieter copy gets the gain it lacks, several
// inputs are one album, and the tags are read back with TagLib; the
// information frame's gain field agrees.
#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/audio_files.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/decoder.h"

namespace krel::test {
namespace {

class ReplayGain : public KrelencTest {};

// A 1 kHz sine at level dBFS (peak, 1.0 = full scale) on every channel.
Pcm sine(int channels, int rate, double seconds, double level_dbfs) {
    Pcm p{channels, rate, {}, {}};
    const auto n = static_cast<size_t>(seconds * rate);
    const double a = 32768.0 * std::pow(10.0, level_dbfs / 20);
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(
            std::lround(a * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / rate)));
        p.left.push_back(v);
        p.right.push_back(v);
    }
    return p;
}

// The TXXX frames of the file's ID3v2 tag: description -> value.
std::map<std::string, std::string> user_texts(const std::string& path) {
    std::map<std::string, std::string> texts;
    TagLib::MPEG::File file(path.c_str(), false);
    TagLib::ID3v2::Tag* tag = file.isValid() ? file.ID3v2Tag(false) : nullptr;
    if (tag == nullptr) return texts;
    for (TagLib::ID3v2::Frame* f : tag->frameList("TXXX")) {
        auto* t = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f);
        if (t == nullptr || t->fieldList().size() < 2) continue;
        texts[t->description().to8Bit(true)] = t->fieldList()[1].to8Bit(true);
    }
    return texts;
}

// "+5.00 dB" -> 5.0; NAN when the text is not a gain with two decimals.
double gain_of(const std::string& text) {
    if (text.size() < 7 || (text[0] != '+' && text[0] != '-') ||
        text.compare(text.size() - 3, 3, " dB") != 0 || text[text.size() - 6] != '.')
        return NAN;
    return std::strtod(text.c_str(), nullptr);
}

// The information frame's first gain field, after the ID3v2 tag.
int radio_gain_field(const std::vector<unsigned char>& file) {
    const std::vector<unsigned char> s = strip_id3v2(file);
    if (s.size() < 200) return -1;
    const bool mpeg1 = (s[1] >> 3) & 1;
    const bool mono = (s[3] >> 6) == 3;
    const size_t t = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    return s[t + 135] << 8 | s[t + 136];
}

TEST_F(ReplayGain, ReferenceSineReadsMinus23Lufs) {
    // EBU Tech 3341 cases 1 and 2: a 1 kHz sine at -23 (and -33) dBFS on both
    // channels reads -23.0 (-33.0) LUFS, so its gain against -18 LUFS is
    // +5.00 (+15.00) dB. A mono file counts as on both speakers.
    struct Case {
        const char* name;
        int channels;
        double level, gain;
        std::vector<std::string> options;
    } cases[] = {
        {"stereo_23", 2, -23, 5.0, {}},
        {"stereo_33", 2, -33, 15.0, {"--vbr"}},
        {"mono_23", 1, -23, 5.0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.wav"), make_wav(sine(c.channels, 48000, 20, c.level)));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--replay-gain", "-f", "-q", "9", "in.wav", "out.mp3"});
        const Outcome r = krelenc(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto texts = user_texts(path("out.mp3"));
        ASSERT_EQ(texts.count("REPLAYGAIN_TRACK_GAIN"), 1u);
        const double gain = gain_of(texts.at("REPLAYGAIN_TRACK_GAIN"));
        EXPECT_NEAR(gain, c.gain, 0.1) << texts.at("REPLAYGAIN_TRACK_GAIN");
        // The sample peak of the input, six decimals.
        const double peak = std::pow(10.0, c.level / 20);
        ASSERT_EQ(texts.count("REPLAYGAIN_TRACK_PEAK"), 1u);
        const std::string& peak_text = texts.at("REPLAYGAIN_TRACK_PEAK");
        EXPECT_EQ(peak_text.size(), 8u) << peak_text;
        EXPECT_NEAR(std::strtod(peak_text.c_str(), nullptr), peak, 2e-5) << peak_text;
        EXPECT_EQ(texts.count("REPLAYGAIN_ALBUM_GAIN"), 0u);  // one file is no album
        // Radio (1), set automatically (3), positive, tenths of a dB.
        const int field = radio_gain_field(read_file(path("out.mp3")));
        EXPECT_EQ(field >> 13, 1);
        EXPECT_EQ((field >> 10) & 7, 3);
        EXPECT_EQ((field >> 9) & 1, 0);
        EXPECT_EQ(field & 0x1FF, std::lround(gain * 10));
        EXPECT_NE(r.err.find(", track gain " + texts.at("REPLAYGAIN_TRACK_GAIN") + "\n"),
                  std::string::npos)
            << r.err;
        // The stream itself decodes as before.
        EXPECT_TRUE(decode_mpg123(strip_id3v2(read_file(path("out.mp3")))).ok);
    }
}

TEST_F(ReplayGain, AQuieterCopyGetsTheGainItLacks) {
    const Pcm loud = make_pcm(2, 44100, 4.0);
    Pcm quiet = loud;
    const double factor = std::pow(10.0, -2.0 / 20);  // 2 dB quieter
    for (auto* ch : {&quiet.left, &quiet.right})
        for (int16_t& v : *ch) v = static_cast<int16_t>(std::lround(v * factor));
    write_file(path("loud.wav"), make_wav(loud));
    write_file(path("quiet.wav"), make_wav(quiet));
    ASSERT_EQ(krelenc({"--replay-gain", "-q", "9", "loud.wav", "loud.mp3"}).status, 0);
    ASSERT_EQ(krelenc({"--replay-gain", "-q", "9", "quiet.wav", "quiet.mp3"}).status, 0);
    const double g_loud = gain_of(user_texts(path("loud.mp3"))["REPLAYGAIN_TRACK_GAIN"]);
    const double g_quiet = gain_of(user_texts(path("quiet.mp3"))["REPLAYGAIN_TRACK_GAIN"]);
    // Two decimals each: the difference is 2.00 to within their rounding.
    EXPECT_NEAR(g_quiet - g_loud, 2.0, 0.011) << g_loud << " " << g_quiet;
}

TEST_F(ReplayGain, SeveralInputsAreOneAlbum) {
    // -23 and -33 dBFS for the same time: the mean power is 0.55 of the
    // louder one's, both pass the relative gate, so the album reads
    // -23 + 10 log10(0.55) = -25.60 LUFS: a gain of +7.60 dB.
    write_file(path("a.wav"), make_wav(sine(2, 48000, 10, -23)));
    write_file(path("b.wav"), make_wav(sine(2, 48000, 10, -33)));
    write_file(path("bad.wav"), "RIFF junk that is no audio at all");
    const Outcome r = krelenc({"--replay-gain", "-q", "9", "-j", "2", "a.wav", "bad.wav", "b.wav"});
    EXPECT_NE(r.status, 0) << r.err;  // the bad file fails; the others are written
    auto a = user_texts(path("a.mp3"));
    auto b = user_texts(path("b.mp3"));
    EXPECT_NEAR(gain_of(a["REPLAYGAIN_TRACK_GAIN"]), 5.0, 0.1);
    EXPECT_NEAR(gain_of(b["REPLAYGAIN_TRACK_GAIN"]), 15.0, 0.1);
    ASSERT_EQ(a.count("REPLAYGAIN_ALBUM_GAIN"), 1u);
    EXPECT_EQ(a["REPLAYGAIN_ALBUM_GAIN"], b["REPLAYGAIN_ALBUM_GAIN"]);
    EXPECT_NEAR(gain_of(a["REPLAYGAIN_ALBUM_GAIN"]), 7.60, 0.1) << a["REPLAYGAIN_ALBUM_GAIN"];
    // The album's peak is its loudest track's.
    EXPECT_EQ(a["REPLAYGAIN_ALBUM_PEAK"], a["REPLAYGAIN_TRACK_PEAK"]);
    EXPECT_EQ(b["REPLAYGAIN_ALBUM_PEAK"], a["REPLAYGAIN_TRACK_PEAK"]);
    // The file that could not be read says it is left out of the album.
    EXPECT_NE(r.err.find("bad.wav: warning: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("it carries no album gain"), std::string::npos) << r.err;
    // The summary: each track's gain, then the album's.
    EXPECT_NE(r.err.find("a.mp3: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", track gain " + a["REPLAYGAIN_TRACK_GAIN"]), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("krelenc: album gain " + a["REPLAYGAIN_ALBUM_GAIN"] + ", peak " +
                         a["REPLAYGAIN_ALBUM_PEAK"] + "\n"),
              std::string::npos)
        << r.err;

    // The same two without the bad one: the same album.
    const Outcome again = krelenc({"--replay-gain", "-f", "-q", "9", "a.wav", "b.wav"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(user_texts(path("b.mp3"))["REPLAYGAIN_ALBUM_GAIN"], b["REPLAYGAIN_ALBUM_GAIN"]);
}

TEST_F(ReplayGain, NothingWithoutTheOptionAndNothingToMeasureInSilence) {
    write_file(path("in.wav"), make_wav(sine(2, 44100, 2, -20)));
    ASSERT_EQ(krelenc({"-q", "9", "in.wav", "plain.mp3"}).status, 0);
    EXPECT_TRUE(user_texts(path("plain.mp3")).empty());
    EXPECT_EQ(radio_gain_field(read_file(path("plain.mp3"))), 0);

    write_file(path("silence.wav"), make_wav(sine(2, 44100, 2, -200)));
    const Outcome r = krelenc({"--replay-gain", "-q", "9", "silence.wav", "silence.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(user_texts(path("silence.mp3")).empty());
    EXPECT_NE(r.err.find("no loudness to measure"), std::string::npos) << r.err;

    // Standard output cannot be rewritten: its tag leads the stream, before
    // the encode has measured anything.
    const Outcome piped = krelenc({"--replay-gain", "-q", "9", "in.wav", "-"}, "", "piped.mp3");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.err.find("stdout: warning: the output cannot be rewritten, so it carries no "
                             "ReplayGain tags"),
              std::string::npos)
        << piped.err;
    EXPECT_EQ(read_file(path("piped.mp3"))[0], 0xFF);  // no tag at all
}

}  // namespace
}  // namespace krel::test
