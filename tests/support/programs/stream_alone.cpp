// Encodes one stream of the several-streams table in a process that does
// nothing else, and writes its bytes to standard output:
//   stream_alone INDEX
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/streams.h"

int main(int argc, char** argv) {
    const auto& cases = krel::test::object_stream_cases();
    char* end = nullptr;
    const unsigned long index = argc == 2 ? std::strtoul(argv[1], &end, 10) : cases.size();
    if (argc != 2 || *end != '\0' || index >= cases.size()) {
        std::fprintf(stderr, "usage: stream_alone INDEX (0..%zu)\n", cases.size() - 1);
        return 2;
    }
    krel::test::ObjectStream stream(cases[index]);
    stream.run();
    if (!stream.error().empty()) {
        std::fprintf(stderr, "stream_alone: %s: %s\n", cases[index].name, stream.error().c_str());
        return 1;
    }
    const auto& bytes = stream.bytes();
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}
