// Gapless streams: a table of streams (CBR and VBR, both versions, mono and
// stereo, resampled up and down, lengths around frame boundaries, the empty
// stream) completed with the object's information frame. libmpg123 in its
// gapless mode, as players decode, gives back exactly the input's length at
// the output rate, with a burst at each end in its own place; the frame's
// extension reads back field by field, its two CRCs checked by a CRC written
// here from the layout's description; mp3val finds nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"
#include "tests/support/command.h"
#include "tests/support/decoder.h"
#include "tests/support/encode.h"
#include "tests/support/objects.h"
#include "tests/support/signals.h"

namespace krel::test {
namespace {

using Bytes = std::vector<unsigned char>;

// CRC-16, polynomial 0x8005 processed least-significant bit first (the
// reflected form, 0xA001), initial value 0: bit by bit, as described.
uint16_t crc16_reflected(const unsigned char* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Completed {
    std::string error;
    Bytes file;  // the stream with its information frame written over the head
    size_t frame_bytes = 0;
    int32_t frames = 0, delay = 0, padding = 0;
};

using krel::test::create_encoder;

Completed encode_completed(const EncodeSetup& setup, const StereoSignal& signal) {
    Completed c;
    IKrelEncoder* e = create_encoder();
    if (e == nullptr) {
        c.error = "no encoder";
        return c;
    }
    testing::internal::CaptureStderr();
    const Encoded enc = encode_with_object(e, setup, signal);
    testing::internal::GetCapturedStderr();
    IKrelStreamInfo* info = nullptr;
    if (!enc.ok) {
        c.error = enc.error;
    } else if (e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)) != S_OK) {
        c.error = "no IKrelStreamInfo";
    } else {
        c.file = enc.bytes;
        Bytes frame(2048);
        int32_t count = 0, bytes = 0;
        if (info->GetInfoFrame(frame.data(), static_cast<int32_t>(frame.size()), &count) != S_OK ||
            count <= 0 || static_cast<size_t>(count) > c.file.size()) {
            c.error = "GetInfoFrame";
        } else {
            std::memcpy(c.file.data(), frame.data(), static_cast<size_t>(count));
            c.frame_bytes = static_cast<size_t>(count);
        }
        if (info->GetStreamFacts(&c.frames, &bytes, &c.delay, &c.padding) != S_OK)
            c.error = "GetStreamFacts";
        info->Release();
    }
    e->Release();
    return c;
}

// Silence with a 440 Hz burst of `burst` samples at each end of n samples.
StereoSignal bursts(size_t n, size_t burst, int rate) {
    StereoSignal s;
    s.left.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (i < burst || i + burst >= n) {
            const double v = 9000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate);
            s.left[i] = static_cast<int16_t>(std::lround(v));
        }
    }
    s.right = s.left;
    return s;
}

double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

std::string mp3val_findings(const Bytes& file) {
    char name[] = "/tmp/krel-gapless-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "no temporary file";
    const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    const CommandResult r = run_command(std::string("mp3val ") + name);
    std::remove(name);
    if (!written || r.status != 0) return "mp3val did not run: " + r.output;
    std::string findings;
    size_t at = 0;
    while (at < r.output.size()) {
        size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(at, end - at);
        // These streams carry no tag by design.
        if ((line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) &&
            line.find("No supported tags in the file") == std::string::npos)
            findings += line + "\n";
        at = end + 1;
    }
    return findings;
}

struct GaplessCase {
    const char* name;
    EncodeSetup setup;
    size_t samples;  // per channel, at the input rate
};
void PrintTo(const GaplessCase& c, std::ostream* os) { *os << c.name; }

