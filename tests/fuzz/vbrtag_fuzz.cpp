// libFuzzer target: the reader of the VBR information frame, given frames as
// a file would hold them.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = krel::fuzz::vbr_frame_entry(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "vbr frame reader: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
