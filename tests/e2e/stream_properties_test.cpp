// Properties of whole streams: silence stays silence, the delay is one
// constant, the bytes do not depend on the process, on how the input was cut
// into blocks, on small output buffers, or on whether the encoder was linked
// in or loaded as a component through the runtime.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/krel.h"
#include "engine/vbrtag.h"
#include "krelcom/comruntime.h"
#include "krelcom/krelobject.h"
#include "tests/support/chain.h"
#include "tests/support/decoder.h"
#include "tests/support/encode.h"
#include "tests/support/reference.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/signals.h"
#include "tests/support/stream_checker.h"

namespace krel::test {
namespace {

// Where two streams first differ, for a readable failure.
std::string first_difference(const std::vector<unsigned char>& a,
                             const std::vector<unsigned char>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size() && i == b.size()) return "identical";
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at byte " + std::to_string(i);
}

constexpr int DECODED_DELAY = 1329;

TEST(Streams, SilenceInGivesSilenceOut) {
    const EncodeSetup setups[] = {
        EncodeSetup().with_input_rate(44100), EncodeSetup().with_input_rate(22050).with_mode(MONO),
        EncodeSetup().with_input_rate(48000).with_bitrate(320).with_mode(STEREO), [] {
            EncodeSetup s = EncodeSetup().with_input_rate(32000);
            s.vbr = 1;
            return s;
        }()};
    for (const EncodeSetup& s : setups) {
        SCOPED_TRACE(s.describe());
        const StereoSignal silence = make_signal(SignalShape{"silence"}, 30000, s.input_rate);
        const Encoded e = encode_with_engine(s, silence);
        ASSERT_TRUE(e.ok) << e.error;
        const Decoded d = decode_mpg123(e.bytes);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_GT(d.frames, 0);
        EXPECT_EQ(peak(d.pcm), 0);
    }
}

TEST(Streams, DelayIsTheSameConstantAtEveryRate) {
    for (int rate : {16000, 22050, 24000, 32000, 44100, 48000}) {
        for (int mode : {1, 3}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode);
            const StereoSignal chirp =
                make_signal(SignalShape{"chirp", 0, 0.5, 3}, static_cast<size_t>(rate), rate);
            const Encoded e = encode_with_engine(EncodeSetup()
                                                     .with_input_rate(rate)
                                                     .with_bitrate(rate > 24000 ? 192 : 96)
                                                     .with_mode(mode),
                                                 chirp);
            ASSERT_TRUE(e.ok) << e.error;
            const Decoded d = decode_mpg123(e.bytes);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(
                find_delay(chirp.left, d.channel(0), 3000, 2048, static_cast<size_t>(rate) / 2),
                DECODED_DELAY);
        }
    }
}

std::vector<unsigned char> encode_in_child(const EncodeSetup& s, const StereoSignal& signal) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Encoded e = encode_with_engine(s, signal);
        size_t done = 0;
        while (e.ok && done < e.bytes.size()) {
            const ssize_t n = write(fds[1], e.bytes.data() + done, e.bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
        _exit(e.ok ? 0 : 1);
    }
    close(fds[1]);
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return bytes;
}

TEST(Streams, SameInputSameBytesInSeparateProcesses) {
    const StereoSignal music = make_signal(SignalShape{"music", 0, 0, 21}, 60000, 44100);
    for (EncodeSetup s : {EncodeSetup().with_input_rate(44100), [] {
                              EncodeSetup v = EncodeSetup().with_input_rate(44100);
                              v.vbr = 1;
                              v.quality = 2;
                              return v;
                          }()}) {
        SCOPED_TRACE(s.describe());
        const std::vector<unsigned char> a = encode_in_child(s, music);
        const std::vector<unsigned char> b = encode_in_child(s, music);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << first_difference(a, b);
        // And a stream encoded after another one in this process starts fresh.
        const Encoded first =
            encode_with_engine(EncodeSetup().with_input_rate(22050).with_mode(MONO),
                               make_signal(SignalShape{"white"}, 20000, 22050));
        ASSERT_TRUE(first.ok);
        const Encoded here = encode_with_engine(s, music);
        ASSERT_TRUE(here.ok);
        EXPECT_TRUE(here.bytes == a) << first_difference(here.bytes, a);
    }
}

