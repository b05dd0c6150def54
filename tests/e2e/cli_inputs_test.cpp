// krelenc's input forms end to end: each form that holds the same samples as
// a 16-bit WAV file gives the same stream, float input beyond full scale is
// clipped as the summary says, and the refusals name what they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/support/audio_files.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/decoder.h"

namespace {

using krel::test::AiffLayout;
using krel::test::make_pcm;
using krel::test::Outcome;
using krel::test::Pcm;
using krel::test::read_file;
using krel::test::Samples;
using krel::test::widen;
using krel::test::write_file;
using KrelencInputs = krel::test::KrelencTest;

// One way of storing the test samples: the complete file and the options krelenc needs to read it,
// which are empty where the header says everything.
struct Form {
    const char* name;
    std::string bytes;
    std::vector<std::string> options;
};

// Every form here must hold the 16-bit samples without loss, because the caller compares the
// encoded bytes exactly. A form that rounds, such as 8-bit, does not belong in this list.
std::vector<Form> exact_forms(const Pcm& p) {
    krel::test::WavLayout extensible;
    extensible.extensible = true;
    AiffLayout sound_first;
    sound_first.sound_first = true;
    AiffLayout sowt, none, fl32, fl64;
    sowt.compression = "sowt";
    none.compression = "NONE";
    fl32.compression = "fl32";
    fl64.compression = "fl64";
    krel::test::WavLayout trailing;  // a chunk after the data is not read as samples
    // The length 12 is given because the chunk's size field contains zero bytes: 4 bytes of name,
    // 4 of size and 4 of content.
    trailing.after_data = std::string("LIST\x04\0\0\0abcd", 12);
    // Widening adds no information: a 16-bit sample fits exactly in the upper bits of a wider
    // integer, and in the 24-bit significand of a 32-bit float, so converting back restores it.
    const Samples s16 = widen(p, 16), s24 = widen(p, 24), s32 = widen(p, 32);
    const Samples f32 = widen(p, 32, true), f64 = widen(p, 64, true);
    // Raw data has no header, so rate and channel count go on the command line. The raw forms
    // below also mix --raw-rate with --rate, and separate values with the = spelling, to cover
    // both.
    const std::string raw_opts = std::to_string(p.rate);
    const std::string channels = std::to_string(p.channels);
    return {
        {"AIFF", krel::test::make_aiff(s16), {}},
        {"AIFF with the sound before COMM", krel::test::make_aiff(s16, sound_first), {}},
        {"AIFC NONE", krel::test::make_aiff(s16, none), {}},
        {"AIFC sowt", krel::test::make_aiff(s16, sowt), {}},
        {"AIFF 24-bit", krel::test::make_aiff(s24), {}},
        {"AIFC fl32", krel::test::make_aiff(f32, fl32), {}},
        {"AIFC fl64", krel::test::make_aiff(f64, fl64), {}},
        {"WAV extensible", krel::test::make_wav(s16, extensible), {}},
        {"WAV with a chunk after the data", krel::test::make_wav(s16, trailing), {}},
        {"WAV 24-bit, low byte zero", krel::test::make_wav(s24), {}},
        {"WAV 32-bit", krel::test::make_wav(s32), {}},
        {"WAV extensible 24-bit", krel::test::make_wav(s24, extensible), {}},
        {"WAV float 32", krel::test::make_wav(f32), {}},
        {"WAV float 64", krel::test::make_wav(f64), {}},
        {"WAV extensible float", krel::test::make_wav(f32, extensible), {}},
        {"FLAC 16-bit", krel::test::make_flac(s16), {}},
        {"FLAC 24-bit", krel::test::make_flac(s24), {}},
        {"raw big-endian",
         krel::test::make_raw(s16, true),
         {"--raw", "--raw-endianness", "big", "--raw-rate", raw_opts, "--raw-channels", channels}},
        {"raw 24-bit unsigned",
         krel::test::make_raw(s24, false, false),
         {"--raw", "--raw-bits", "24", "--raw-unsigned", "--rate", raw_opts, "--channels",
          channels}},
        {"raw float 64 big-endian",
         krel::test::make_raw(f64, true),
         {"--raw", "--raw-float", "--raw-bits=64", "--raw-endianness=big", "--raw-rate", raw_opts,
          "--raw-channels", channels}},
    };
}

TEST_F(KrelencInputs, EachFormGivesTheStreamOfThe16BitWav) {
    // Stereo at 44.1 kHz and mono at 22.05 kHz exercise an MPEG-1 and an MPEG-2 rate.
    for (const Pcm& p : {make_pcm(2, 44100, 0.5), make_pcm(1, 22050, 0.5)}) {
        SCOPED_TRACE(std::to_string(p.channels) + " channel(s)");
        write_file(path("ref.wav"), krel::test::make_wav(p));
        ASSERT_EQ(krelenc({"-q", "9", "-f", "ref.wav", "ref.mp3"}).status, 0);
        const std::vector<unsigned char> ref = read_file(path("ref.mp3"));
        // The reference itself has to decode, or equality with it would prove little.
        ASSERT_TRUE(krel::test::decode_mpg123(ref).ok);
        for (const Form& f : exact_forms(p)) {
            SCOPED_TRACE(f.name);
            // The extension tells nothing, so krelenc has to recognise each format by its
            // contents. The file is overwritten for every form.
            write_file(path("in.any"), f.bytes);
            std::vector<std::string> args = f.options;
            args.insert(args.end(), {"-q", "9", "-f", "in.any", "out.mp3"});
            const Outcome r = krelenc(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path("out.mp3")), ref);
            // These forms are all ordinary input, so even the extra chunk after the data must pass
            // without a warning.
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
}

// 8-bit WAV samples are unsigned: byte u is the sample (u - 128) * 256. Only
// the raw reader's test knew the convention.
TEST_F(KrelencInputs, An8BitWavGivesTheStreamOfThe16BitWavOfItsSamples) {
    // Both files are built from the same reduced samples, so the streams can be compared exactly
    // even though 8 bits lose detail of the original.
    const Pcm p = make_pcm(2, 44100, 0.5);
    Samples s8, s16;
    s8.channels = s16.channels = p.channels;
    s8.rate = s16.rate = p.rate;
    s8.bits = 8;
    for (size_t i = 0; i < p.size(); ++i) {
        for (const int16_t v : {p.left[i], p.right[i]}) {
            // The shift rounds down, also for negative values: 300 gives 1, byte 129 and 16-bit
            // sample 256, while -300 gives -2, byte 126 and sample -512.
            const int64_t signed8 = v >> 8;  // -128..127, written as u = signed8 + 128
            s8.ints.push_back(signed8);
            s16.ints.push_back(signed8 * 256);
        }
    }
    const std::string wav8 = krel::test::make_wav(s8);
    // Offset 44 is the first data byte after the header. This checks that the helper really writes
    // unsigned bytes, since a signed file would make the comparison below meaningless.
    ASSERT_EQ(static_cast<unsigned char>(wav8[44]),
              static_cast<unsigned char>((p.left[0] >> 8) + 128));
    write_file(path("eight.wav"), wav8);
    write_file(path("sixteen.wav"), krel::test::make_wav(s16));
    ASSERT_EQ(krelenc({"-q", "9", "eight.wav"}).status, 0);
    ASSERT_EQ(krelenc({"-q", "9", "sixteen.wav"}).status, 0);
    const std::vector<unsigned char> stream = read_file(path("eight.mp3"));
    EXPECT_TRUE(krel::test::decode_mpg123(stream).ok);
    EXPECT_TRUE(stream == read_file(path("sixteen.mp3")));
}

TEST_F(KrelencInputs, FloatBeyondFullScaleIsClippedAndCounted) {
    // A tone at 1.5 times full scale in the left channel, at full scale (not
    // beyond) in the right.
    Samples s;
    s.channels = 2;
    s.rate = 44100;
    s.bits = 32;
    s.is_float = true;
    size_t beyond = 0;
    for (int i = 0; i < 22050; ++i) {
        // 441 Hz at 44100 Hz repeats every 100 samples, so the half second holds 220.5 periods,
        // each with peaks beyond full scale in both directions.
        const double v = 1.5 * std::sin(2 * M_PI * 441 * i / 44100.0);
        const float left = static_cast<float>(v);
        // Counted after rounding to float, the precision the file stores, and strictly beyond 1.0,
        // so exact full scale does not count.
        beyond += left > 1.0f || left < -1.0f;
        s.floats.push_back(left);
        // Neither +1.0 nor -1.0 may add to the clipped count, although +1.0 would scale to 32768,
        // one more than a 16-bit sample can hold.
        s.floats.push_back(i % 100 == 0 ? 1.0 : -1.0);
    }
    ASSERT_GT(beyond, 0u);
    write_file(path("loud.wav"), krel::test::make_wav(s));
    const Outcome r = krelenc({"-q", "9", "loud.wav", "loud.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text on both sides pins the whole number: without it, an expected 123 would also be
    // found inside 1123.
    EXPECT_NE(r.err.find(" bytes, " + std::to_string(beyond) + " samples clipped\n"),
              std::string::npos)
        << r.err;
    const krel::test::Decoded d = krel::test::decode_mpg123(read_file(path("loud.mp3")));
    ASSERT_TRUE(d.ok) << d.error;
}

TEST_F(KrelencInputs, RefusalsNameWhatTheyRefuse) {
    const Pcm p = make_pcm(2, 44100, 0.2);
    Samples three = widen(p, 16);
    three.channels = 3;
    // Keeps whole frames of three channels. Here 8820 stereo frames are 17640 values, which divide
    // evenly into 5880 frames, so nothing is dropped.
    three.ints.resize(three.ints.size() / 3 * 3);
    AiffLayout ulaw;
    ulaw.compression = "ulaw";
    std::string flac = krel::test::make_flac(widen(p, 16));
    flac.resize(flac.size() / 2);  // cut inside the frames
    std::string bad_flac = krel::test::make_flac(widen(p, 16));
    // XOR with a non-zero value changes each of the 64 bytes for certain. The length stays the
    // same, which makes this damage in the middle and not a cut.
    for (size_t i = bad_flac.size() / 2; i < bad_flac.size() / 2 + 64; ++i) bad_flac[i] ^= 0x5A;
    const struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* message;
    } cases[] = {
        {"AIFF of three channels", krel::test::make_aiff(three), 3,
         "3 channels: only 1 or 2 channels are supported"},
        {"FLAC of three channels", krel::test::make_flac(three), 3,
         "3 channels: only 1 or 2 channels are supported"},
        {"AIFC ulaw", krel::test::make_aiff(widen(p, 16), ulaw), 3,
         "AIFC compression 'ulaw' is not supported"},
        {"damaged FLAC", bad_flac, 3, "in.any: damaged FLAC"},
        {"empty file", "", 3, "not a WAV, AIFF or FLAC file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.any"), c.bytes);
        const Outcome r = krelenc({"-q", "9", "in.any", "out.mp3"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The input alone may remain: a refusal leaves neither out.mp3 nor a temporary file. That
        // is also why the cases need no -f.
        EXPECT_EQ(entries(), (std::set<std::string>{"in.any"}));
    }
    // A FLAC stream cut short is encoded up to the cut, as a cut WAV is,
    // and the status says that the input was incomplete.
    write_file(path("cut.flac"), flac);
    const Outcome r = krelenc({"-q", "9", "cut.flac"});
    EXPECT_EQ(r.status, 6) << r.err;
    // The total is 0.2 s at 44100 Hz, 8820 samples per channel; 4096 is what could be decoded
    // before the cut.
    EXPECT_NE(r.err.find("cut.flac: warning: the stream ends early (4096 of 8820 samples"),
              std::string::npos)
        << r.err;
    // in.any is left from the last refused case. Unlike those cases, the cut stream does get its
    // output, in spite of the non-zero status.
    EXPECT_EQ(entries(), (std::set<std::string>{"in.any", "cut.flac", "cut.mp3"}));
}

}  // namespace
