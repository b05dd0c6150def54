// The suite itself: every test has a time limit, so that a hang fails the run
// in minutes instead of stalling it for as long as nobody looks.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/command.h"

namespace {

TEST(Suite, EveryTestHasATimeLimit) {
    const krel::test::CommandResult listed =
        krel::test::run_command("cd '" KREL_BINARY_DIR "' && ctest -N", false);
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::smatch total;
    ASSERT_TRUE(std::regex_search(listed.output, total, std::regex("Total Tests: ([0-9]+)")))
        << listed.output;
    const long tests = std::stol(total[1]);
    EXPECT_GT(tests, 100);
    // One TIMEOUT property per test in the description ctest gives of them.
    const krel::test::CommandResult r =
        krel::test::run_command("cd '" KREL_BINARY_DIR "' && ctest --show-only=json-v1", false);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::regex timeout("\"name\" *: *\"TIMEOUT\"");
    const long timeouts = std::distance(
        std::sregex_iterator(r.output.begin(), r.output.end(), timeout), std::sregex_iterator());
    EXPECT_EQ(timeouts, tests) << "tests without a TIMEOUT property";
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
