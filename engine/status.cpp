#include "engine/status.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace krel {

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
