// The main job: makes a short music-like stereo signal (tones, noise, drum
// attacks), encodes it through the KrelCom component created by its class
// identifier alone, writes the MP3 file and decodes it again to say how it
// came out.
//
//   krel_demo OUTPUT.mp3
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

#ifdef KREL_HAVE_MPG123
#include <mpg123.h>
#endif

namespace {

// The generator, the encoder's input rate and the input duration in the decode report all use this
// constant, so a change here keeps the three in step.
constexpr int RATE = 44100;
constexpr int SECONDS = 8;
constexpr double TWO_PI = 6.283185307179586;

// A bass line, a melody with harmonics, a noise hat and a drum every beat;
// the two channels are panned differently.
void make_demo(std::vector<int16_t>* left, std::vector<int16_t>* right) {
    const size_t n = static_cast<size_t>(RATE) * SECONDS;
    left->resize(n);
    right->resize(n);
    // The fixed seed gives the same noise on each run with a given standard library.
    std::mt19937 rng(2026);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double melody[8] = {440.0, 493.88, 523.25, 587.33, 659.25, 587.33, 523.25, 493.88};
    const double bass[4] = {110.0, 146.83, 130.81, 98.0};
    // Half a second, 22050 samples, so the 8 seconds hold 16 beats. The melody takes a new note
    // each beat and the bass every second one, so both patterns repeat after 8 beats.
    const size_t beat = RATE / 2;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / RATE;
        const size_t b = i / beat, k = i % beat;
        // Falls from 1 at the start of a beat to exp(-4), about 0.018, at its end, so each note is
        // struck afresh.
        const double env = std::exp(-4.0 * static_cast<double>(k) / beat);
        const double f = melody[b % 8];
        const double tone = env * (std::sin(TWO_PI * f * t) + 0.3 * std::sin(TWO_PI * 2 * f * t) +
                                   0.15 * std::sin(TWO_PI * 3 * f * t));
        const double low = 0.6 * std::sin(TWO_PI * bass[(b / 2) % 4] * t);
        // Two loud bursts per beat, each 800 samples or about 18 ms, at k = 0 and k = 11025. The
        // generator is drawn from on every sample, loud or quiet.
        const double hat = (k % (beat / 2) < 800 ? 0.25 : 0.02) * noise(rng);
        // By k = 2000 the decay has reached about 0.001, so cutting the drum off there leaves no
        // audible step.
        const double drum =
            k < 2000 ? 0.9 * std::exp(-static_cast<double>(k) / 300.0) *
                           std::sin(TWO_PI *
                                    (60.0 + 100.0 * std::exp(-static_cast<double>(k) / 400.0)) * t)
                     : 0.0;
        // Bass and drum have equal weight on both sides and stay centred, while the melody leans
        // left and the hat right. Gaussian noise has no upper bound, so the sum is clamped before
        // it is scaled to 16 bits.
        const double l = 0.25 * (0.8 * tone + low + 0.6 * hat + drum);
        const double r = 0.25 * (0.4 * tone + low + 1.0 * hat + drum);
        (*left)[i] =
            static_cast<int16_t>(std::lround(32767.0 * std::fmax(-1.0, std::fmin(1.0, l))));
        (*right)[i] =
            static_cast<int16_t>(std::lround(32767.0 * std::fmax(-1.0, std::fmin(1.0, r))));
    }
}

