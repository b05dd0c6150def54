// The object-call fuzz target's entry function in the normal suite, over
// seeded random inputs and over sequences built to reach the long paths
// (a whole stream, several objects, small output rooms), so that the
// sanitizer builds run it too. KREL_OBJECT_FUZZ_SEED and
// KREL_OBJECT_FUZZ_COUNT replay or widen the search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/object_entry.h"
#include "tests/support/reference.h"

namespace krel::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0))
                                        : fallback;
}

// Op codes of object_call (byte after the object's index).
enum : uint8_t { SET = 0, GET = 2, INIT = 3, ENCODE = 4, FINISH = 7, INFO = 9, QI = 10, FREE = 11 };

// A sequence that configures object 0, encodes a few blocks with the given
// room and finishes it: the long path that random bytes rarely take.
Bytes whole_stream(uint8_t rate_pick, uint8_t vbr, uint8_t room_pick, uint8_t objects) {
    Bytes b = {static_cast<uint8_t>(objects - 1)};
    for (uint8_t i = 0; i < objects; ++i) b.push_back(i);  // noise seeds
    auto set = [&](uint8_t id, uint8_t pick) {
        b.insert(b.end(), {0, SET, id, 1, pick});  // byte%8 != 0: a value from the list
    };
    set(PARAM_INPUT_RATE, rate_pick);
    set(PARAM_VBR, vbr);
    b.insert(b.end(), {0, INIT});
    if (objects > 1) b.insert(b.end(), {1, INIT});  // a second stream open at once
    for (int k = 0; k < 6; ++k)
        b.insert(b.end(), {0, ENCODE, 8, static_cast<uint8_t>(k), room_pick, 5});
    b.insert(b.end(), {0, FINISH, room_pick, 1, 0, FINISH, 0, 1, 0, INFO, 255});
    if (objects > 1) b.insert(b.end(), {1, INIT, 1, ENCODE, 6, 1, 0, 5, 1, FINISH, 0, 1});
    return b;
}

TEST(ObjectFuzzReplay, BuiltSequencesAnswerAsDocumented) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    int checked = 0;
    for (uint8_t rate = 0; rate < 10; ++rate)
        for (uint8_t vbr : {0, 3})
            for (uint8_t room : {0, 2, 5})
                for (uint8_t objects : {1, 2}) {
                    const Bytes b = whole_stream(rate, vbr, room, objects);
                    const std::string failure = object_calls_entry(b.data(), b.size());
                    EXPECT_EQ(failure, "")
                        << "rate pick " << int(rate) << ", vbr " << int(vbr) << ", room pick "
                        << int(room) << ", objects " << int(objects);
                    ++checked;
                }
    EXPECT_EQ(checked, 120);
}

TEST(ObjectFuzzReplay, SeededRandomSequencesAnswerAsDocumented) {
    KREL_REQUIRE_REFERENCE();
    const uint32_t seed = env_number("KREL_OBJECT_FUZZ_SEED", 20261225);
    const uint32_t count = env_number("KREL_OBJECT_FUZZ_COUNT", 300);
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < count; ++i) {
        Bytes b(16 + rng() % 600);
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        // Refused configurations print their messages; they are not the test's.
        ::testing::internal::CaptureStderr();
        const std::string failure = object_calls_entry(b.data(), b.size());
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(failure, "") << "input " << i << " of seed " << seed
                               << " (KREL_OBJECT_FUZZ_SEED=" << seed << ")";
    }
}

}  // namespace
}  // namespace krel::fuzz
