/* A client of the component written in C: encodes a 16-bit PCM WAV file to
 * MP3 through IKrelEncoder, creating the encoder by its class identifier
 * (the module must be registered: krelreg KrelCom.so, or on Windows
 * regsvr32 KrelCom.dll). A VBR stream is
 * completed through IKrelStreamInfo: its information frame is written over
 * the head. The same file as the C++ sample client's.
 *
 *   c_client [--vbr[=QUALITY]] INPUT.wav OUTPUT.mp3 [BITRATE_KBPS]
 *
 * Outside the source tree:
 *   cc -std=c99 c_client.c $(pkg-config --cflags --libs krelcom) */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krelcom/comruntime.h"
#include "krelcom/krelcom.h"

#ifdef _WIN32
#define REGISTER_HINT "regsvr32 KrelCom.dll"
#else
#define REGISTER_HINT "krelreg KrelCom.so"
#endif

#define BLOCK_SAMPLES 4096
/* The output buffer grows up to this size when the encoder asks for room. */
#define MAX_OUTPUT_BYTES (16u << 20)

typedef struct WavInput {
    FILE* file;
    int channels;
    int rate;
    unsigned long data_left; /* bytes of sample data still to read */
    int to_end;              /* the size is not given: read to the end of the file */
} WavInput;

static uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

/* Reads the RIFF header up to the start of the sample data: plain PCM or
 * the extensible format with a PCM subtype, 16 bits, 1 or 2 channels.
 * NULL, or what is wrong. */
static const char* open_wav(const char* path, WavInput* wav) {
    unsigned char riff[12];
    int have_format = 0;
    wav->file = fopen(path, "rb");
    if (wav->file == NULL) return strerror(errno);
    if (fread(riff, 1, 12, wav->file) != 12 || memcmp(riff, "RIFF", 4) != 0 ||
        memcmp(riff + 8, "WAVE", 4) != 0)
        return "not a RIFF WAVE file";
    for (;;) {
        unsigned char chunk[8];
        uint32_t size;
        if (fread(chunk, 1, 8, wav->file) != 8) return "no data chunk";
        size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[1024];
            uint16_t tag;
            if (size < 16 || size > 1024) return "bad format chunk";
            if (fread(fmt, 1, size + (size & 1), wav->file) != size + (size & 1))
                return "truncated format chunk";
            tag = le16(fmt);
            if (tag == 0xFFFE && size >= 40) tag = le16(fmt + 24); /* the subtype's first field */
            wav->channels = le16(fmt + 2);
            wav->rate = (int)le32(fmt + 4);
            if (tag != 1 || le16(fmt + 14) != 16 || (wav->channels != 1 && wav->channels != 2))
                return "only 16-bit PCM with 1 or 2 channels is supported";
            have_format = 1;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return "data before the format chunk";
            /* A streamed file may give 0 or the largest size: read to the end. */
            wav->to_end = size == 0 || size == 0xFFFFFFFFu;
            wav->data_left = size;
            return NULL;
        } else if (fseek(wav->file, (long)(size + (size & 1)), SEEK_CUR) != 0) {
            return "truncated chunk";
        }
    }
}

/* Reads up to BLOCK_SAMPLES frames into the two channel arrays (right =
 * left for one channel). Returns the frames read. */
static int read_frames(WavInput* wav, int16_t* left, int16_t* right) {
    unsigned char raw[BLOCK_SAMPLES * 4];
    const unsigned long frame_bytes = 2ul * (unsigned long)wav->channels;
    unsigned long want = BLOCK_SAMPLES * frame_bytes;
    size_t got;
    int frames, i;
    if (!wav->to_end && want > wav->data_left) want = wav->data_left - wav->data_left % frame_bytes;
    got = fread(raw, 1, want, wav->file);
    frames = (int)(got / frame_bytes);
    if (!wav->to_end) wav->data_left -= got;
    for (i = 0; i < frames; ++i) {
        const unsigned char* p = raw + (unsigned long)i * frame_bytes;
        left[i] = (int16_t)le16(p);
        right[i] = (int16_t)(wav->channels == 2 ? le16(p + 2) : le16(p));
    }
    return frames;
}

static int fail(const char* what, HRESULT hr) {
    fprintf(stderr, "c_client: %s failed: %s (0x%08X)\n", what, KrelResultText(hr), (unsigned)hr);
    return 1;
}

