// The input readers' fuzz entries in the normal suite: valid WAV, AIFF and
// FLAC files made here, cut and mutated by a seeded generator, go through the
// same code as under libFuzzer, so that the sanitizer build exercises them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/audioio/fuzz/input_fuzz_entries.h"
#include "tests/support/audio_files.h"

namespace krel::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;
using Entry = std::string (*)(const uint8_t*, size_t);

// One to four random changes: flipped bits, edge values, a cut, random runs,
// a duplicated or a removed piece.
Bytes mutate(Bytes b, std::mt19937* rng) {
    const int changes = 1 + static_cast<int>((*rng)() % 4);
    for (int c = 0; c < changes; ++c) {
        const size_t n = b.size();
        if (n < 2) break;
        const size_t at = 1 + (*rng)() % (n - 1);  // byte 0 picks the variant
        switch ((*rng)() % 6) {
            case 0:
                b[at] ^= static_cast<uint8_t>(1u << ((*rng)() % 8));
                break;
            case 1:
                b[at] =
                    static_cast<uint8_t>(std::vector<int>{0, 0xFF, 0x7F, 0x80, 1}[(*rng)() % 5]);
                break;
            case 2:
                b.resize(at);
                break;
            case 3:
                for (size_t i = at; i < at + 4 && i < n; ++i) b[i] = static_cast<uint8_t>((*rng)());
                break;
            case 4: {
                const size_t len = (*rng)() % std::min<size_t>(n - at, 32);
                b.insert(b.begin() + static_cast<ptrdiff_t>(at),
                         b.begin() + static_cast<ptrdiff_t>(at),
                         b.begin() + static_cast<ptrdiff_t>(at + len));
                break;
            }
            default: {
                const size_t len = (*rng)() % std::min<size_t>(n - at, 16);
                b.erase(b.begin() + static_cast<ptrdiff_t>(at),
                        b.begin() + static_cast<ptrdiff_t>(at + len));
                break;
            }
        }
    }
    return b;
}

// A seed: the variant byte, then the file after the head the entry supplies.
Bytes seed_of(const std::string& file, size_t head, uint8_t variant) {
    Bytes b(1 + file.size() - head);
    b[0] = variant;
    std::copy(file.begin() + static_cast<ptrdiff_t>(head), file.end(), b.begin() + 1);
    return b;
}

void replay(Entry entry, const std::vector<Bytes>& seeds, uint32_t seed, int count) {
    std::mt19937 rng(seed);
    for (const Bytes& s : seeds) {
        ASSERT_EQ(entry(s.data(), s.size()), "");
        for (size_t cut = 1; cut < s.size() && cut < 120; cut += 3) {
            ASSERT_EQ(entry(s.data(), cut), "") << "cut at " << cut;
        }
    }
    for (int i = 0; i < count; ++i) {
        Bytes input = mutate(seeds[rng() % seeds.size()], &rng);
        if (!input.empty()) input[0] = static_cast<uint8_t>(rng());
        ASSERT_EQ(entry(input.data(), input.size()), "") << "seed " << seed << " input " << i;
    }
}

krel::test::Samples tiny(int bits, bool is_float, int channels) {
    krel::test::Pcm p = krel::test::make_pcm(channels, 8000, 0.01);
    return krel::test::widen(p, bits, is_float);
}

TEST(InputFuzzReplay, WavFrontEnd) {
    krel::test::WavLayout ext;
    ext.extensible = ext.odd_chunk = true;
    krel::test::WavLayout unsized;
    unsized.data_size = 0;
    std::vector<Bytes> seeds;
    for (uint8_t v : {0, 1, 2, 3}) {
        seeds.push_back(seed_of(krel::test::make_wav(tiny(16, false, 2)), 12, v));
        seeds.push_back(seed_of(krel::test::make_wav(tiny(24, false, 1), ext), 12, v));
        seeds.push_back(seed_of(krel::test::make_wav(tiny(64, true, 2)), 12, v));
        seeds.push_back(seed_of(krel::test::make_wav(tiny(8, false, 1), unsized), 12, v));
        // A header stating 1 Hz.
        krel::test::Pcm slow = krel::test::make_pcm(1, 8000, 0.01);
        slow.rate = 1;
        seeds.push_back(seed_of(krel::test::make_wav(slow), 12, v));
    }
    replay(wav_entry, seeds, 5821, 3000);
}

TEST(InputFuzzReplay, AiffFrontEnd) {
    krel::test::AiffLayout first, sowt, fl32;
    first.sound_first = true;
    sowt.compression = "sowt";
    fl32.compression = "fl32";
    std::vector<Bytes> seeds;
    for (uint8_t v : {0, 1, 2, 3}) {
        seeds.push_back(seed_of(krel::test::make_aiff(tiny(16, false, 2)), 12, v));
        seeds.push_back(seed_of(krel::test::make_aiff(tiny(24, false, 1), first), 12, v));
        seeds.push_back(seed_of(krel::test::make_aiff(tiny(16, false, 2), sowt), 12, v | 4));
        seeds.push_back(seed_of(krel::test::make_aiff(tiny(32, true, 1), fl32), 12, v | 4));
        // COMM stating 0 frames over a full SSND chunk; compressions of NULs
        // and of a byte above 0x7F.
        std::string zero = krel::test::make_aiff(tiny(16, false, 2));
        zero.replace(22, 4, std::string(4, '\0'));
        seeds.push_back(seed_of(zero, 12, v));
        for (const std::string& c : {std::string(4, '\0'), std::string("ab\xE5\x1B")}) {
            krel::test::AiffLayout odd;
            odd.compression = c;
            seeds.push_back(seed_of(krel::test::make_aiff(tiny(16, false, 1), odd), 12, v | 4));
        }
    }
    replay(aiff_entry, seeds, 7703, 3000);
}

TEST(InputFuzzReplay, FlacFrontEnd) {
    std::vector<Bytes> seeds;
    // Comments of bad UTF-8 (put in after libFLAC wrote them) and with a NUL.
    std::string odd_text = krel::test::make_flac(
        tiny(16, false, 2), {"TITLE=cafX", std::string("ARTIST=a\0b", 10), "ALBUM=aXYb"});
    odd_text.replace(odd_text.find("cafX"), 4, "caf\xE9");
    odd_text.replace(odd_text.find("aXYb"), 4,
                     "a\xC0\xAF"
                     "b");
    // Several frames, then cut in one, and damaged in the middle.
    const std::string longer =
        krel::test::make_flac(krel::test::widen(krel::test::make_pcm(2, 8000, 1.5), 16));
    std::string damaged = longer;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    for (uint8_t v : {0, 1, 8, 9}) {
        seeds.push_back(
            seed_of(krel::test::make_flac(tiny(16, false, 2), {"TITLE=x", "ARTIST=y"}), 4, v));
        seeds.push_back(seed_of(krel::test::make_flac(tiny(24, false, 1)), 4, v));
        seeds.push_back(seed_of(odd_text, 4, v));
        seeds.push_back(seed_of(longer.substr(0, longer.size() * 2 / 3), 4, v));
        seeds.push_back(seed_of(damaged, 4, v));
    }
    replay(flac_entry, seeds, 3319, 1500);
}

}  // namespace
}  // namespace krel::fuzz
