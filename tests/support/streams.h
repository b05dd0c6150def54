// Streams of the several-streams tests: a table of differing configurations
// (rates, VBR, mono, resampling, quality), each encoded through its own
// encoder object block by block, and the same stream encoded alone in a fresh
// process (the program stream_alone) to compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krelcom/krelcom.h"
#include "tests/support/encode.h"
#include "tests/support/signals.h"

namespace krel::test {

struct ObjectStreamCase {
    const char* name;
    EncodeSetup setup;
    SignalShape shape;
    size_t samples;   // per channel, at the input rate
    int block;        // samples per EncodeBuffer call
    int32_t outsize;  // room of every call (0 = unlimited)
};

const std::vector<ObjectStreamCase>& object_stream_cases();

StereoSignal case_signal(const ObjectStreamCase& stream_case);

// One case's stream through a fresh encoder object, a block per step(), so
// that several can be interleaved. Calls answered -1 are repeated with more
// room, as a client does.
class ObjectStream {
  public:
    explicit ObjectStream(const ObjectStreamCase& stream_case);
    ~ObjectStream();
    ObjectStream(const ObjectStream&) = delete;
    ObjectStream& operator=(const ObjectStream&) = delete;

    bool done() const { return finished_ || !error_.empty(); }
    // Feeds the next block, or finishes the stream after the last one.
    void step();
    // Every step at once.
    void run() {
        while (!done()) step();
    }
    const std::string& error() const { return error_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

  private:
    ObjectStreamCase case_;
    StereoSignal signal_;
    IKrelEncoder* encoder_ = nullptr;
    size_t fed_ = 0;
    bool finished_ = false;
    std::string error_;
    std::vector<unsigned char> bytes_;
    std::vector<unsigned char> out_;
};

// The stream of object_stream_cases()[index] encoded by a fresh process with
// nothing else in it; error says why not when the result is empty.
std::vector<unsigned char> encode_alone(size_t index, std::string* error);

}  // namespace krel::test
