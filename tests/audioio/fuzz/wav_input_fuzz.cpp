// libFuzzer target: the WAV front end of the input readers. The first byte
// picks the variant (see input_entry).
#include <cstdio>
#include <cstdlib>

#include "tests/audioio/fuzz/input_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = krel::fuzz::wav_entry(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "WAV reader: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