TEST(Streams, BlockSizesAndSmallOutputBuffersDoNotChangeTheStream) {
    const StereoSignal music = make_signal(SignalShape{"music", 0, 0, 22}, 50000, 44100);
    for (EncodeSetup s : {EncodeSetup().with_input_rate(44100),
                          EncodeSetup().with_input_rate(16000).with_mode(MONO), [] {
                              EncodeSetup v = EncodeSetup().with_input_rate(48000);
                              v.vbr = 1;
                              return v;
                          }()}) {
        SCOPED_TRACE(s.describe());
        const Encoded whole = encode_with_engine(s, music);
        ASSERT_TRUE(whole.ok) << whole.error;
        for (const FeedPlan plan : {FeedPlan{1500, 7, 0}, FeedPlan{5000, 8, 0}, FeedPlan{3, 9, 0},
                                    FeedPlan{4000, 10, 200}, FeedPlan{0, 1, 1}}) {
            SCOPED_TRACE(testing::Message()
                         << "blocks up to " << plan.block << ", output " << plan.outsize);
            const Encoded cut = encode_with_engine(s, music, plan);
            ASSERT_TRUE(cut.ok) << cut.error;
            EXPECT_TRUE(cut.bytes == whole.bytes) << first_difference(cut.bytes, whole.bytes);
        }
        const Decoded d = decode_mpg123(whole.bytes);
        EXPECT_TRUE(d.ok) << d.error;
    }
}

// The encoder class through the object linked into this program.
std::vector<unsigned char> encode_linked(const EncodeSetup& s, const StereoSignal& signal,
                                         const FeedPlan& plan = {}) {
    auto* object = new krelcom::KrelObject();
    object->AddRef();
    const Encoded e = encode_with_object(object, s, signal, plan);
    object->Release();
    EXPECT_TRUE(e.ok) << e.error;
    return e.bytes;
}

// What the model decides shows in the stream: attacks switch to short blocks
// through start and stop blocks, steady tones stay long, identical channels
// are coded mid/side and unrelated ones left/right.
struct Blocks {
    int counts[4] = {0, 0, 0, 0};
    int mid_side_frames = 0, frames = 0;
    bool sequence_ok = true;
};

Blocks blocks_of(const StreamCheck& check) {
    Blocks b;
    int previous[2] = {0, 0};
    for (const CheckedFrame& f : check.frames) {
        ++b.frames;
        if (f.mode_extension == 2) ++b.mid_side_frames;
        for (int gr = 0; gr < f.granules; ++gr) {
            for (int ch = 0; ch < f.channels; ++ch) {
                const int t = f.gr[gr][ch].block_type;
                ++b.counts[t];
                // A short block follows a start or a short block; a long one
                // never follows a start or a short block directly.
                if (t == 2 && previous[ch] != 1 && previous[ch] != 2 && b.frames > 2)
                    b.sequence_ok = false;
                if (t == 0 && (previous[ch] == 1 || previous[ch] == 2)) b.sequence_ok = false;
                previous[ch] = t;
            }
        }
    }
    return b;
}

TEST(Streams, TheModelsDecisionsShowInTheStream) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    EncodeSetup s = EncodeSetup().with_input_rate(44100).with_bitrate(128).with_mode(JOINT_STEREO);
    s.quality = 2;
    const Encoded attacks =
        encode_with_engine(s, make_signal(SignalShape{"attacks", 0, 0.8, 31}, 88200, 44100));
    ASSERT_TRUE(attacks.ok);
    const StreamCheck a = check_stream(attacks.bytes);
    ASSERT_TRUE(a.ok) << a.describe();
    const Blocks ab = blocks_of(a);
    EXPECT_GT(ab.counts[2], 8) << "attacks are coded with short blocks";
    EXPECT_GT(ab.counts[1], 2);
    EXPECT_GT(ab.counts[3], 2);
    EXPECT_TRUE(ab.sequence_ok);

    const Encoded tones =
        encode_with_engine(s, make_signal(SignalShape{"tones", 800, 0.4, 32}, 88200, 44100));
    ASSERT_TRUE(tones.ok);
    const StreamCheck t = check_stream(tones.bytes);
    ASSERT_TRUE(t.ok) << t.describe();
    const Blocks tb = blocks_of(t);
    EXPECT_TRUE(tb.sequence_ok);
    // The model opens every stream with short blocks (its histories start at
    // zero) and the abrupt end of the signal is an attack too; in between a
    // steady tone is coded with long blocks only.
    int switched_inside = 0;
    for (size_t k = 2; k + 2 < t.frames.size(); ++k) {
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch)
                switched_inside += t.frames[k].gr[gr][ch].block_type != 0;
    }
    EXPECT_EQ(switched_inside, 0);

    const Encoded same =
        encode_with_engine(s, make_signal(SignalShape{"identical", 0, 0, 33}, 88200, 44100));
    // The decision compares the channels' masking thresholds: a tone on the
    // left and near silence on the right are masked nothing alike.
    StereoSignal lopsided = make_signal(SignalShape{"tones", 600, 0.5, 34}, 88200, 44100);
    for (int16_t& v : lopsided.right) v = static_cast<int16_t>(v / 200);
    const Encoded apart = encode_with_engine(s, lopsided);
    ASSERT_TRUE(same.ok && apart.ok);
    const Blocks sb = blocks_of(check_stream(same.bytes));
    const Blocks pb = blocks_of(check_stream(apart.bytes));
    EXPECT_GT(sb.mid_side_frames, sb.frames * 9 / 10) << "identical channels are coded mid/side";
    EXPECT_LT(pb.mid_side_frames, pb.frames / 10) << "channels masked unlike stay left/right";
}

class ComponentStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_ = std::make_unique<RegistrySandbox>();
        ASSERT_TRUE(sandbox_->ok());
        void* module = dlopen(KREL_BINARY_DIR "/KrelCom.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        dlclose(module);
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        sandbox_.reset();
    }
    std::unique_ptr<RegistrySandbox> sandbox_;
};

TEST_F(ComponentStreams, TheLoadedComponentGivesTheLinkedObjectsBytes) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const StereoSignal music = make_signal(SignalShape{"music", 0, 0, 23}, 40000, 44100);
    for (EncodeSetup s : {EncodeSetup().with_input_rate(44100), [] {
                              EncodeSetup v = EncodeSetup().with_input_rate(44100);
                              v.vbr = 1;
                              return v;
                          }()}) {
        SCOPED_TRACE(s.describe());
        IKrelEncoder* encoder = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                                   reinterpret_cast<void**>(&encoder)),
                  S_OK);
        const Encoded through_module = encode_with_object(encoder, s, music);
        encoder->Release();
        ASSERT_TRUE(through_module.ok) << through_module.error;
        const std::vector<unsigned char> linked = encode_linked(s, music);
        EXPECT_TRUE(through_module.bytes == linked)
            << first_difference(through_module.bytes, linked);

        CheckOptions options;
        if (s.vbr) options.leading_zero_bytes = static_cast<size_t>(VBR_FRAME_BYTES[0]);
        const StreamCheck check = check_stream(through_module.bytes, options);
        EXPECT_TRUE(check.ok) << check.describe();
        const Decoded d = decode_mpg123(through_module.bytes);
        EXPECT_TRUE(d.ok) << d.error;
    }
}

TEST(ObjectStreams, SmallBuffersThenRoomGiveTheWholeStream) {
    const StereoSignal music = make_signal(SignalShape{"music", 0, 0, 24}, 30000, 44100);
    const EncodeSetup s = EncodeSetup().with_input_rate(44100);
    const std::vector<unsigned char> whole = encode_linked(s, music);
    ASSERT_FALSE(whole.empty());
    for (const FeedPlan plan : {FeedPlan{0, 1, 1}, FeedPlan{2000, 3, 300}, FeedPlan{700, 4, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << "blocks up to " << plan.block << ", output " << plan.outsize);
        const std::vector<unsigned char> cut = encode_linked(s, music, plan);
        EXPECT_TRUE(cut == whole) << first_difference(cut, whole);
    }
    const Decoded d = decode_mpg123(whole);
    EXPECT_TRUE(d.ok) << d.error;
}

// Mono at a high least VBR bitrate: a granule's share of the lowest allowed
// frame (about 5600 bits at 320 kbit/s, 32 kHz) is more than part2_3_length
// can hold. Such streams once wrapped the field and no decoder could read them.
TEST(Streams, MonoAtAHighLeastVbrBitrateKeepsEveryGranuleInItsField) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the listings
    struct Case {
        int rate, min_kbps, quality;
    } cases[] = {{32000, 320, 9}, {32000, 256, 5}, {44100, 320, 5}};
    SignalShape loud{"music", 0, 0.9, 21};
    for (const Case& c : cases) {
        EncodeSetup setup = EncodeSetup()
                                .with_input_rate(c.rate)
                                .with_output_rate(c.rate)
                                .with_mode(MONO)
                                .with_quality(c.quality)
                                .with_vbr(4, c.min_kbps, 320)
                                .with_mono_input();
        SCOPED_TRACE(setup.describe());
        const StereoSignal signal =
            make_signal(loud, static_cast<size_t>(c.rate), c.rate);  // one second
        Encoded encoded = encode_with_engine(setup, signal);
        ASSERT_TRUE(encoded.ok) << encoded.error;
        // A frame with a granule that holds nothing audible may go below the
        // least bitrate: its search starts at the lowest index.
        CheckOptions options = expected_stream(encoded.resolved);
        options.min_bitrate_index = 1;
        const Chain chain = check_and_decode(std::move(encoded), options);
        ASSERT_EQ(chain.failure(), "");
        const Decoded mad = decode_libmad(chain.encoded.bytes);
        EXPECT_TRUE(mad.ok) << mad.error;
    }
}

}  // namespace
}  // namespace krel::test
