// The suite itself: every test has a time limit, so that a hang fails the run
// in minutes instead of stalling it for as long as nobody looks.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/command.h"

namespace {

TEST(Suite, EveryTestHasATimeLimit) {
    const krel::test::CommandResult r =
        krel::test::run_command("cd '" KREL_BINARY_DIR "' && ctest --show-only=json-v1", false);
    ASSERT_EQ(r.status, 0) << r.output;
    // One "name" per test at the top of its entry, one TIMEOUT property each.
    const std::regex test_entry("\"command\" *:");
    const std::regex timeout("\"name\" *: *\"TIMEOUT\"");
    const auto count = [&](const std::regex& re) {
        return std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), re),
                             std::sregex_iterator());
    };
    const long tests = count(test_entry);
    EXPECT_GT(tests, 100);
    EXPECT_EQ(count(timeout), tests) << "tests without a TIMEOUT property";
}

// Without the reference folder the tests that need it skip, and the others
// run as usual (one test once threw instead, failing the run).
TEST(Suite, WithoutTheReferenceFolderTestsSkipRatherThanFail) {
    for (const char* program : {"stream_properties_test", "stream_checker_test", "huffman_test"}) {
        const krel::test::CommandResult r = krel::test::run_command(
            "KREL_REFERENCE_DIR=/nonexistent/reference '" KREL_BINARY_DIR "/" +
            std::string(program) + "'");
        EXPECT_EQ(r.status, 0) << program << ":\n" << r.output;
        EXPECT_NE(r.output.find("/nonexistent/reference"), std::string::npos) << program;
    }
}

}  // namespace
