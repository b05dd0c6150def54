// krelmp3enc in pipelines run by gst-launch-1.0, as a user runs them: the
// files decode, hold the component's bytes for the samples the pipeline
// fed, a VBR file's head is its completed information frame, eight encoders
// in one pipeline give what each gives alone, and the plugin installed
// under a DESTDIR is found with GST_PLUGIN_PATH alone and finds its module.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/gst/gst_support.h"
#include "tests/support/command.h"
#include "tests/support/decoder.h"
#include "tests/support/registry_sandbox.h"

#ifndef KREL_GST_TOOL_ENV
#define KREL_GST_TOOL_ENV ""  // what the GStreamer tools need to load this build's plugin
#endif

namespace {

namespace fs = std::filesystem;
using krel::test::CommandResult;

const std::string BIN = KREL_BINARY_DIR;

std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

// The GStreamer tools with the plugin of this build (and the registry cache
// of the build directory).
std::string tools_env() {
    return std::string(KREL_GST_TOOL_ENV) + " env -u KRELCOM_MODULE GST_REGISTRY='" + BIN +
           "/gst-registry-tools.bin' GST_PLUGIN_PATH='" + KREL_GST_PLUGIN_DIR + "' ";
}

CommandResult launch(const std::string& env, const std::string& pipeline) {
    return krel::test::run_command("(" + env + "gst-launch-1.0 " + pipeline + ")");
}

class Launch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox_.ok());
        dir_ = sandbox_.dir();
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The 16-bit samples `source` gives, written raw by a pipeline of their own.
    krel::test::StereoSignal samples_of(const std::string& source, int channels) {
        const CommandResult r = launch(
            tools_env(), "-q " + source +
                             " ! audio/x-raw,format=S16LE,channels=" + std::to_string(channels) +
                             " ! filesink location='" + path("raw.pcm") + "'");
        EXPECT_EQ(r.status, 0) << r.output;
        const std::vector<unsigned char> raw = read_bytes(path("raw.pcm"));
        krel::test::StereoSignal s;
        const size_t frames = raw.size() / (2 * static_cast<size_t>(channels));
        for (size_t i = 0; i < frames; ++i) {
            auto at = [&](size_t k) {
                return static_cast<int16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
            };
            s.left.push_back(at(i * static_cast<size_t>(channels)));
            s.right.push_back(at(i * static_cast<size_t>(channels) + (channels - 1)));
        }
        return s;
    }
    krel::test::RegistrySandbox sandbox_;  // the temporary directory
    std::string dir_;
};

krel::test::EncodeSetup mono_44100(int bitrate, int vbr) {
    krel::test::EncodeSetup s =
        krel::test::EncodeSetup().with_input_rate(44100).with_bitrate(bitrate);
    s.input_channels = 1;
    s.vbr = vbr;
    return s;
}

