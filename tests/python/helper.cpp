// What the Python tests compare with, from the C++ side:
//   krel_python_helper encode PCM CHANNELS OUT [ID=VALUE...]
//     encodes the native 16-bit interleaved samples of PCM through the
//     encoder object (IKrelEncoder, in blocks of 1152), writes the completed
//     information frame over the head and the stream to OUT;
//   krel_python_helper decode MP3 PCM
//     decodes MP3 with libmpg123, writes the interleaved samples to PCM and
//     prints "ok channels rate frames samples" (ok 0 with the error after);
//   krel_python_helper flac PCM CHANNELS RATE BITS OUT
//     writes the native 32-bit interleaved integer samples of PCM (of BITS
//     bits, 16 or 24) as a FLAC file OUT, encoded with libFLAC.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "krelcom/dllserver.h"
#include "krelcom/krelcom.h"
#include "tests/support/audio_files.h"
#include "tests/support/decoder.h"
#include "tests/support/files.h"

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "krel_python_helper: %s\n", what.c_str());
    return 1;
}

int encode(int argc, char** argv) {
    const std::vector<unsigned char> raw = krel::test::read_file(argv[2]);
    const int channels = std::atoi(argv[3]);
    std::vector<int16_t> left, right;
    const size_t frames = raw.size() / 2 / static_cast<size_t>(channels);
    for (size_t i = 0; i < frames; ++i) {
        int16_t s[2] = {0, 0};
        std::memcpy(s, raw.data() + i * 2 * channels, 2 * static_cast<size_t>(channels));
        left.push_back(s[0]);
        right.push_back(channels == 2 ? s[1] : s[0]);
    }
    IClassFactory* factory = nullptr;
    IKrelEncoder* enc = nullptr;
    if (DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)) !=
            S_OK ||
        factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&enc)) != S_OK)
        return fail("no encoder object");
    factory->Release();
    for (int i = 5; i < argc; ++i) {
        unsigned id = 0;
        int value = 0;
        if (std::sscanf(argv[i], "%u=%d", &id, &value) != 2) return fail("bad ID=VALUE");
        if (enc->SetParameter(id, value) != S_OK) return fail("SetParameter " + std::to_string(id));
    }
    if (enc->Initialize() != S_OK) return fail("Initialize refused");
    std::vector<unsigned char> stream, out(1 << 20);
    int32_t count = 0;
    for (size_t at = 0; at < frames; at += 1152) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(1152, frames - at));
        if (enc->EncodeBuffer(left.data() + at, right.data() + at, n, out.data(),
                              static_cast<int32_t>(out.size()), &count) != S_OK ||
            count < 0)
            return fail("EncodeBuffer");
        stream.insert(stream.end(), out.begin(), out.begin() + count);
    }
    if (enc->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count) != S_OK)
        return fail("EncodeFinish");
    stream.insert(stream.end(), out.begin(), out.begin() + count);
    IKrelStreamInfo* info = nullptr;
    if (enc->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)) != S_OK)
        return fail("no IKrelStreamInfo");
    uint8_t frame[4096];  // the largest frame is 1441 bytes
    int32_t size = 0;
    if (info->GetInfoFrame(frame, sizeof frame, &size) == S_OK)
        std::memcpy(stream.data(), frame, static_cast<size_t>(size));
    info->Release();
    enc->Release();
    return krel::test::write_file(argv[4], stream.data(), stream.size()) ? 0 : fail("cannot write");
}

int decode(char** argv) {
    const krel::test::Decoded d = krel::test::decode_mpg123(krel::test::read_file(argv[2]));
    if (!krel::test::write_file(argv[3], d.pcm.data(), d.pcm.size() * sizeof(int16_t)))
        return fail("cannot write");
    std::printf("%d %d %d %ld %zu %s\n", d.ok ? 1 : 0, d.channels, d.rate, d.frames,
                d.samples_per_channel(), d.error.c_str());
    return 0;
}

int flac(char** argv) {
    const std::vector<unsigned char> raw = krel::test::read_file(argv[2]);
    krel::test::Samples s;
    s.channels = std::atoi(argv[3]);
    s.rate = std::atoi(argv[4]);
    s.bits = std::atoi(argv[5]);
    if (s.channels < 1 || s.channels > 2 || (s.bits != 16 && s.bits != 24) ||
        raw.size() % (sizeof(int32_t) * static_cast<size_t>(s.channels)) != 0)
        return fail("flac: unusable arguments");
    s.ints.resize(raw.size() / sizeof(int32_t));
    for (size_t i = 0; i < s.ints.size(); ++i) {
        int32_t v = 0;
        std::memcpy(&v, raw.data() + i * sizeof v, sizeof v);
        s.ints[i] = v;
    }
    const std::string bytes = krel::test::make_flac(s);
    if (bytes.empty()) return fail("flac: libFLAC refused the samples");
    return krel::test::write_file(argv[6], bytes.data(), bytes.size()) ? 0 : fail("cannot write");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "encode") == 0) return encode(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decode(argv);
    if (argc == 7 && std::strcmp(argv[1], "flac") == 0) return flac(argv);
    std::fprintf(stderr,
                 "usage: krel_python_helper encode PCM CHANNELS OUT [ID=VALUE...]\n"
                 "       krel_python_helper decode MP3 PCM\n"
                 "       krel_python_helper flac PCM CHANNELS RATE BITS OUT\n");
    return 2;
}
