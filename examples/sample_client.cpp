// A client of the component: encodes a 16-bit PCM WAV file to MP3 through
// IKrelEncoder, creating the encoder by its class identifier alone (the
// module must be registered: krelreg KrelCom.so). A VBR stream is completed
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

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

namespace {

struct WavInput {
    FILE* file = nullptr;
    int channels = 0;
    int rate = 0;
    uint64_t data_left = 0;  // bytes of sample data still to read
};

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads the RIFF header up to the start of the sample data. Accepts plain
// PCM and the extensible format with a PCM subtype, 16 bits, 1 or 2 channels.
bool open_wav(const char* path, WavInput* wav, std::string* why) {
    wav->file = std::fopen(path, "rb");
    if (wav->file == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    unsigned char riff[12];
    if (std::fread(riff, 1, 12, wav->file) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        *why = "not a RIFF WAVE file";
        return false;
    }
    bool have_format = false;
    for (;;) {
        unsigned char chunk[8];
        if (std::fread(chunk, 1, 8, wav->file) != 8) {
            *why = "no data chunk";
            return false;
        }
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > 1024) {
                *why = "bad format chunk";
                return false;
            }
            unsigned char fmt[1024];
            if (std::fread(fmt, 1, size + (size & 1), wav->file) != size + (size & 1)) {
                *why = "truncated format chunk";
                return false;
            }
            uint16_t tag = le16(fmt);
            if (tag == 0xFFFE && size >= 40) tag = le16(fmt + 24);  // the subtype's first field
            wav->channels = le16(fmt + 2);
            wav->rate = static_cast<int>(le32(fmt + 4));
            const int bits = le16(fmt + 14);
            if (tag != 1 || bits != 16 || (wav->channels != 1 && wav->channels != 2)) {
                *why = "only 16-bit PCM with 1 or 2 channels is supported";
                return false;
            }
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                *why = "data before the format chunk";
                return false;
            }
            // A streamed file may give 0 or the largest size: read to the end.
            wav->data_left = (size == 0 || size == 0xFFFFFFFFu) ? UINT64_MAX : size;
            return true;
        } else if (std::fseek(wav->file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
            *why = "truncated chunk";
            return false;
        }
    }
}

// Reads up to max frames, split into the two channel arrays (right = left
// for one channel). Returns the frames read.
int read_frames(WavInput* wav, std::vector<int16_t>* left, std::vector<int16_t>* right, int max) {
    const int frame_bytes = 2 * wav->channels;
    uint64_t want = static_cast<uint64_t>(max) * static_cast<uint64_t>(frame_bytes);
    if (want > wav->data_left)
        want = wav->data_left - wav->data_left % static_cast<uint64_t>(frame_bytes);
    std::vector<unsigned char> raw(static_cast<size_t>(want));
    const size_t got = std::fread(raw.data(), 1, raw.size(), wav->file);
    const int frames = static_cast<int>(got / static_cast<size_t>(frame_bytes));
    if (wav->data_left != UINT64_MAX) wav->data_left -= got;
    for (int i = 0; i < frames; ++i) {
        const unsigned char* p =
            raw.data() + static_cast<size_t>(i) * static_cast<size_t>(frame_bytes);
        (*left)[static_cast<size_t>(i)] = static_cast<int16_t>(le16(p));
        (*right)[static_cast<size_t>(i)] =
            static_cast<int16_t>(wav->channels == 2 ? le16(p + 2) : le16(p));
    }
    return frames;
}

// The output buffer grows up to this size when the encoder asks for room.
constexpr size_t MAX_OUTPUT_BYTES = 16u << 20;

// True when both paths name the same existing file.
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "sample_client: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return 1;
}

// Writes the completed information frame of a finished VBR stream over the
// zeros it reserved at the head of the file. Returns 0, or 1 after the message.
int complete_vbr_file(IKrelEncoder* encoder, FILE* out_file, const char* path) {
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
    WavInput wav;
    std::string why;
    if (!open_wav(argv[1], &wav, &why)) {
        std::fprintf(stderr, "sample_client: %s: %s\n", argv[1], why.c_str());
        if (wav.file) std::fclose(wav.file);
        return 1;
    }

    IKrelEncoder* encoder = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_KrelCom, nullptr, CLSCTX_INPROC_SERVER, IID_IKrelEncoder,
                                  reinterpret_cast<void**>(&encoder));
    if (FAILED(hr)) {
        std::fclose(wav.file);
        if (hr == REGDB_E_CLASSNOTREG)
            std::fprintf(stderr,
                         "sample_client: the encoder is not registered (run krelreg KrelCom.so)\n");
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
        while ((frames = read_frames(&wav, &left, &right, block)) > 0) {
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
        if ((status = complete_vbr_file(encoder, out_file, argv[2])) != 0) break;
        int32_t out_rate = 0, bitrate = 0;
        (void)encoder->GetParameter(PARAM_OUTPUT_RATE, &out_rate);
        (void)encoder->GetParameter(PARAM_BITRATE, &bitrate);
        std::printf("sample_client: %s (%d Hz, %d channel%s) -> %s: %lld bytes, %d Hz, %d kbit/s\n",
                    argv[1], wav.rate, wav.channels, wav.channels == 1 ? "" : "s", argv[2],
                    total_bytes, out_rate, bitrate);
    } while (false);
    if (out_file != nullptr) {
        const bool write_failed = std::ferror(out_file) != 0;
        if ((std::fclose(out_file) != 0 || write_failed) && status == 0) {
            std::fprintf(stderr, "sample_client: %s: %s\n", argv[2], std::strerror(errno));
            status = 1;
        }
    }
    std::fclose(wav.file);
    encoder->Release();
    CoFreeUnusedLibraries();
    return status;
}