// The pipeline of the README, CBR and VBR: audiotestsrc gives mono 44.1 kHz;
// into a file, both streams begin with their completed information frame.
TEST_F(Launch, FileOfTheReadmePipelineHoldsTheComponentsStream) {
    std::string error;
    ASSERT_TRUE(krel::test::gst_ready(&error)) << error;
    const int buffers = 200;  // of 1024 samples
    const std::string source = "audiotestsrc num-buffers=" + std::to_string(buffers);
    const krel::test::StereoSignal pcm = samples_of(source, 1);
    ASSERT_EQ(pcm.size(), static_cast<size_t>(buffers) * 1024);

    struct Case {
        const char* options;
        krel::test::EncodeSetup setup;
        const char* tag;  // of the information frame at the head
    };
    const Case cases[] = {
        {"bitrate=192", mono_44100(192, 0), "Info"},
        {"vbr=true", mono_44100(0, 1), "Xing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = path("out.mp3");
        const CommandResult r =
            launch(tools_env(), "-q " + source + " ! audioconvert ! krelmp3enc " + c.options +
                                    " ! filesink location='" + out + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<unsigned char> file = read_bytes(out);
        const krel::test::Reference ref = krel::test::reference_stream(c.setup, pcm, true);
        ASSERT_TRUE(ref.ok) << ref.error;
        EXPECT_EQ(file, ref.bytes);

        const krel::test::Decoded d = krel::test::decode_mpg123(file);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(krel::test::decode_libmad(file).ok);
        EXPECT_EQ(d.channels, 1);
        EXPECT_EQ(d.rate, 44100);
        // Length: every input sample, behind the delays, in whole frames.
        EXPECT_EQ(d.frames, ref.frames);
        EXPECT_EQ(d.samples_per_channel(),
                  static_cast<size_t>(ref.delay + ref.padding) + pcm.size());
        EXPECT_GE(d.samples_per_channel(), 529 + static_cast<size_t>(ref.delay) + pcm.size());
        {
            // The head is the completed information frame: its frame and
            // byte counts are the file's (big-endian after the tag and flags).
            ASSERT_GE(file.size(), 64u);
            const size_t tag = 4 + 17;  // header, MPEG-1 mono side information
            ASSERT_EQ(std::string(file.begin() + tag, file.begin() + tag + 4), c.tag);
            auto be32 = [&](size_t at) {
                return static_cast<uint32_t>(file[at] << 24 | file[at + 1] << 16 |
                                             file[at + 2] << 8 | file[at + 3]);
            };
            ASSERT_EQ(be32(tag + 4) & 3u, 3u);  // frames and bytes present
            EXPECT_EQ(be32(tag + 8), static_cast<uint32_t>(ref.frames));
            EXPECT_EQ(be32(tag + 12), static_cast<uint32_t>(file.size()));
        }
    }
}

// A decoded file's segment ends where its samples do; the encoded stream
// runs past that by the encoder's delay, and no frame of it is dropped.
TEST_F(Launch, StreamOfADecodedFileKeepsItsLastFrames) {
    const CommandResult made =
        launch(tools_env(),
               "-q audiotestsrc num-buffers=100 wave=ticks ! audioconvert ! "
               "audio/x-raw,channels=2 ! vorbisenc ! oggmux ! filesink location='" +
                   path("in.ogg") + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string source = "filesrc location='" + path("in.ogg") +
                               "' ! decodebin ! audioconvert dithering=none ! audioresample";
    const krel::test::StereoSignal pcm = samples_of(source, 2);
    ASSERT_GT(pcm.size(), 90u * 1024);
    const CommandResult r = launch(tools_env(), "-q " + source +
                                                    " ! krelmp3enc vbr=true vbr-quality=2 ! "
                                                    "filesink location='" +
                                                    path("out.mp3") + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    krel::test::EncodeSetup setup = krel::test::EncodeSetup().with_input_rate(44100);
    setup.vbr = 1;
    setup.vbr_quality = 2;
    const krel::test::Reference ref = krel::test::reference_stream(setup, pcm, true);
    ASSERT_TRUE(ref.ok) << ref.error;
    const std::vector<unsigned char> file = read_bytes(path("out.mp3"));
    EXPECT_EQ(file.size(), ref.bytes.size());
    EXPECT_EQ(file, ref.bytes);
    const krel::test::Decoded d = krel::test::decode_mpg123(file);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.frames, ref.frames);
}

// Into a pipe there is no going back to the head: the VBR stream goes
// without its information frame, and the element says so.
TEST_F(Launch, StreamIntoAPipeGoesWithoutTheInformationFrame) {
    const std::string source = "audiotestsrc num-buffers=50";
    const krel::test::StereoSignal pcm = samples_of(source, 1);
    // The stream leaves on descriptor 3, into the pipe; gst-launch-1.0
    // writes its messages on standard output, into a file.
    const CommandResult r =
        launch(tools_env(), source +
                                " ! audioconvert ! krelmp3enc vbr=true ! "
                                "fdsink fd=3 3>&1 >'" +
                                path("messages.txt") + "' | cat > '" + path("piped.mp3") + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<unsigned char> said = read_bytes(path("messages.txt"));
    const std::string messages(said.begin(), said.end());
    EXPECT_NE(messages.find("no information frame"), std::string::npos) << messages;
    const krel::test::Reference ref = krel::test::reference_stream(mono_44100(0, 1), pcm, false);
    ASSERT_TRUE(ref.ok) << ref.error;
    EXPECT_EQ(read_bytes(path("piped.mp3")), ref.bytes);
}

// Eight encoders in one pipeline run at once, each in its own streaming
// thread; each file is the one its branch writes alone.
TEST_F(Launch, EightEncodersInOnePipelineGiveWhatEachGivesAlone) {
    struct Branch {
        const char* elements;  // after the source
        size_t input_rate;     // of the source's samples
    };
    const Branch branches[8] = {
        {"wave=sine freq=440 ! audioconvert ! krelmp3enc bitrate=192", 44100},
        {"wave=square freq=300 ! audioconvert ! audio/x-raw,channels=2 ! krelmp3enc vbr=true",
         44100},
        {"wave=saw freq=1000 ! audioconvert ! krelmp3enc mode=mono bitrate=96", 44100},
        {"wave=triangle freq=220 ! audioconvert ! krelmp3enc output-rate=22050 bitrate=64", 44100},
        {"wave=ticks ! audioconvert ! audio/x-raw,channels=2 ! krelmp3enc vbr=true vbr-quality=0",
         44100},
        {"wave=sine freq=5000 ! audio/x-raw,rate=48000 ! audioconvert ! krelmp3enc bitrate=320",
         48000},
        {"wave=square freq=60 ! audioconvert ! krelmp3enc quality=2 lowpass=8000", 44100},
        {"wave=saw freq=2500 ! audio/x-raw,rate=32000 ! audioconvert ! audio/x-raw,channels=2 ! "
         "krelmp3enc vbr=true output-rate=16000",
         32000},
    };
    auto branch = [&](int i, const std::string& name) {
        return " audiotestsrc num-buffers=120 " + std::string(branches[i].elements) +
               " ! filesink location='" + path(name + std::to_string(i) + ".mp3") + "'";
    };
    std::string all = "-q";
    for (int i = 0; i < 8; ++i) all += branch(i, "together");
    const CommandResult together = launch(tools_env(), all);
    ASSERT_EQ(together.status, 0) << together.output;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(branches[i].elements);
        const CommandResult alone = launch(tools_env(), "-q" + branch(i, "alone"));
        ASSERT_EQ(alone.status, 0) << alone.output;
        const std::vector<unsigned char> a = read_bytes(path("alone" + std::to_string(i) + ".mp3"));
        const std::vector<unsigned char> t =
            read_bytes(path("together" + std::to_string(i) + ".mp3"));
        EXPECT_GT(a.size(), 1000u);
        EXPECT_EQ(t, a);
        const krel::test::Decoded d = krel::test::decode_mpg123(t);
        EXPECT_TRUE(d.ok) << d.error;
        // Every input sample is there, at the output rate.
        EXPECT_GE(d.samples_per_channel() * branches[i].input_rate,
                  static_cast<size_t>(d.rate) * 120 * 1024);
    }
}

// make install under a DESTDIR: GST_PLUGIN_PATH alone finds the element,
// gst-inspect-1.0 documents every property, and the installed plugin loads
// the installed module and writes what the build's plugin writes.
TEST_F(Launch, InstalledPluginIsFoundWithGstPluginPathAlone) {
    const std::string stage = path("stage");
    const std::string root = stage + "/usr/local";
    const CommandResult install = krel::test::run_command(
        "DESTDIR='" + stage + "' cmake --install '" + BIN + "' --prefix /usr/local");
    ASSERT_EQ(install.status, 0) << install.output;
    const std::string plugin = root + "/lib/gstreamer-1.0/libgstkrelcom.so";
    ASSERT_TRUE(fs::exists(plugin));
    const std::string manifest_text = [&] {
        std::ifstream in(root + "/share/krelcom/install_manifest.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    EXPECT_NE(manifest_text.find("lib/gstreamer-1.0/libgstkrelcom.so"), std::string::npos);

    const std::string installed_env =
        std::string(KREL_GST_TOOL_ENV) + " env -u KRELCOM_MODULE GST_REGISTRY='" +
        path("installed-registry.bin") + "' GST_PLUGIN_PATH='" + root + "/lib/gstreamer-1.0' ";
    const CommandResult inspect =
        krel::test::run_command("(" + installed_env + "gst-inspect-1.0 krelmp3enc)");
    ASSERT_EQ(inspect.status, 0) << inspect.output;
    EXPECT_NE(inspect.output.find(plugin), std::string::npos) << inspect.output;
    for (const char* property :
         {"bitrate", "quality", "vbr", "vbr-quality", "vbr-min-bitrate", "vbr-max-bitrate", "mode",
          "output-rate", "lowpass", "lowpass-width", "highpass", "highpass-width", "info-frame",
          "threads", "crc", "module"}) {
        // "  name<spaces>: blurb", then its flags, type, range and default.
        const std::string line = "\n  " + std::string(property) + " ";
        const size_t at = inspect.output.find(line);
        ASSERT_NE(at, std::string::npos) << property;
        const size_t colon = inspect.output.find(": ", at);
        const size_t end = inspect.output.find('\n', colon);
        EXPECT_GT(end - colon, 12u) << property << " has no description";
        const size_t def = inspect.output.find("Default", end);
        EXPECT_LT(def - end, 400u) << property << " shows no default";
    }

    const std::string pipeline = "audiotestsrc num-buffers=80 ! audioconvert ! krelmp3enc vbr=true";
    const CommandResult installed =
        launch("GST_DEBUG=krelmp3enc:4 " + installed_env,
               pipeline + " ! filesink location='" + path("installed.mp3") + "'");
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_NE(
        installed.output.find("component " + root + "/lib/gstreamer-1.0/../krelcom/KrelCom.so"),
        std::string::npos)
        << installed.output;
    const CommandResult built =
        launch(tools_env(), "-q " + pipeline + " ! filesink location='" + path("built.mp3") + "'");
    ASSERT_EQ(built.status, 0) << built.output;
    const std::vector<unsigned char> a = read_bytes(path("installed.mp3"));
    EXPECT_GT(a.size(), 1000u);
    EXPECT_EQ(a, read_bytes(path("built.mp3")));
    EXPECT_TRUE(krel::test::decode_mpg123(a).ok);
}

// A module named in the environment is taken in place of the one beside
// the plugin; one that cannot be loaded stops the pipeline with its name.
TEST_F(Launch, ModuleFromTheEnvironmentOrTheProperty) {
    const std::string pipeline = "-q audiotestsrc num-buffers=10 ! audioconvert ! krelmp3enc";
    const CommandResult missing =
        launch(tools_env() + "KRELCOM_MODULE=/nonexistent/KrelCom.so ", pipeline + " ! fakesink");
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("/nonexistent/KrelCom.so"), std::string::npos) << missing.output;
    const CommandResult by_property =
        launch(tools_env(), pipeline + " module=/nonexistent/other.so ! fakesink");
    EXPECT_NE(by_property.status, 0);
    EXPECT_NE(by_property.output.find("/nonexistent/other.so"), std::string::npos)
        << by_property.output;
    const CommandResult named =
        launch(tools_env() + "KRELCOM_MODULE='" + BIN + "/KrelCom.so' ", pipeline + " ! fakesink");
    EXPECT_EQ(named.status, 0) << named.output;
}

}  // namespace
