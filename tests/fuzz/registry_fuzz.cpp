// libFuzzer target: the registry stand-in, reading the fuzz input as its file.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The file's name first, so that the clean-up runs while it still exists.
    (void)krel::fuzz::fuzz_registry_file();
    std::atexit([] { krel::fuzz::remove_fuzz_registry(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = krel::fuzz::registry_entry(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "registry: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
