// A client of the component: encodes a WAV, AIFF or FLAC file (read by the
// same input readers as krelenc's) to MP3 through IKrelEncoder, creating the encoder by its class
// identifier alone (the module must be registered: krelreg KrelCom.so). A VBR stream is completed
// through IKrelStreamInfo: its information frame is written over the head.
//
//   sample_client [--vbr[=QUALITY]] INPUT.wav OUTPUT.mp3 [BITRATE_KBPS]
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audioio/audio_input.h"
#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

namespace {

// The output buffer grows up to this size when the encoder asks for room.
constexpr size_t MAX_OUTPUT_BYTES = 16u << 20;

// True when both paths name the same existing file.
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "sample_client: %s failed: %s (0x%08X)\n", what, KrelResultText(hr),
                 static_cast<unsigned>(hr));
    return 1;
}

// Writes the completed information frame of a finished VBR stream over the
// zeros it reserved at the head of the file. Returns 0, or 1 after the message.
int complete_vbr_file(IKrelEncoder* encoder, FILE* out_file, const char* path,
                      int32_t* frames_out) {
    IKrelStreamInfo* info = nullptr;
    HRESULT hr = encoder->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info));
    if (FAILED(hr)) return fail("QueryInterface(IKrelStreamInfo)", hr);
    uint8_t frame[288];  // the largest information frame
    int32_t size = 0;
    int status = 0;
    hr = info->GetInfoFrame(frame, static_cast<int32_t>(sizeof frame), &size);
    if (hr == S_OK) {
        if (std::fseek(out_file, 0, SEEK_SET) != 0 ||
            std::fwrite(frame, 1, static_cast<size_t>(size), out_file) !=
                static_cast<size_t>(size) ||
            std::fseek(out_file, 0, SEEK_END) != 0) {
            std::fprintf(stderr,
                         "sample_client: %s: cannot complete the VBR information frame: %s\n", path,
                         std::strerror(errno));
            status = 1;
        }
    } else if (FAILED(hr)) {
        status = fail("GetInfoFrame", hr);
    }
    int32_t frames = 0, bytes = 0, delay = 0, padding = 0;
    if (status == 0 && SUCCEEDED(hr = info->GetStreamFacts(&frames, &bytes, &delay, &padding)))
        std::printf("sample_client: %d frames, encoder delay %d, padding %d samples\n", frames,
                    delay, padding);
    *frames_out = frames;
    info->Release();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // --vbr[=QUALITY]: a variable-bitrate stream (quality 0..9, default 4).
    int vbr_quality = -1;
    if (argc > 1 && std::strncmp(argv[1], "--vbr", 5) == 0 &&
        (argv[1][5] == '\0' || argv[1][5] == '=')) {
        char* end = nullptr;
        vbr_quality = argv[1][5] == '=' ? static_cast<int>(std::strtol(argv[1] + 6, &end, 10)) : 4;
        if ((end != nullptr && (*end != '\0' || end == argv[1] + 6)) || vbr_quality < 0 ||
            vbr_quality > 9) {
            std::fprintf(stderr, "sample_client: --vbr: the quality is 0 to 9\n");
            return 2;
        }
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 4) {
        std::fprintf(
            stderr, "usage: sample_client [--vbr[=QUALITY]] INPUT.wav OUTPUT.mp3 [BITRATE_KBPS]\n");
        return 2;
    }
    if (std::strcmp(argv[1], argv[2]) == 0 || same_file(argv[1], argv[2])) {
        std::fprintf(stderr, "sample_client: the output would overwrite the input\n");
        return 2;
    }
    FILE* in_file = std::fopen(argv[1], "rb");
    if (in_file == nullptr) {
        std::fprintf(stderr, "sample_client: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    krel::audioio::AudioInput wav;
    std::string why;
    if (!krel::audioio::input_open(&wav, in_file, argv[1], krel::audioio::InputSettings{}, &why)) {
        std::fprintf(stderr, "sample_client: %s: %s\n", argv[1], why.c_str());
        krel::audioio::input_close(&wav);
        std::fclose(in_file);
        return 1;
    }
    auto print_warnings = [&] {
        for (const std::string& w : wav.warnings)
            std::fprintf(stderr, "sample_client: %s: warning: %s\n", argv[1], w.c_str());
        wav.warnings.clear();
    };
    print_warnings();

    // The platform's runtime creates nothing on a thread it was not
    // initialised on; ours takes the call too.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        krel::audioio::input_close(&wav);
        std::fclose(in_file);
        return fail("initialising the component runtime", hr);
    }
    IKrelEncoder* encoder = nullptr;
    hr = CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                          reinterpret_cast<void**>(&encoder));
    if (FAILED(hr)) {
        krel::audioio::input_close(&wav);
        std::fclose(in_file);
        if (hr == REGDB_E_CLASSNOTREG)
            std::fprintf(stderr,
                         "sample_client: the encoder is not registered (run krelreg KrelCom.so)\n");
        CoUninitialize();
        return fail("creating the encoder", hr);
    }
    int status = 0;
    FILE* out_file = nullptr;
    do {
        (void)encoder->SetParameter(PARAM_INPUT_CHANNELS, wav.channels);
        (void)encoder->SetParameter(PARAM_INPUT_RATE, wav.rate);
        if (argc == 4) (void)encoder->SetParameter(PARAM_BITRATE, std::atoi(argv[3]));
        if (vbr_quality >= 0) {
            (void)encoder->SetParameter(PARAM_VBR, 1);
            (void)encoder->SetParameter(PARAM_VBR_QUALITY, vbr_quality);
        }
        if (FAILED(hr = encoder->Initialize())) {
            status = fail("Initialize", hr);
            break;
        }
        out_file = std::fopen(argv[2], "wb");
        if (out_file == nullptr) {
            std::fprintf(stderr, "sample_client: %s: %s\n", argv[2], std::strerror(errno));
            status = 1;
            break;
        }
        const int block = 4096;
        std::vector<int16_t> left(block), right(block);
        std::vector<uint8_t> mp3(64 * 1024);
        long long total_bytes = 0;
        int frames;
        while ((frames = krel::audioio::input_read(&wav, left.data(), right.data(), block, &why)) >
               0) {
            print_warnings();
            int32_t count = 0;
            // -1: the bytes did not fit. The same call with more room goes on
            // where this one stopped.
            while (
                SUCCEEDED(hr = encoder->EncodeBuffer(left.data(), right.data(), frames, mp3.data(),
                                                     static_cast<int32_t>(mp3.size()), &count)) &&
                count < 0 && mp3.size() < MAX_OUTPUT_BYTES)
                mp3.resize(mp3.size() * 2);
            if (FAILED(hr) || count < 0) {
                status = fail("EncodeBuffer", hr);
                break;
            }
            total_bytes += std::fwrite(mp3.data(), 1, static_cast<size_t>(count), out_file);
        }
        print_warnings();
        if (frames < 0) {
            std::fprintf(stderr, "sample_client: %s: %s\n", argv[1], why.c_str());
            status = 1;
        }
        if (status != 0) break;
        int32_t count = 0;
        // The last bytes are kept when they do not fit: try again with more room.
        while ((hr = encoder->EncodeFinish(mp3.data(), static_cast<int32_t>(mp3.size()), &count)) ==
                   KREL_E_INSUFFICIENT_BUFFER &&
               mp3.size() < MAX_OUTPUT_BYTES)
            mp3.resize(mp3.size() * 2);
        if (FAILED(hr)) {
            status = fail("EncodeFinish", hr);
            break;
        }
        total_bytes += std::fwrite(mp3.data(), 1, static_cast<size_t>(count), out_file);
        int32_t stream_frames = 0;
        if ((status = complete_vbr_file(encoder, out_file, argv[2], &stream_frames)) != 0) break;
        int32_t out_rate = 0, bitrate = 0;
        (void)encoder->GetParameter(PARAM_OUTPUT_RATE, &out_rate);
        (void)encoder->GetParameter(PARAM_BITRATE, &bitrate);
        // A VBR stream has no one bitrate: its average over the frames.
        char rate_text[48];
        if (vbr_quality >= 0 && stream_frames > 0 && out_rate > 0) {
            const double seconds = stream_frames * (out_rate > 24000 ? 1152.0 : 576.0) / out_rate;
            std::snprintf(rate_text, sizeof rate_text, "%.1f kbit/s average",
                          static_cast<double>(total_bytes) * 8 / seconds / 1000);
        } else {
            std::snprintf(rate_text, sizeof rate_text, "%d kbit/s", static_cast<int>(bitrate));
        }
        std::printf("sample_client: %s (%d Hz, %d channel%s) -> %s: %lld bytes, %d Hz, %s\n",
                    argv[1], wav.rate, wav.channels, wav.channels == 1 ? "" : "s", argv[2],
                    total_bytes, out_rate, rate_text);
    } while (false);
    if (out_file != nullptr) {
        const bool write_failed = std::ferror(out_file) != 0;
        if ((std::fclose(out_file) != 0 || write_failed) && status == 0) {
            std::fprintf(stderr, "sample_client: %s: %s\n", argv[2], std::strerror(errno));
            status = 1;
        }
    }
    krel::audioio::input_close(&wav);
    std::fclose(in_file);
    encoder->Release();
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status;
}
