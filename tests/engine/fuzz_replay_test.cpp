// The fuzz targets' entry functions in the normal suite: seeded random and
// mutated inputs, built here from valid examples, go through the same code
// as under libFuzzer, so that the sanitizer build exercises them too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_entries.h"

namespace krel::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// A complete information frame: MPEG-1 (or MPEG-2) stereo or mono header,
// silent side information, the tag with every field, then zeros up to 417.
Bytes valid_vbr_frame(bool mpeg1, bool mono, int flags) {
    Bytes f(417, 0);
    f[0] = 0xFF;
    // The two values differ in the version bit alone; both mean Layer III without a CRC.
    f[1] = mpeg1 ? 0xFB : 0xF3;
    f[2] = 0x90;
    // The top two bits hold the channel mode: 11 in 0xC4 is mono, 01 in 0x44 is joint stereo.
    f[3] = mono ? 0xC4 : 0x44;
    // The tag sits right after the 4 header bytes and the side information, whose size depends on
    // version and channel count. MPEG-1 stereo has 32 such bytes, so its tag starts at 36.
    size_t t = 4 + static_cast<size_t>(VBR_SIDE_INFO_BYTES[mpeg1 ? 0 : 1][mono ? 1 : 0]);
    const char tag[] = "Xing";
    // Copies four characters and leaves out the terminating zero.
    std::memcpy(&f[t], tag, 4);
    // The flags are stored unmasked, so -1 or 0x7FFFFFFF reach the reader with undefined bits set.
    // Below, only the four known bits add fields.
    put_be32(&f[t + 4], static_cast<uint32_t>(flags));
    t += 8;
    // Absent fields take no space: each present one moves t on, and with flags 8 the quality
    // directly follows the flags word.
    if (flags & VBR_HAS_FRAMES) put_be32(&f[t], 1234), t += 4;
    if (flags & VBR_HAS_BYTES) put_be32(&f[t], 567890), t += 4;
    if (flags & VBR_HAS_TOC) {
        // A rising table from 0 at entry 0 to 255 at entry 99; entry 50 gives 12750 / 99 = 128.
        for (int i = 0; i < VBR_TOC_ENTRIES; ++i)
            f[t + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 255 / 99);
        t += VBR_TOC_ENTRIES;
    }
    if (flags & VBR_HAS_QUALITY) put_be32(&f[t], 78);
    return f;
}

// One random change: flipped bits, a byte set to an edge value, a cut, a
// run of random bytes, a duplicated piece, or a removed one.
Bytes mutate(Bytes b, std::mt19937* rng, const std::vector<std::string>& tokens = {}) {
    // One to four changes are applied in turn, each to the result of the one before.
    const int changes = 1 + static_cast<int>((*rng)() % 4);
    for (int c = 0; c < changes; ++c) {
        // Size and position are taken afresh each round because an earlier change may have resized
        // the data. Unless the data is empty, at is below n; the cases below rely on that.
        const size_t n = b.size();
        const size_t at = n ? (*rng)() % n : 0;
        switch ((*rng)() % 7) {
            case 0:
                if (n) b[at] ^= static_cast<uint8_t>(1u << ((*rng)() % 8));
                break;
            case 1:
                // Byte extremes and sign boundaries, then characters that have meaning in registry
                // text.
                if (n)
                    b[at] = static_cast<uint8_t>(
                        std::vector<int>{0, 0xFF, 0x7F, 0x80, '\\', '"', '\n', '['}[(*rng)() % 8]);
                break;
            case 2:
                // The new length is below n, so data that is not empty always loses at least one
                // byte.
                b.resize(n ? (*rng)() % n : 0);
                break;
            case 3:
                for (int i = 0; i < 8 && at + static_cast<size_t>(i) < n; ++i)
                    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>((*rng)());
                break;
            case 4: {
                const size_t len = n ? (*rng)() % std::min<size_t>(n - at, 64) : 0;
                b.insert(b.begin() + static_cast<ptrdiff_t>(at),
                         b.begin() + static_cast<ptrdiff_t>(at),
                         b.begin() + static_cast<ptrdiff_t>(at + len));
                break;
            }
            case 5: {
                // Since at is below n, the divisor is at least 1. The length is at most 15 and
                // never runs past the end; 0 removes nothing.
                const size_t len = n ? (*rng)() % std::min<size_t>(n - at, 16) : 0;
                b.erase(b.begin() + static_cast<ptrdiff_t>(at),
                        b.begin() + static_cast<ptrdiff_t>(at + len));
                break;
            }
            default:
                // Without tokens, as for the binary frames, this round changes nothing.
                if (!tokens.empty()) {
                    const std::string& t = tokens[(*rng)() % tokens.size()];
                    b.insert(b.begin() + static_cast<ptrdiff_t>(at), t.begin(), t.end());
                }
                break;
        }
    }
    return b;
}

