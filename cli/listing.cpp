/*
 * Turns a resolved stream description and the packed version numbers into text. The settings line
 * is returned as a string for the caller to show, while the verbose listing goes straight to
 * standard error, opened by the version banner. Both read the same description and change nothing
 * in it, so they can be called in either order once the encoder has filled it. The version text
 * also serves the banner, which takes the stream to print on as an argument.
 */
#include "cli/listing.h"

#include "cli/progress.h"

namespace krel::cli {

// Packed as high part times 256 plus low byte: 838 is 0x346, so 838 >> 8 gives 3, 838 & 0xFF gives
// 70 and the text is "3.70". The %02d keeps a low byte of 5 as "05".
std::string version_text(int32_t version) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%02d", static_cast<int>(version >> 8),
                  static_cast<int>(version & 0xFF));
    return text;
}

void print_version_banner(FILE* stream) {
    std::fprintf(stream,
                 "KrelCom Layer III encoder, engine version %s (https://krelcom.invalid/)\n",
                 version_text(KREL_ENCODER_VERSION).c_str());
    std::fprintf(stream, "Psychoacoustic and noise-shaping model version %s\n",
                 version_text(KREL_MODEL_VERSION).c_str());
}

std::string settings_line(const KrelStreamDescription& d) {
    static const char* const MODES[4] = {"stereo", "joint stereo", "dual channel", "mono"};
    // The mask keeps the index inside the four names whatever the field holds.
    std::string line = khz_text(d.output_rate_hz) + " " + MODES[d.channel_mode & 3] + ", ";
    if (d.vbr) {
        line += "VBR quality " + std::to_string(d.vbr_quality) + " (" +
                std::to_string(d.vbr_min_kbps) + " to " + std::to_string(d.vbr_max_kbps) +
                " kbit/s)";
    } else {
        line += std::to_string(d.bitrate_kbps) + " kbit/s";
    }
    line += ", quality " + std::to_string(d.quality);
    if (d.rate_ratio != 1.0f) {
        // The input's own rate: the output rate times the ratio overflows an int
        // for the largest rates a header can state.
        line += ", resampled from " + khz_text(d.input_rate_hz);
    }
    // The filters' band edges are fractions of the half rate.
    const float half_rate_hz = static_cast<float>(d.output_rate_hz) / 2.0f;
    // A start of 0 means no filter to report. Adding 0.5 before the cast rounds to the nearest Hz:
    // 0.75 of 22050 is 16537.5 and prints as 16538.
    if (d.lowpass_start > 0.0f) {
        line += ", lowpass " +
                std::to_string(static_cast<int>(d.lowpass_start * half_rate_hz + 0.5f)) + " Hz";
    }
    // Shows the end of the highpass band, as the lowpass shows its start: the two edges that face
    // the audio left between them.
    if (d.highpass_end > 0.0f) {
        line += ", highpass " +
                std::to_string(static_cast<int>(d.highpass_end * half_rate_hz + 0.5f)) + " Hz";
    }
    return line;
}

void print_configuration(const KrelStreamDescription& d, const std::string& in,
                         const std::string& out) {
    static const char* const MODE_NAMES[4] = {"stereo", "j-stereo", "dual-ch", "single-ch"};
    const float khz = static_cast<float>(d.output_rate_hz) / 1000.0f;
    const float input_khz = khz * d.rate_ratio;
    // Compression compares 16-bit PCM of the coded channels with the bitrate: 16 * 2 * 44.1 / 128
    // is about 11.0. A bitrate of 0 yields 0 instead of a division by zero.
    const float compression = d.bitrate_kbps > 0 ? 16.0f * static_cast<float>(d.coded_channels) *
                                                       khz / static_cast<float>(d.bitrate_kbps)
                                                 : 0.0f;
    print_version_banner(stderr);
    if (d.input_channels == 2 && d.coded_channels == 1) {
        std::fprintf(stderr,
                     "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");
    }
    if (d.rate_ratio != 1.0f) {
        // The casts cut the fraction off, so 44.1 kHz is listed as 44kHz here.
        std::fprintf(stderr, "Resampling:  input=%ikHz  output=%ikHz\n",
                     static_cast<int>(input_khz), static_cast<int>(khz));
    }
    // The band edges are fractions of the half rate, and kHz times 500 is that half rate in Hz:
    // 44.1 * 500 = 22050.
    if (d.highpass_end > 0.0f) {
        std::fprintf(stderr,
                     "Using polyphase highpass filter, transition band: %.0f Hz -  %.0f Hz\n",
                     static_cast<double>(d.highpass_start * khz * 500.0f),
                     static_cast<double>(d.highpass_end * khz * 500.0f));
    }
    if (d.lowpass_start > 0.0f) {
        std::fprintf(stderr,
                     "Using polyphase lowpass filter,  transition band:  %.0f Hz - %.0f Hz\n",
                     static_cast<double>(d.lowpass_start * khz * 500.0f),
                     static_cast<double>(d.lowpass_end * khz * 500.0f));
    }
    // A mode outside the table is listed as stereo, so MODE_NAMES is not read past its ends.
    const int mode = d.channel_mode >= 0 && d.channel_mode <= 3 ? d.channel_mode : 0;
    std::fprintf(stderr, "Encoding %s to %s\n", in == "-" ? "stdin" : in.c_str(),
                 out == "-" ? "stdout" : out.c_str());
    if (d.vbr) {
        std::fprintf(stderr, "Encoding as %.1fkHz VBR(q=%i) %s MPEG%i LayerIII  qval=%i\n",
                     static_cast<double>(khz), d.vbr_quality, MODE_NAMES[mode], d.mpeg_version,
                     d.quality);
    } else {
        std::fprintf(stderr, "Encoding as %.1f kHz %d kbps %s MPEG%i LayerIII (%4.1fx)  qval=%i\n",
                     static_cast<double>(khz), d.bitrate_kbps, MODE_NAMES[mode], d.mpeg_version,
                     static_cast<double>(compression), d.quality);
    }
    std::fflush(stderr);
}

}  // namespace krel::cli