const GaplessCase kCases[] = {
    {"cbr_m1_44100_joint_128",
     EncodeSetup()
         .with_input_rate(44100)
         .with_output_rate(44100)
         .with_bitrate(128)
         .with_cbr_info_frame(),
     44100 + 7},
    {"cbr_m1_44100_frames_exactly",
     EncodeSetup()
         .with_input_rate(44100)
         .with_output_rate(44100)
         .with_bitrate(128)
         .with_cbr_info_frame(),
     1152 * 20},
    {"cbr_m1_48000_mono_64",
     EncodeSetup()
         .with_input_rate(48000)
         .with_output_rate(48000)
         .with_bitrate(64)
         .with_cbr_info_frame()
         .with_mode(MONO)
         .with_mono_input(),
     1152 * 10 - 1},
    {"cbr_m1_32000_stereo_320",
     EncodeSetup()
         .with_input_rate(32000)
         .with_output_rate(32000)
         .with_bitrate(320)
         .with_cbr_info_frame()
         .with_mode(STEREO),
     1153 + 32000},
    {"cbr_m2_22050_joint_64",
     EncodeSetup()
         .with_input_rate(22050)
         .with_output_rate(22050)
         .with_bitrate(64)
         .with_cbr_info_frame(),
     576 * 30 + 1},
    {"cbr_m2_16000_mono_8",
     EncodeSetup()
         .with_input_rate(16000)
         .with_output_rate(16000)
         .with_bitrate(8)
         .with_cbr_info_frame()
         .with_mode(MONO)
         .with_mono_input(),
     16000},
    {"cbr_m2_24000_stereo_160",
     EncodeSetup()
         .with_input_rate(24000)
         .with_output_rate(24000)
         .with_bitrate(160)
         .with_cbr_info_frame()
         .with_mode(STEREO),
     24000},
    {"cbr_one_sample_short_of_a_frame",
     EncodeSetup()
         .with_input_rate(44100)
         .with_output_rate(44100)
         .with_bitrate(128)
         .with_cbr_info_frame(),
     1151},
    {"cbr_one_frame",
     EncodeSetup()
         .with_input_rate(44100)
         .with_output_rate(44100)
         .with_bitrate(128)
         .with_cbr_info_frame(),
     1152},
    {"cbr_one_sample",
     EncodeSetup()
         .with_input_rate(44100)
         .with_output_rate(44100)
         .with_bitrate(128)
         .with_cbr_info_frame(),
     1},
    {"cbr_empty",
     EncodeSetup()
         .with_input_rate(44100)
         .with_output_rate(44100)
         .with_bitrate(128)
         .with_cbr_info_frame(),
     0},
    {"vbr_m1_44100_q4", EncodeSetup().with_input_rate(44100).with_output_rate(44100).with_vbr(4),
     66150},
    {"vbr_m1_48000_mono_q2",
     EncodeSetup()
         .with_input_rate(48000)
         .with_output_rate(48000)
         .with_mode(MONO)
         .with_vbr(2)
         .with_mono_input(),
     48000},
    {"vbr_m2_22050_q6", EncodeSetup().with_input_rate(22050).with_output_rate(22050).with_vbr(6),
     22050 + 576},
    {"vbr_m2_16000_mono_bounds",
     EncodeSetup()
         .with_input_rate(16000)
         .with_output_rate(16000)
         .with_mode(MONO)
         .with_vbr(4, 32, 128)
         .with_mono_input(),
     8000},
    {"vbr_frames_and_one", EncodeSetup().with_input_rate(44100).with_output_rate(44100).with_vbr(4),
     1152 * 3 + 1},
    {"vbr_empty", EncodeSetup().with_input_rate(44100).with_output_rate(44100).with_vbr(4), 0},
    {"resample_up_22050_to_44100_cbr",
     EncodeSetup()
         .with_input_rate(22050)
         .with_output_rate(44100)
         .with_bitrate(128)
         .with_cbr_info_frame(),
     22050},
    {"resample_down_48000_to_32000_vbr",
     EncodeSetup().with_input_rate(48000).with_output_rate(32000).with_vbr(4), 48000},
    {"resample_down_44100_to_16000_cbr",
     EncodeSetup()
         .with_input_rate(44100)
         .with_output_rate(16000)
         .with_bitrate(32)
         .with_cbr_info_frame(),
     44100 + 3},
};

class Gapless : public ::testing::TestWithParam<GaplessCase> {};