#ifdef KREL_HAVE_MPG123
// Decodes the file with libmpg123 and reports what came out.
bool report_decode(const char* path, size_t input_samples) {
    mpg123_init();
    int err = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (mh == nullptr || mpg123_open(mh, path) != MPG123_OK) {
        std::printf("libmpg123 could not open %s\n", path);
        return false;
    }
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET, 0);
    long rate = 0;
    int channels = 0, encoding = 0;
    size_t samples = 0;
    long frames = 0;
    bool ok = true;
    for (;;) {
        off_t num;
        unsigned char* audio;
        size_t bytes;
        const int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
        // This result announces the format, and reading it here makes the channel count known
        // before any samples are counted.
        if (r == MPG123_NEW_FORMAT) {
            mpg123_getformat(mh, &rate, &channels, &encoding);
            continue;
        }
        if (r == MPG123_DONE) break;
        if (r != MPG123_OK) {
            std::printf("libmpg123 reported an error: %s\n", mpg123_strerror(mh));
            ok = false;
            break;
        }
        ++frames;
        // Counts samples per channel at two bytes each: 4608 bytes of stereo add 1152. The
        // fallback to 1 avoids dividing by zero while no format is known.
        samples += bytes / 2 / static_cast<size_t>(channels > 0 ? channels : 1);
    }
    if (ok) {
        std::printf(
            "libmpg123 decodes it without error: %ld frames, %d channels at %ld Hz, %.2f s "
            "(input %.2f s plus the coder's delay and padding)\n",
            frames, channels, rate,
            static_cast<double>(samples) / static_cast<double>(rate ? rate : 1),
            static_cast<double>(input_samples) / RATE);
    }
    mpg123_close(mh);
    mpg123_delete(mh);
    return ok;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "demo.mp3";
    // The platform's runtime creates nothing on a thread it was not
    // initialised on; ours takes the calls too.
    struct RuntimeScope {
        RuntimeScope() { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
        // Runs on every return from main. Each return after a successful creation has already
        // released the encoder, so no interface pointer outlives the runtime.
        ~RuntimeScope() { CoUninitialize(); }
    } runtime;
    IKrelEncoder* encoder = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_IKrelEncoder, reinterpret_cast<void**>(&encoder));
    if (created != S_OK) {
        std::fprintf(
            stderr,
            "krel_demo: the encoder class is not available (0x%08X); register it with krelreg\n",
            static_cast<unsigned>(created));
        return 1;
    }
    std::vector<int16_t> left, right;
    make_demo(&left, &right);
    encoder->SetParameter(PARAM_INPUT_RATE, RATE);
    encoder->SetParameter(PARAM_BITRATE, 128);
    encoder->SetParameter(PARAM_QUALITY, 5);
    HRESULT hr = encoder->Initialize();
    if (hr != S_OK) {
        std::fprintf(stderr, "krel_demo: Initialize failed (0x%08X)\n", static_cast<unsigned>(hr));
        encoder->Release();
        return 1;
    }
    // Read back after Initialize to report what the encoder settled on; the output rate and
    // channel mode were never set here.
    int32_t rate = 0, kbps = 0, mode = 0;
    encoder->GetParameter(PARAM_OUTPUT_RATE, &rate);
    encoder->GetParameter(PARAM_BITRATE, &kbps);
    encoder->GetParameter(PARAM_CHANNEL_MODE, &mode);

    std::vector<unsigned char> stream;
    // Ample for one block: 4096 samples at 128 kbit/s come to roughly 1500 bytes.
    std::vector<uint8_t> out(64 * 1024);
    const int32_t block = 4096;
    for (size_t at = 0; at < left.size(); at += block) {
        // The last block is short: 352800 samples make 86 full blocks and one of 544.
        const int32_t n = static_cast<int32_t>(std::min<size_t>(block, left.size() - at));
        int32_t count = 0;
        hr = encoder->EncodeBuffer(left.data() + at, right.data() + at, n, out.data(),
                                   static_cast<int32_t>(out.size()), &count);
        // A negative count means the bytes did not fit, even when the call returns S_OK, so both
        // are checked before count is used as a length.
        if (hr != S_OK || count < 0) {
            std::fprintf(stderr, "krel_demo: EncodeBuffer failed\n");
            encoder->Release();
            return 1;
        }
        stream.insert(stream.end(), out.begin(), out.begin() + count);
    }
    int32_t count = 0;
    hr = encoder->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count);
    // Released before the result is checked, so success and failure share one release, and before
    // the next call, which can unload only a module with no live objects.
    encoder->Release();
    CoFreeUnusedLibraries();
    if (hr != S_OK) {
        std::fprintf(stderr, "krel_demo: EncodeFinish failed (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    stream.insert(stream.end(), out.begin(), out.begin() + count);

    FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(stream.data(), 1, stream.size(), file) != stream.size()) {
        std::fprintf(stderr, "krel_demo: cannot write %s\n", path);
        if (file) std::fclose(file);
        return 1;
    }
    // Closing flushes the buffered bytes, which the decoder needs because it opens the file again
    // by path.
    std::fclose(file);
    static const char* const MODES[4] = {"stereo", "joint stereo", "dual channel", "mono"};
    std::printf(
        "encoded %d s of a generated stereo demo (tones, noise, drums) through the KrelCom "
        "component\n",
        SECONDS);
    // MPEG-1 Layer III starts at 32000 Hz and MPEG-2 ends at 24000 Hz, so 44100 prints 1. The mask
    // keeps the mode inside the four-entry table.
    std::printf("stream: MPEG-%d Layer III, %d Hz, %d kbit/s, %s, %zu bytes\n",
                rate > 24000 ? 1 : 2, rate, kbps, MODES[mode & 3], stream.size());
    std::printf("written to %s\n", path);
#ifdef KREL_HAVE_MPG123
    // A failed decode makes the exit status 1, but the MP3 file stays on disk.
    if (!report_decode(path, left.size())) return 1;
#endif
    return 0;
}
