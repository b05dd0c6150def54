// A small client of the encoder object: sets a few parameters, initialises,
// encodes two seconds of a generated tone and prints the resolved
// parameters and what came out. With a file name argument it also writes
// the stream there.
#include <cmath>
#include <cstdio>
#include <vector>

#include "krelcom/krelcom.h"
#include "krelcom/krelobject.h"

int main(int argc, char** argv) {
    auto* object = new krelcom::KrelObject();
    IKrelEncoder* encoder = nullptr;
    if (object->QueryInterface(IID_IKrelEncoder, reinterpret_cast<void**>(&encoder)) != S_OK) {
        fprintf(stderr, "krel_demo: no encoder interface\n");
        return 1;
    }
    const int rate = 44100;
    encoder->SetParameter(PARAM_INPUT_RATE, rate);
    encoder->SetParameter(PARAM_BITRATE, 128);
    encoder->SetParameter(PARAM_QUALITY, 5);
    const HRESULT init = encoder->Initialize();
    if (init != S_OK) {
        fprintf(stderr, "krel_demo: Initialize failed (0x%08X)\n", static_cast<unsigned>(init));
        encoder->Release();
        return 1;
    }

    static const char* const names[] = {
        "input channels", "input rate", "channel mode", "output rate", "bitrate",
        "lowpass", "lowpass width", "highpass", "highpass width", "quality",
        "vbr", "vbr info frame", "vbr quality", "vbr min bitrate", "vbr max bitrate"};
    printf("resolved parameters:\n");
    for (uint32_t id = 0; id < 15; ++id) {
        int32_t value = 0;
        if (encoder->GetParameter(id, &value) == S_OK) printf("  %-16s %d\n", names[id], value);
    }

    // Two seconds of a 440 Hz tone on the left, 660 Hz on the right, fed in
    // blocks of 4096 samples.
    std::vector<uint8_t> stream;
    std::vector<uint8_t> out(64 * 1024);
    const int block = 4096;
    std::vector<int16_t> left(block), right(block);
    long fed = 0;
    const long total = 2L * rate;
    while (fed < total) {
        const int n = static_cast<int>(total - fed < block ? total - fed : block);
        for (int i = 0; i < n; ++i) {
            const double t = static_cast<double>(fed + i) / rate;
            left[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
            right[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 660 * t));
        }
        int32_t count = 0;
        if (encoder->EncodeBuffer(left.data(), right.data(), n, out.data(),
                                  static_cast<int32_t>(out.size()), &count) != S_OK || count < 0) {
            fprintf(stderr, "krel_demo: EncodeBuffer failed\n");
            encoder->Release();
            return 1;
        }
        stream.insert(stream.end(), out.begin(), out.begin() + count);
        fed += n;
    }
    int32_t count = 0;
    if (encoder->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count) != S_OK) {
        fprintf(stderr, "krel_demo: EncodeFinish failed\n");
        encoder->Release();
        return 1;
    }
    stream.insert(stream.end(), out.begin(), out.begin() + count);
    encoder->Release();

    printf("encoded %ld samples per channel into %zu bytes\n", fed, stream.size());
    if (stream.size() >= 4) {
        printf("first header: %02X %02X %02X %02X\n", stream[0], stream[1], stream[2], stream[3]);
    }
    if (argc > 1) {
        FILE* f = fopen(argv[1], "wb");
        if (!f || fwrite(stream.data(), 1, stream.size(), f) != stream.size()) {
            fprintf(stderr, "krel_demo: cannot write %s\n", argv[1]);
            if (f) fclose(f);
            return 1;
        }
        fclose(f);
        printf("written to %s\n", argv[1]);
    }
    return 0;
}
