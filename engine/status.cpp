/*
 * Writes a stream's user-facing text to stderr: the configuration summary, the version banner and
 * a progress line redrawn in place. The progress path reads a wall clock and a CPU clock,
 * extrapolates both linearly from the frames done, and splits the seconds into h:mm:ss for
 * printing. Both clocks live in the caller's ProgressClock and start on the call for frame 0, so
 * that call must come before any later frame. The version texts and the quality field of the VBR
 * information frame are also computed here.
 */
#include "engine/status.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/process.h"

namespace krel {

namespace {

const char* const MODE_NAMES[4] = {"stereo", "j-stereo", "dual-ch", "single-ch"};
constexpr int ENGINE_MAJOR = 3, ENGINE_MINOR = 70;
constexpr int MODEL_MAJOR = 0, MODEL_MINOR = 77;

// CPU time of the process in whole milliseconds: kernel plus user time in
// 100-nanosecond units; the run-time library's clock when that is unavailable.
int32_t cpu_now_ms(const ProgressClock* clock) {
    FILETIME creation, exit_time, kernel, user;
    if (clock->cpu_process != nullptr &&
        GetProcessTimes(clock->cpu_process, &creation, &exit_time, &kernel, &user)) {
        // Each time arrives as two 32-bit halves; the high half is widened before the shift, since
        // shifting a 32-bit value by 32 is undefined.
        const uint64_t k =
            (static_cast<uint64_t>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
        const uint64_t u = (static_cast<uint64_t>(user.dwHighDateTime) << 32) | user.dwLowDateTime;
        // Multiplying before dividing keeps the milliseconds: 12345678 units give 1234 ms, while
        // dividing first would give 1000.
        return static_cast<int32_t>((k + u) * 1000 / 10000000);
    }
    return static_cast<int32_t>(static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC);
}

}  // namespace

void split_time(float s, int* h, int* m, int* sec) {
    // Adding a half before truncating rounds to the nearest second, and the minutes use the same
    // rounded value so that carries agree: 3599.6 s becomes 3600 and shows as 1:00:00, not
    // 0:59:60.
    const int whole = static_cast<int>(s + 0.5f);
    *h = whole / 3600;
    *m = static_cast<int>((s + 0.5f) / 60) % 60;
    *sec = whole % 60;
}

float wall_seconds(ProgressClock* clock, int frame) {
    const time_t now = std::time(nullptr);
    if (frame == 0) clock->wall_start = now;
    return static_cast<float>(std::difftime(now, clock->wall_start));
}

float cpu_seconds(ProgressClock* clock, int frame) {
    if (frame == 0) {
        // The handle must be stored before the first reading, because cpu_now_ms chooses its clock
        // by it; otherwise the start could come from std::clock and later readings from the
        // process times.
        clock->cpu_process = GetCurrentProcess();
        clock->cpu_start_ms = cpu_now_ms(clock);
    }
    return static_cast<float>(cpu_now_ms(clock) - clock->cpu_start_ms) / 1000.0f;
}

// Assumes the remaining frames cost as much as those done. With 100 of 1000 frames of 1152 samples
// done in 2 s at 44100 Hz, the total is 20 s, 18 s remain and the speed is 1152000 / 882000, about
// 1.31. The caller must set elapsed first.
void estimate_times(TimeEstimate* record, int rate_hz, int frame, int frame_count, int framesize) {
    // Frame 0 has nothing to extrapolate from and would divide by zero; elapsed is left as it was.
    if (frame <= 0) {
        record->estimated_total = record->speed = record->remaining = 0.0f;
        return;
    }
    record->estimated_total =
        static_cast<float>(frame_count) * record->elapsed / static_cast<float>(frame);
    const float played = static_cast<float>(rate_hz) * record->estimated_total;
    // The total is zero while the clock has not yet advanced, so the speed is reported as 0
    // instead of dividing by it.
    record->speed = played > 0.0f
                        ? static_cast<float>(frame_count) * static_cast<float>(framesize) / played
                        : 0.0f;
    record->remaining = record->estimated_total - record->elapsed;
}

void print_progress(ProgressClock* clock, int rate_hz, int frame, int frame_count, int framesize) {
    TimeEstimate wall{}, cpu{};
    // Both clocks are read before the frame 0 branch because these calls start them; moving them
    // below the return would leave the clocks unstarted.
    wall.elapsed = wall_seconds(clock, frame);
    cpu.elapsed = cpu_seconds(clock, frame);
    if (frame == 0) {
        std::fprintf(stderr,
                     "    Frame          |  CPU/estimated  |  time/estimated | play/CPU |   ETA\n");
        return;
    }
    estimate_times(&cpu, rate_hz, frame, frame_count, framesize);
    estimate_times(&wall, rate_hz, frame, frame_count, framesize);
    // Frames count from 0, so the last one, frame_count - 1, shows 100 %. A count of 1 or less
    // skips the division by zero.
    const int percent = frame_count > 1 ? static_cast<int>(frame * 100.0 / (frame_count - 1)) : 100;
    // Rows are CPU elapsed, CPU total, wall elapsed, wall total and wall remaining; columns are
    // hours, minutes and seconds.
    int t[5][3];
    split_time(cpu.elapsed, &t[0][0], &t[0][1], &t[0][2]);
    split_time(cpu.estimated_total, &t[1][0], &t[1][1], &t[1][2]);
    split_time(wall.elapsed, &t[2][0], &t[2][1], &t[2][2]);
    split_time(wall.estimated_total, &t[3][0], &t[3][1], &t[3][2]);
    split_time(wall.remaining, &t[4][0], &t[4][1], &t[4][2]);
    // The carriage return without a newline makes each call overwrite the previous line.
    std::fprintf(
        stderr,
        "\r%6ld/%6ld(%3d%%)|%2d:%02d:%02d/%2d:%02d:%02d|%2d:%02d:%02d/%2d:%02d:%02d|%10.4f|"
        "%2d:%02d:%02d ",
        static_cast<long>(frame), static_cast<long>(frame_count - 1), percent, t[0][0], t[0][1],
        t[0][2], t[1][0], t[1][1], t[1][2], t[2][0], t[2][1], t[2][2], t[3][0], t[3][1], t[3][2],
        static_cast<double>(cpu.speed), t[4][0], t[4][1], t[4][2]);
    std::fflush(stderr);
}

void print_version_banner(FILE* stream) {
    std::fprintf(stream,
                 "KrelCom Layer III encoder, engine version %s (https://krelcom.invalid/)\n",
                 engine_version_text());
    std::fprintf(stream, "Psychoacoustic and noise-shaping model version %s\n",
                 model_version_text());
}

void print_configuration(const EncoderConfig* config) {
    const float khz = static_cast<float>(config->output_rate_hz) / 1000.0f;
    // rate_ratio is input rate over output rate, so the product gives back the input rate.
    const float input_khz = khz * config->rate_ratio;
    // 16-bit PCM rate over coded rate: 16 * 2 * 44.1 / 128 is about 11.0.
    const float compression = config->bitrate_kbps > 0
                                  ? 16.0f * static_cast<float>(config->coded_channels) * khz /
                                        static_cast<float>(config->bitrate_kbps)
                                  : 0.0f;
    print_version_banner(stderr);
    if (config->input_channels == 2 && config->coded_channels == 1) {
        std::fprintf(stderr,
                     "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");
    }
    if (config->rate_ratio != 1.0f) {
        std::fprintf(stderr, "Resampling:  input=%ikHz  output=%ikHz\n",
                     static_cast<int>(input_khz), static_cast<int>(khz));
    }
    // Filter edges are fractions of the Nyquist frequency, and khz * 500 is that frequency in Hz:
    // 22050 at 44.1 kHz.
    if (config->highpass_end > 0.0f) {
        std::fprintf(stderr,
                     "Using polyphase highpass filter, transition band: %.0f Hz -  %.0f Hz\n",
                     static_cast<double>(config->highpass_start * khz * 500.0f),
                     static_cast<double>(config->highpass_end * khz * 500.0f));
    }
    if (config->lowpass_start > 0.0f) {
        std::fprintf(stderr,
                     "Using polyphase lowpass filter,  transition band:  %.0f Hz - %.0f Hz\n",
                     static_cast<double>(config->lowpass_start * khz * 500.0f),
                     static_cast<double>(config->lowpass_end * khz * 500.0f));
    }
    const char* in = config->input_name ? config->input_name : "";
    const char* out = config->output_name ? config->output_name : "";
    // Keeps the index inside MODE_NAMES; a mode outside 0 to 3 prints as the first name.
    const int mode =
        config->channel_mode >= 0 && config->channel_mode <= 3 ? config->channel_mode : 0;
    if (config->analysis_mode) {
        std::fprintf(stderr, "Analyzing %s \n", in);
    } else {
        std::fprintf(stderr, "Encoding %s to %s\n", std::strcmp(in, "-") == 0 ? "stdin" : in,
                     std::strcmp(out, "-") == 0 ? "stdout" : out);
        if (config->vbr_enabled) {
            // version_id 1 prints as MPEG1 and 0 as MPEG2.
            std::fprintf(stderr, "Encoding as %.1fkHz VBR(q=%i) %s MPEG%i LayerIII  qval=%i\n",
                         static_cast<double>(khz), config->vbr_quality, MODE_NAMES[mode],
                         2 - config->version_id, config->quality_level);
        } else {
            std::fprintf(
                stderr, "Encoding as %.1f kHz %d kbps %s MPEG%i LayerIII (%4.1fx)  qval=%i\n",
                static_cast<double>(khz), config->bitrate_kbps, MODE_NAMES[mode],
                2 - config->version_id, static_cast<double>(compression), config->quality_level);
        }
    }
    std::fflush(stderr);
}

namespace {

// "major.minor" with two minor digits.
struct VersionText {
    char text[32];
    VersionText(int major, int minor) { std::snprintf(text, sizeof text, "%d.%02d", major, minor); }
};

}  // namespace

const char* engine_version_text() {
    static const VersionText version(ENGINE_MAJOR, ENGINE_MINOR);  // built once, then only read
    return version.text;
}

const char* model_version_text() {
    static const VersionText version(MODEL_MAJOR, MODEL_MINOR);
    return version.text;
}

void copy_engine_version(int /*ignored*/, char* destination) {
    // At most 20 characters; the terminator only when there is room for it.
    const char* text = engine_version_text();
    // For "3.70" n is 4 and five bytes are written; the destination never receives more than 20.
    const size_t n = strnlen(text, 20);
    std::memcpy(destination, text, n);
    if (n < 20) destination[n] = '\0';
}

// Scales quality 0 to 9 onto 0 to 100, truncating: 4 gives 44. Widening first keeps the product
// from overflowing int.
int vbr_frame_quality(const EncoderConfig* config) {
    // A client's vbr_quality is any int; the field keeps the low 32 bits.
    const int64_t quality = static_cast<int64_t>(config->vbr_quality) * 100 / 9;
    return static_cast<int>(static_cast<uint32_t>(quality));
}

}  // namespace krel
