// The byte lock's table of streams: each stream's name (its line in
// stream_hashes.txt), setup, signal and length. Shared by every build that
// must give these bytes: the engine and the object here, KrelCom.dll under
// Wine (tests/windows), and the checks of the streams the DLL wrote.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/encode.h"

namespace krel::test {

// The recorded hashes, name to SHA-256 (hex), of the file at path
// (tests/e2e/stream_hashes.txt: "name hash" lines, # comments).
inline std::map<std::string, std::string> recorded_hashes(const std::string& path) {
    std::map<std::string, std::string> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string name, hash;
        if (line.empty() || line[0] == '#' || !(s >> name >> hash)) continue;
        table[name] = hash;
    }
    return table;
}

struct HashCase {
    const char* name;
    EncodeSetup setup;
    const char* signal;
    double seconds;
};

inline EncodeSetup cbr(int rate, int kbps, int mode = 1, int quality = 5) {
    return setup_at(rate, rate, kbps, mode, quality);
}
inline EncodeSetup vbr(int rate, int q, int min = 0, int max = 0) {
    return with_vbr(cbr(rate, 0), q, min, max);
}
inline EncodeSetup mono(EncodeSetup s) {
    s.channel_mode = 3;
    return with_mono_input(s);
}
inline EncodeSetup from(int input_rate, EncodeSetup s) {
    s.input_rate = input_rate;
    return s;
}

inline const HashCase kCases[] = {
    // MPEG-1 rates, CBR low / default / high, every quality asked for.
    {"m1_44100_joint_128_q5_music", cbr(44100, 128), "music", 3},
    {"m1_44100_joint_32_q5_music", cbr(44100, 32), "music", 3},
    {"m1_44100_stereo_320_q5_music", cbr(44100, 320, 0), "music", 3},
    {"m1_44100_joint_128_q1_attacks", cbr(44100, 128, 1, 1), "attacks", 3},
    {"m1_44100_joint_128_q2_tones", cbr(44100, 128, 1, 2), "tones", 3},
    {"m1_44100_joint_128_q9_music", cbr(44100, 128, 1, 9), "music", 3},
    {"m1_48000_joint_192_q2_music", cbr(48000, 192, 1, 2), "music", 3},
    {"m1_48000_dual_256_q5_uncorrelated", cbr(48000, 256, 2), "uncorrelated", 2},
    {"m1_32000_mono_64_q9_music", mono(cbr(32000, 64, 3, 9)), "music", 3},
    {"m1_32000_joint_96_q1_identical", cbr(32000, 96, 1, 1), "identical", 2},
    // MPEG-2 rates.
    {"m2_22050_joint_64_q5_music", cbr(22050, 64), "music", 3},
    {"m2_16000_joint_8_q5_music", cbr(16000, 8), "music", 3},
    {"m2_24000_stereo_160_q2_music", cbr(24000, 160, 0, 2), "music", 3},
    {"m2_22050_mono_32_q9_attacks", mono(cbr(22050, 32, 3, 9)), "attacks", 3},
    {"m2_16000_joint_48_q1_tones", cbr(16000, 48, 1, 1), "tones", 2},
    // VBR qualities 0, 4, 9, with and without bounds.
    {"vbr_44100_q0_music", vbr(44100, 0), "music", 3},
    {"vbr_44100_q4_music", vbr(44100, 4), "music", 3},
    {"vbr_44100_q9_music", vbr(44100, 9), "music", 3},
    {"vbr_44100_q4_96_192_attacks", vbr(44100, 4, 96, 192), "attacks", 3},
    {"vbr_48000_q0_64_256_music", vbr(48000, 0, 64, 256), "music", 3},
    {"vbr_32000_q9_80_0_tones", vbr(32000, 9, 80, 0), "tones", 2},
    {"vbr_22050_q4_music", vbr(22050, 4), "music", 3},
    {"vbr_16000_q9_16_64_music", vbr(16000, 9, 16, 64), "music", 3},
    {"vbr_24000_q0_attacks", vbr(24000, 0), "attacks", 3},
    {"vbr_44100_q4_no_info_frame_music", without_info_frame(vbr(44100, 4)), "music", 2},
    {"vbr_22050_mono_q4_music", mono(vbr(22050, 4)), "music", 2},
    // CRC protection.
    {"crc_44100_joint_128_q5_music", with_crc(cbr(44100, 128)), "music", 2},
    {"crc_24000_vbr_q4_music", with_crc(vbr(24000, 4)), "music", 2},
    // Resampled input, down and up, across versions.
    {"resample_44100_to_32000_96_music", from(44100, cbr(32000, 96)), "music", 3},
    {"resample_22050_to_44100_128_music", from(22050, cbr(44100, 128)), "music", 3},
    {"resample_48000_to_16000_32_music", from(48000, cbr(16000, 32)), "music", 3},
    {"resample_32000_to_24000_vbr_q4_music", from(32000, vbr(24000, 4)), "music", 2},
    // Filters with and without transition bands.
    {"filters_44100_128_lp12000_hp120_music", with_filters(cbr(44100, 128), 12000, 1500, 120, 60),
     "music", 2},
    {"filters_22050_64_lp6000_sharp_music", with_filters(cbr(22050, 64), 6000, -1, 0, -1), "music",
     2},
};

}  // namespace krel::test
