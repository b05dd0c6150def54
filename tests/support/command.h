// Runs a shell command line for a test and collects what it printed.
#pragma once

#include <string>

namespace krel::test {

struct CommandResult {
    int status = -1;     // the exit status; -1 when it did not run or did not exit
    std::string output;  // standard output, with standard error when merged
};

// Runs cmd through the shell; merge_stderr adds "2>&1".
CommandResult run_command(const std::string& cmd, bool merge_stderr = true);

}  // namespace krel::test