/* Writes the completed information frame of a finished VBR stream over the
 * zeros it reserved at the head of the file (a CBR stream has none) and
 * tells the stream's facts. Returns the exit status. */
static int complete_vbr_file(IKrelEncoder* encoder, FILE* out_file, const char* path,
                             int32_t* frames_out) {
    IKrelStreamInfo* info = NULL;
    uint8_t frame[288]; /* the largest information frame */
    int32_t size = 0, frames = 0, bytes = 0, delay = 0, padding = 0;
    int status = 0;
    HRESULT hr = encoder->lpVtbl->QueryInterface(encoder, &IID_IKrelStreamInfo, (void**)&info);
    if (FAILED(hr)) return fail("QueryInterface(IKrelStreamInfo)", hr);
    hr = info->lpVtbl->GetInfoFrame(info, frame, (int32_t)sizeof frame, &size);
    if (hr == S_OK) {
        if (fseek(out_file, 0, SEEK_SET) != 0 ||
            fwrite(frame, 1, (size_t)size, out_file) != (size_t)size ||
            fseek(out_file, 0, SEEK_END) != 0) {
            fprintf(stderr, "c_client: %s: cannot complete the VBR information frame: %s\n", path,
                    strerror(errno));
            status = 1;
        }
    } else if (FAILED(hr)) {
        status = fail("GetInfoFrame", hr);
    }
    if (status == 0 &&
        SUCCEEDED(hr = info->lpVtbl->GetStreamFacts(info, &frames, &bytes, &delay, &padding)))
        printf("c_client: %d frames, encoder delay %d, padding %d samples\n", (int)frames,
               (int)delay, (int)padding);
    *frames_out = frames;
    info->lpVtbl->Release(info);
    return status;
}

/* Encodes the whole input into out_file. Returns the exit status. */
static int encode(IKrelEncoder* encoder, WavInput* wav, FILE* out_file, long long* total_bytes) {
    static int16_t left[BLOCK_SAMPLES], right[BLOCK_SAMPLES];
    size_t room = 64 * 1024;
    uint8_t* mp3 = malloc(room);
    int32_t count = 0;
    int frames, status = 0;
    HRESULT hr;
    if (mp3 == NULL) return fail("allocating the output buffer", E_OUTOFMEMORY);
    while (status == 0 && (frames = read_frames(wav, left, right)) > 0) {
        /* -1: the bytes did not fit. The same call with more room goes on
         * where this one stopped. */
        while (SUCCEEDED(hr = encoder->lpVtbl->EncodeBuffer(encoder, left, right, frames, mp3,
                                                            (int32_t)room, &count)) &&
               count < 0 && room < MAX_OUTPUT_BYTES) {
            uint8_t* bigger = realloc(mp3, room * 2);
            if (bigger == NULL) break;
            mp3 = bigger;
            room *= 2;
        }
        if (FAILED(hr) || count < 0)
            status = fail("EncodeBuffer", hr);
        else
            *total_bytes += (long long)fwrite(mp3, 1, (size_t)count, out_file);
    }
    /* The last bytes are kept when they do not fit: try again with more room. */
    while (status == 0 &&
           (hr = encoder->lpVtbl->EncodeFinish(encoder, mp3, (int32_t)room, &count)) ==
               KREL_E_INSUFFICIENT_BUFFER &&
           room < MAX_OUTPUT_BYTES) {
        uint8_t* bigger = realloc(mp3, room * 2);
        if (bigger == NULL) break;
        mp3 = bigger;
        room *= 2;
    }
    if (status == 0 && FAILED(hr))
        status = fail("EncodeFinish", hr);
    else if (status == 0)
        *total_bytes += (long long)fwrite(mp3, 1, (size_t)count, out_file);
    free(mp3);
    return status;
}

