// The engine's version texts and the quality field of the information frame.
// (Showing a stream's settings and progress is its client's business; the
// completion of a stream written to a file is the file layer's: filelayer/.)
#pragma once

#include "engine/records.h"

namespace krel {

constexpr int ENGINE_MAJOR = 3, ENGINE_MINOR = 70;
constexpr int MODEL_MAJOR = 0, MODEL_MINOR = 77;

// The version texts are built once and never change.
const char* engine_version_text();
const char* model_version_text();
void copy_engine_version(int ignored, char* destination);
// The quality field of the stream's VBR information frame.
int vbr_frame_quality(const EncoderConfig* config);

}  // namespace krel
