/*
 * Reads the command's output through a pipe to its end, then collects its exit status.
 */
#include "tests/support/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace krel::test {

CommandResult run_command(const std::string& cmd, bool merge_stderr) {
    CommandResult r;
    FILE* p = popen((merge_stderr ? cmd + " 2>&1" : cmd).c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) r.output += buf;
    // Waits for the shell to end; death by a signal gives -1.
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace krel::test
