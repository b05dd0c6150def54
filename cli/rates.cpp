/*
 * Checks output rates and bitrates against the possible values and words the usage errors.
 * check_stream_rates first lets the engine resolve the configuration with standard error muted,
 * and looks for a bitrate to blame only when the engine reports an illegal value. bitrate_possible
 * and bitrates_text read the same table entries, so the values a message offers are the ones the
 * check accepts.
 */
#include "cli/rates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/options.h"
#include "cli/progress.h"
#include "engine/resolve.h"
#include "engine/frame_tables.h"

namespace krel::cli {

namespace {

constexpr int OUTPUT_RATES[] = {16000, 22050, 24000, 32000, 44100, 48000};

// The engine's resolution without its messages: the command line says what
// is wrong in its own words.
krel::ResolveResult resolve_quietly(const krel::EncoderConfig* client,
                                    krel::EncoderConfig* resolved) {
    // Flushed on both sides of the call: here so that earlier text still reaches the real stream,
    // and afterwards so that the engine's buffered text goes to /dev/null and does not appear once
    // the descriptor is restored.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If either descriptor could not be had, the engine still runs, only with its messages
    // visible.
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    const krel::ResolveResult result = krel::resolve_configuration(client, resolved);
    std::fflush(stderr);
    if (saved >= 0 && null >= 0) dup2(saved, STDERR_FILENO);
    if (null >= 0) close(null);
    if (saved >= 0) close(saved);
    return result;
}

}  // namespace

bool output_rate_possible(int hz) {
    for (int rate : OUTPUT_RATES)
        if (rate == hz) return true;
    return false;
}

// Written out by hand: a change to OUTPUT_RATES needs the same change here.
std::string output_rates_text() { return "16000, 22050, 24000, 32000, 44100 or 48000 Hz"; }

bool bitrate_possible(int kbps, int version) {
    for (int v = 0; v < 2; ++v) {
        if (version >= 0 && v != version) continue;
        // In an MPEG audio header index 0 means free format and 15 is forbidden, so only 1 to 14
        // name a bitrate.
        for (int i = 1; i < 15; ++i)
            if (krel::BITRATE_TABLE[v][i] == kbps) return true;
    }
    return false;
}

std::string bitrates_text(int version) {
    if (version < 0) {
        // The two inner calls pass 1 and 0, so the recursion ends after one level.
        return bitrates_text(1) + " at 32, 44.1 and 48 kHz output; " + bitrates_text(0) +
               " at 16, 22.05 and 24 kHz";
    }
    std::string text;
    for (int i = 1; i < 15; ++i) {
        text += std::to_string(krel::BITRATE_TABLE[version][i]);
        text += i == 13 ? " or " : i == 14 ? " kbit/s" : ", ";
    }
    return text;
}

int check_stream_rates(const krel::EncoderConfig* client, const std::string& name) {
    krel::EncoderConfig resolved{};
    if (resolve_quietly(client, &resolved) != krel::ResolveResult::illegal_value) return 0;
    // Read although the engine refused the configuration, so this relies on resolve_configuration
    // filling in version, output rate and bitrates before it reports an illegal value.
    const int version = resolved.version_id;
    const struct {
        const char* option;
        int kbps;
        bool used;
    } bitrates[] = {{"--bitrate", resolved.bitrate_kbps, true},
                    {"--vbr-max", resolved.vbr_max_kbps, resolved.vbr_enabled != 0},
                    {"--vbr-min", resolved.vbr_min_kbps, resolved.vbr_enabled != 0}};
    for (const auto& b : bitrates) {
        // A bitrate of 0 is passed over, and the VBR limits count only when VBR is on.
        if (!b.used || b.kbps == 0 || bitrate_possible(b.kbps, version)) continue;
        std::fprintf(stderr, "%s: %s: %s %d kbit/s cannot be used at the %s output: use %s\n",
                     PROGRAM, name.c_str(), b.option, b.kbps,
                     khz_text(resolved.output_rate_hz).c_str(), bitrates_text(version).c_str());
        return EXIT_USAGE;
    }
    // Reached only when each limit is possible by itself, such as a minimum of 192 with a maximum
    // of 128. A maximum of 0 is not compared.
    if (resolved.vbr_enabled && resolved.vbr_min_kbps > resolved.vbr_max_kbps &&
        resolved.vbr_max_kbps != 0) {
        std::fprintf(stderr, "%s: --vbr-min %d kbit/s is above --vbr-max %d kbit/s\n", PROGRAM,
                     resolved.vbr_min_kbps, resolved.vbr_max_kbps);
        return EXIT_USAGE;
    }
    return 0;  // another refusal: the engine names it
}

}  // namespace krel::cli
