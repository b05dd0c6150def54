// The native bytes the web package's tests compare against: encodes raw
// samples from standard input through the same C layer the wasm build
// exports, in one call, and writes the stream to standard output.
//   web_reference [-f] [-i INFO_FILE] CHANNELS ID=VALUE...
// Input: interleaved little-endian int16 (or float32 with -f). The completed
// information frame, if any, goes to INFO_FILE. Exit status 1 on a failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "web/src/krel_web.h"

namespace {

int fail(const char* what, int32_t hr) {
    std::fprintf(stderr, "web_reference: %s: %s\n", what, krel_web_result_text(hr));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool floats = false;
    const char* info_path = nullptr;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        if (std::strcmp(argv[arg], "-f") == 0) {
            floats = true;
        } else if (std::strcmp(argv[arg], "-i") == 0 && arg + 1 < argc) {
            info_path = argv[++arg];
        } else {
            std::fprintf(stderr, "web_reference: unknown option %s\n", argv[arg]);
            return 2;
        }
    }
    if (arg >= argc) {
        std::fprintf(stderr, "usage: web_reference [-f] [-i INFO_FILE] CHANNELS ID=VALUE...\n");
        return 2;
    }
    const int channels = std::atoi(argv[arg++]);
    if (channels != 1 && channels != 2) return 2;

    std::vector<unsigned char> input;
    unsigned char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, stdin)) > 0)
        input.insert(input.end(), block, block + n);
    const size_t sample_bytes = floats ? 4 : 2;
    const size_t frames = input.size() / (sample_bytes * static_cast<size_t>(channels));

    void* h = krel_web_create();
    if (h == nullptr) return fail("create", static_cast<int32_t>(0x8007000Eu));
    int32_t hr = 0;
    for (; arg < argc; ++arg) {
        unsigned id = 0;
        int value = 0;
        if (std::sscanf(argv[arg], "%u=%d", &id, &value) != 2) return 2;
        if ((hr = krel_web_set_parameter(h, id, value)) < 0) return fail(argv[arg], hr);
    }
    if ((hr = krel_web_initialize(h)) < 0) return fail("initialize", hr);

    // Planar copies of the interleaved input (the host is little-endian).
    std::vector<float> lf(frames), rf(frames);
    std::vector<int16_t> li(frames), ri(frames);
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const unsigned char* p = &input[(i * channels + c) * sample_bytes];
            if (floats) {
                std::memcpy(c == 0 ? &lf[i] : &rf[i], p, 4);
            } else {
                std::memcpy(c == 0 ? &li[i] : &ri[i], p, 2);
            }
        }
    }
    std::vector<uint8_t> out(frames * 5 / 4 + 16384);
    int32_t count = 0;
    const int32_t room = static_cast<int32_t>(out.size());
    const int32_t nframes = static_cast<int32_t>(frames);
    if (floats) {
        hr = krel_web_encode_f32(h, lf.data(), channels == 2 ? rf.data() : nullptr, nframes,
                                 out.data(), room, &count);
    } else {
        hr = krel_web_encode_i16(h, li.data(), channels == 2 ? ri.data() : nullptr, nframes,
                                 out.data(), room, &count);
    }
    if (hr < 0 || count < 0) return fail("encode", hr);
    std::fwrite(out.data(), 1, static_cast<size_t>(count), stdout);
    if ((hr = krel_web_finish(h, out.data(), room, &count)) < 0) return fail("finish", hr);
    std::fwrite(out.data(), 1, static_cast<size_t>(count), stdout);
    if (info_path != nullptr) {
        if ((hr = krel_web_info_frame(h, out.data(), room, &count)) < 0) return fail("info", hr);
        FILE* f = std::fopen(info_path, "wb");
        if (f == nullptr) return 1;
        std::fwrite(out.data(), 1, static_cast<size_t>(count), f);
        std::fclose(f);
    }
    krel_web_release(h);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
