// The suite itself: every test has a time limit, so that a hang fails the run
// in minutes instead of stalling it for as long as nobody looks.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"

namespace {

TEST(Suite, EveryTestHasATimeLimit) {
    // ctest's description of every test, read by Python's JSON reader: the
    // names of those without a TIMEOUT property, then a line with this test's
    // own name if the listing holds it (proof that the list is the suite's).
    const krel::test::CommandResult r = krel::test::run_command(
        "cd '" KREL_BINARY_DIR
        "' && ctest --show-only=json-v1 | python3 -c '"
        "import json, sys\n"
        "tests = json.load(sys.stdin)[\"tests\"]\n"
        "for t in tests:\n"
        "    if not any(p[\"name\"] == \"TIMEOUT\" for p in t.get(\"properties\", [])):\n"
        "        print(\"no time limit:\", t[\"name\"])\n"
        "if any(t[\"name\"] == \"Suite.EveryTestHasATimeLimit\" for t in tests):\n"
        "    print(\"listed\")\n"
        "'",
        false);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "listed\n");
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
