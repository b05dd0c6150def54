/*
 * Answers which output rates and bitrates are possible and words the errors for those that are
 * not. bitrate_possible and bitrates_text read the same table, so the check and the list shown to
 * the user agree. check_stream_rates uses both on the description of a refused stream and prints
 * at most one message.
 */
#include "cli/rates.h"

#include <cstdio>

#include "cli/options.h"
#include "cli/progress.h"

namespace krel::cli {

namespace {

// output_rates_text spells these values out as a literal, so a change here needs the same change
// there.
constexpr int OUTPUT_RATES[] = {16000, 22050, 24000, 32000, 44100, 48000};

}  // namespace

const int32_t BITRATES_KBPS[2][15] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

bool output_rate_possible(int hz) {
    for (int rate : OUTPUT_RATES)
        if (rate == hz) return true;
    return false;
}

std::string output_rates_text() { return "16000, 22050, 24000, 32000, 44100 or 48000 Hz"; }

bool bitrate_possible(int kbps, int version) {
    for (int v = 0; v < 2; ++v) {
        // A negative version skips neither row: with -1 both 144 (row 0 only) and 320 (row 1 only)
        // pass.
        if (version >= 0 && v != version) continue;
        for (int i = 1; i < 15; ++i)
            if (BITRATES_KBPS[v][i] == kbps) return true;
    }
    return false;
}

std::string bitrates_text(int version) {
    if (version < 0) {
        return bitrates_text(1) + " at 32, 44.1 and 48 kHz output; " + bitrates_text(0) +
               " at 16, 22.05 and 24 kHz";
    }
    std::string text;
    for (int i = 1; i < 15; ++i) {
        text += std::to_string(BITRATES_KBPS[version][i]);
        // The separator depends on the position, so row 1 ends "224, 256 or 320 kbit/s".
        text += i == 13 ? " or " : i == 14 ? " kbit/s" : ", ";
    }
    return text;
}

int check_stream_rates(const KrelStreamDescription& d, int vbr_min_kbps, int vbr_max_kbps,
                       const std::string& name) {
    if (d.refused != 1) return 0;
    const int version = d.mpeg_version == 1 ? 1 : 0;
    const struct {
        const char* option;
        int kbps;
        bool used;
    } bitrates[] = {{"--bitrate", d.bitrate_kbps, true},
                    {"--vbr-max", vbr_max_kbps, d.vbr != 0},
                    {"--vbr-min", vbr_min_kbps, d.vbr != 0}};
    for (const auto& b : bitrates) {
        // Zero has to be skipped here, because bitrate_possible starts at index 1 and would reject
        // it.
        if (!b.used || b.kbps == 0 || bitrate_possible(b.kbps, version)) continue;
        std::fprintf(stderr, "%s: %s: %s %d kbit/s cannot be used at the %s output: use %s\n",
                     PROGRAM, name.c_str(), b.option, b.kbps, khz_text(d.output_rate_hz).c_str(),
                     bitrates_text(version).c_str());
        return EXIT_USAGE;
    }
    // An automatic maximum (0) sets no bound, so a minimum of 128 with a maximum of 0 passes.
    if (d.vbr && vbr_min_kbps > vbr_max_kbps && vbr_max_kbps != 0) {
        std::fprintf(stderr, "%s: --vbr-min %d kbit/s is above --vbr-max %d kbit/s\n", PROGRAM,
                     vbr_min_kbps, vbr_max_kbps);
        return EXIT_USAGE;
    }
    return 0;  // another refusal: the engine names it
}

}  // namespace krel::cli
