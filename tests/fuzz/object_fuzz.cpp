// libFuzzer target: call sequences on several encoder objects at once.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/object_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = krel::fuzz::object_calls_entry(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "object calls: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