Bytes random_bytes(std::mt19937* rng, size_t max) {
    // The modulus max + 1 makes both an empty input and one of exactly max bytes possible.
    Bytes b((*rng)() % (max + 1));
    for (uint8_t& x : b) x = static_cast<uint8_t>((*rng)());
    return b;
}

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // At most 600 bytes are shown, so the dump of a longer input is cut short.
    for (size_t i = 0; i < b.size() && i < 600; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

TEST(FuzzReplay, VbrFrameReader) {
    // A fixed seed gives the same inputs on each run, so the seed and input number in a failure
    // message are enough to find the case again.
    const uint32_t seed = 4417;
    std::mt19937 rng(seed);
    std::vector<Bytes> valid;
    // Bit 0 of v picks the version and bit 1 mono, so the eight values cover each of the four
    // combinations twice, giving 64 frames with the eight flag words.
    for (int v = 0; v < 8; ++v)
        for (int flags : {0, 1, 3, 7, 15, 8, 0x7FFFFFFF, -1})
            valid.push_back(valid_vbr_frame(v & 1, v & 2, flags));
    // The valid frames parse, at their full length and at every cut.
    const Bytes full = valid_vbr_frame(true, false, 15);
    VbrFrameInfo info;
    ASSERT_EQ(vbr_frame_parse(&info, full.data(), full.size()), 1);
    EXPECT_EQ(info.byte_count, 567890);
    EXPECT_EQ(info.quality, 78);
    // With all fields the tag runs from byte 36 to 156, so cuts up to 200 split every field and
    // also reach into the zeros behind it.
    for (size_t cut = 0; cut <= 200; ++cut) {
        const std::string failure = vbr_frame_entry(full.data(), cut);
        ASSERT_EQ(failure, "") << "cut at " << cut;
    }
    for (int i = 0; i < 3000; ++i) {
        // Every tenth input is purely random; the others are altered copies, so the valid frames
        // stay intact for later rounds.
        const Bytes input =
            i % 10 == 9 ? random_bytes(&rng, 300) : mutate(valid[rng() % valid.size()], &rng);
        const std::string failure = vbr_frame_entry(input.data(), input.size());
        ASSERT_EQ(failure, "") << "seed " << seed << " input " << i << ": " << hex(input);
    }
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(FuzzReplay, RegistryFile) {
    const uint32_t seed = 9127;
    std::mt19937 rng(seed);
    const char* saved = std::getenv("KRELCOM_REGISTRY");
    // The value is copied because changing the environment may invalidate the pointer from getenv.
    // Afterwards saved serves only to tell whether the variable was set.
    const std::string previous = saved != nullptr ? saved : "";
    // Between them the samples use both line endings, escaped quotes and backslashes, dword and
    // hex values, a continued line and a comment, so mutations start from each of these forms.
    const std::vector<Bytes> valid = {
        text_bytes(""),
        text_bytes("REGEDIT4\n"),
        text_bytes(
            "REGEDIT4\r\n\r\n[HKEY_CLASSES_ROOT\\CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}]\r\n"
            "@=\"Krel COM Server\"\r\n\r\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}\\InprocServer32]\r\n"
            "@=\"/usr/lib/KrelCom.so\"\r\n\"ThreadingModel\"=\"Apartment\"\r\n"),
        text_bytes("REGEDIT4\n\n[HKEY_CLASSES_ROOT]\n@=\"root \\\"quoted\\\" \\\\ value\"\n\n"
                   "[HKEY_CLASSES_ROOT\\A]\n\"n\"=dword:0000002a\n\"b\"=hex:01,02,ff\n"
                   "\"m\"=hex(7):61,00,\\\n  62,00,00\n; comment\n[HKEY_CLASSES_ROOT\\A\\B]\n"
                   "\"ThreadingModel\"=\"Both\"\n"),
    };
    // Whole pieces of syntax, which random bytes would rarely form. The last is a single zero
    // byte, built by count because a plain literal would end at it and give an empty string.
    const std::vector<std::string> tokens = {"[HKEY_CLASSES_ROOT\\",
                                             "]",
                                             "\n",
                                             "\r\n",
                                             "@=",
                                             "\"",
                                             "\\",
                                             "=dword:",
                                             "=hex:",
                                             "=hex(2):",
                                             ",",
                                             "\\\n",
                                             "REGEDIT4\n",
                                             std::string(1, '\0')};
    // The valid files read as they are.
    for (const Bytes& v : valid) {
        const std::string failure = registry_entry(v.data(), v.size());
        ASSERT_EQ(failure, "") << std::string(v.begin(), v.end());
    }
    for (int i = 0; i < 1500; ++i) {
        const Bytes input = i % 10 == 9 ? random_bytes(&rng, 200)
                                        : mutate(valid[rng() % valid.size()], &rng, tokens);
        const std::string failure = registry_entry(input.data(), input.size());
        ASSERT_EQ(failure, "") << "seed " << seed << " input " << i << ":\n"
                               << std::string(input.begin(), input.end());
    }
    remove_fuzz_registry();
    // A variable that was set but empty is put back as empty, while one that was not set is
    // removed again.
    if (saved != nullptr)
        setenv("KRELCOM_REGISTRY", previous.c_str(), 1);
    else
        unsetenv("KRELCOM_REGISTRY");
}

}  // namespace
}  // namespace krel::fuzz