TEST_P(Gapless, PlayersGetExactlyTheInputBack) {
    const GaplessCase& c = GetParam();
    const int out_rate = c.setup.output_rate;
    const size_t burst = std::min<size_t>(1000, c.samples / 4);
    const StereoSignal signal = bursts(c.samples, burst, c.setup.input_rate);
    const Completed s = encode_completed(c.setup, signal);
    ASSERT_EQ(s.error, "");

    // The input's length at the output rate, rounded up.
    const int64_t length =
        (static_cast<int64_t>(c.samples) * out_rate + c.setup.input_rate - 1) / c.setup.input_rate;
    const int framesize = out_rate > 24000 ? 1152 : 576;
    EXPECT_EQ(s.delay, 800);
    EXPECT_EQ(static_cast<int64_t>(s.frames) * framesize - s.delay - s.padding, length);

    const Decoded d = decode_mpg123_gapless(s.file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.enc_delay, s.delay);
    EXPECT_EQ(d.enc_padding, s.padding);
    ASSERT_EQ(static_cast<int64_t>(d.samples_per_channel()), length);

    if (burst >= 64) {
        // Each burst comes back in its own place with its energy (the
        // energy per second is kept by resampling, so the count scales).
        const std::vector<int16_t> out = d.channel(0);
        const double scale = static_cast<double>(out_rate) / c.setup.input_rate;
        const auto b = static_cast<size_t>(std::lround(burst * scale));
        const auto len = static_cast<size_t>(length);
        const double expected = energy(signal.left, 0, burst) * scale;
        const size_t guard = 48;
        EXPECT_NEAR(energy(out, 0, b + guard) / expected, 1.0, 0.35) << "the first burst";
        EXPECT_NEAR(energy(out, len - b - guard, len) / expected, 1.0, 0.35) << "the last burst";
        if (out_rate == c.setup.input_rate) {
            // Exactly in place: the best match of the input over +-64 samples
            // is at no shift.
            std::vector<int16_t> padded(64, 0);
            padded.insert(padded.end(), out.begin(), out.end());
            EXPECT_EQ(find_delay(signal.left, padded, 128, 0, burst), 64) << "the first burst";
            EXPECT_EQ(find_delay(signal.left, padded, 128, len - burst, burst), 64)
                << "the last burst";
        }
    }

    // The frame read back, field by field.
    const Bytes& f = s.file;
    const bool mpeg1 = (f[1] >> 3) & 1;
    const bool mono = (f[3] >> 6) == 3;
    const size_t t = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    ASSERT_GE(s.frame_bytes, t + 156);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[t]), 4), c.setup.vbr ? "Xing" : "Info");
    EXPECT_EQ(be32(&f[t + 4]), 15u);
    EXPECT_EQ(be32(&f[t + 8]), static_cast<uint32_t>(s.frames));
    EXPECT_EQ(be32(&f[t + 12]), f.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[t + 120])), "KREL3.70");
    EXPECT_EQ(f[t + 129], c.setup.vbr ? 0x13 : 0x11);
    const int least =
        c.setup.vbr ? (c.setup.vbr_min ? c.setup.vbr_min : (mpeg1 ? 32 : 8)) : c.setup.bitrate;
    EXPECT_EQ(f[t + 140], std::min(least, 255));
    EXPECT_EQ(f[t + 141] << 4 | f[t + 142] >> 4, s.delay);
    EXPECT_EQ((f[t + 142] & 0xF) << 8 | f[t + 143], s.padding);
    // The stream's mode as resolved (its headers'): 0 mono, 1 stereo, 2 dual, 3 joint.
    const int header_mode = f[3] >> 6;
    const int stereo_mode = header_mode == 3 ? 0 : header_mode == 0 ? 1 : header_mode == 1 ? 3 : 2;
    const int in = c.setup.input_rate;
    const int rate_class = in <= 32000 ? 0 : in == 44100 ? 1 : in == 48000 ? 2 : 3;
    EXPECT_EQ(f[t + 144], stereo_mode << 2 | rate_class << 6);
    EXPECT_EQ(be32(&f[t + 148]), f.size());
    EXPECT_EQ(f[t + 152] << 8 | f[t + 153],
              crc16_reflected(f.data() + s.frame_bytes, f.size() - s.frame_bytes));
    EXPECT_EQ(f[t + 154] << 8 | f[t + 155], crc16_reflected(f.data(), t + 154));
    for (size_t i = t + 156; i < s.frame_bytes; ++i) ASSERT_EQ(f[i], 0) << i;

    // mp3val judges streams of a few frames unlikely to be audio at all.
    if (s.frames >= 10) {
        EXPECT_EQ(mp3val_findings(s.file), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Gapless, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without PARAM_INFO_FRAME a CBR stream is what it always was: no frame.
TEST(GaplessCbr, NoFrameUnlessAsked) {
    EncodeSetup s = EncodeSetup().with_input_rate(44100).with_output_rate(44100).with_bitrate(128);
    const StereoSignal signal = bursts(44100, 1000, 44100);
    IKrelEncoder* e = create_encoder();
    ASSERT_NE(e, nullptr);
    const Encoded plain = encode_with_object(e, s, signal);
    IKrelStreamInfo* info = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)), S_OK);
    uint8_t frame[2048];
    int32_t count = -1;
    EXPECT_EQ(info->GetInfoFrame(frame, sizeof frame, &count), S_FALSE);
    EXPECT_EQ(count, 0);
    info->Release();
    e->Release();

    // With it, the stream is the same audio frames behind the reserved frame.
    s.info_frame = 1;
    const Completed framed = encode_completed(s, signal);
    ASSERT_EQ(framed.error, "");
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(framed.file.size(), plain.bytes.size() + framed.frame_bytes);
    EXPECT_TRUE(std::equal(plain.bytes.begin(), plain.bytes.end(),
                           framed.file.begin() + static_cast<long>(framed.frame_bytes)));
    // 128 kbit/s at 44.1 kHz: the frame is one unpadded frame of the stream's bitrate.
    EXPECT_EQ(framed.frame_bytes, 417u);
    EXPECT_EQ(framed.file[2] >> 4, 9);
}

}  // namespace
}  // namespace krel::test