int main(int argc, char** argv) {
    WavInput wav = {NULL, 0, 0, 0, 0};
    IKrelEncoder* encoder = NULL;
    FILE* out_file = NULL;
    const char* why;
    long long total_bytes = 0;
    int32_t frames = 0;
    int status, vbr_quality = -1;
    HRESULT hr;
    /* --vbr[=QUALITY]: a variable-bitrate stream (quality 0..9, default 4). */
    if (argc > 1 && strncmp(argv[1], "--vbr", 5) == 0 &&
        (argv[1][5] == '\0' || argv[1][5] == '=')) {
        char* end = NULL;
        vbr_quality = argv[1][5] == '=' ? (int)strtol(argv[1] + 6, &end, 10) : 4;
        if ((end != NULL && (*end != '\0' || end == argv[1] + 6)) || vbr_quality < 0 ||
            vbr_quality > 9) {
            fprintf(stderr, "c_client: --vbr: the quality is 0 to 9\n");
            return 2;
        }
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: c_client [--vbr[=QUALITY]] INPUT.wav OUTPUT.mp3 [BITRATE_KBPS]\n");
        return 2;
    }
    if (strcmp(argv[1], argv[2]) == 0) {
        fprintf(stderr, "c_client: the output would overwrite the input\n");
        return 2;
    }
    if ((why = open_wav(argv[1], &wav)) != NULL) {
        fprintf(stderr, "c_client: %s: %s\n", argv[1], why);
        if (wav.file != NULL) fclose(wav.file);
        return 1;
    }
    /* The platform's runtime creates nothing on a thread it was not
     * initialised on. */
    if (FAILED(hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) {
        fclose(wav.file);
        return fail("initialising the component runtime", hr);
    }
    hr = CoCreateInstance(&CLSID_KrelCom, NULL, CLSCTX_INPROC_SERVER, &IID_IKrelEncoder,
                          (void**)&encoder);
    if (FAILED(hr)) {
        fclose(wav.file);
        if (hr == REGDB_E_CLASSNOTREG)
            fprintf(stderr, "c_client: the encoder is not registered (run %s)\n", REGISTER_HINT);
        CoUninitialize();
        return fail("creating the encoder", hr);
    }
    (void)encoder->lpVtbl->SetParameter(encoder, PARAM_INPUT_CHANNELS, wav.channels);
    (void)encoder->lpVtbl->SetParameter(encoder, PARAM_INPUT_RATE, wav.rate);
    if (argc == 4) (void)encoder->lpVtbl->SetParameter(encoder, PARAM_BITRATE, atoi(argv[3]));
    if (vbr_quality >= 0) {
        (void)encoder->lpVtbl->SetParameter(encoder, PARAM_VBR, 1);
        (void)encoder->lpVtbl->SetParameter(encoder, PARAM_VBR_QUALITY, vbr_quality);
    }
    if (FAILED(hr = encoder->lpVtbl->Initialize(encoder))) {
        status = fail("Initialize", hr);
    } else if ((out_file = fopen(argv[2], "wb")) == NULL) {
        fprintf(stderr, "c_client: %s: %s\n", argv[2], strerror(errno));
        status = 1;
    } else {
        int write_failed;
        status = encode(encoder, &wav, out_file, &total_bytes);
        if (status == 0) status = complete_vbr_file(encoder, out_file, argv[2], &frames);
        write_failed = ferror(out_file) != 0;
        if ((fclose(out_file) != 0 || write_failed) && status == 0) {
            fprintf(stderr, "c_client: %s: %s\n", argv[2], strerror(errno));
            status = 1;
        }
    }
    if (status == 0) {
        int32_t out_rate = 0, bitrate = 0;
        char rate_text[48];
        (void)encoder->lpVtbl->GetParameter(encoder, PARAM_OUTPUT_RATE, &out_rate);
        (void)encoder->lpVtbl->GetParameter(encoder, PARAM_BITRATE, &bitrate);
        /* A VBR stream has no one bitrate: its average over the frames. */
        if (vbr_quality >= 0 && frames > 0 && out_rate > 0) {
            const double seconds = frames * (out_rate > 24000 ? 1152.0 : 576.0) / out_rate;
            snprintf(rate_text, sizeof rate_text, "%.1f kbit/s average",
                     (double)total_bytes * 8 / seconds / 1000);
        } else {
            snprintf(rate_text, sizeof rate_text, "%d kbit/s", (int)bitrate);
        }
        printf("c_client: %s (%d Hz, %d channel%s) -> %s: %lld bytes, %d Hz, %s\n", argv[1],
               wav.rate, wav.channels, wav.channels == 1 ? "" : "s", argv[2], total_bytes, out_rate,
               rate_text);
    }
    fclose(wav.file);
    encoder->lpVtbl->Release(encoder);
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status;
}
