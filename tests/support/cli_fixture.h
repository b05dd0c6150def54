// Running the krelenc program in a temporary directory of its own: the
// fixture of the command-line tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace krel::test {

inline const std::string KRELENC = std::string(KREL_BINARY_DIR) + "/krelenc";

struct Outcome {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string err;  // what it wrote on standard error
};

// Runs krelenc with args in dir; standard input and output from/to the named
// files ("" = /dev/null), standard error captured. A file_size_limit (bytes)
// makes every write past it fail as on a full disk (EFBIG, the signal
// ignored), without a file system of that size.
inline Outcome run_krelenc(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& stdin_path = "", const std::string& stdout_path = "",
                           uint64_t file_size_limit = 0) {
    const std::string err_path = dir + "/.stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        if (file_size_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
            const struct rlimit limit = {file_size_limit, file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        const int out = stdout_path.empty()
                            ? open("/dev/null", O_WRONLY)
                            : open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(KRELENC.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KRELENC.c_str(), argv.data());
        _exit(127);
    }
    Outcome r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.err = read_text(err_path);
    unlink(err_path.c_str());
    return r;
}

// A shell command in dir (for inputs that must be pipes).
inline int run_shell(const std::string& dir, const std::string& command) {
    const std::string line = "cd '" + dir + "' && " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KrelencTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        ASSERT_EQ(stat(KRELENC.c_str(), &st), 0) << "build the krelenc target";
        char tmpl[] = "/tmp/krelenc_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The names in the directory (the captured standard error aside).
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n != ".stderr.txt") names.insert(n);
        }
        return names;
    }
    Outcome krelenc(const std::vector<std::string>& args, const std::string& in = "",
                    const std::string& out = "", uint64_t file_size_limit = 0) {
        return run_krelenc(dir, args, in.empty() ? "" : path(in), out.empty() ? "" : path(out),
                           file_size_limit);
    }
    std::string dir;
};

// The stream after a leading ID3v2 tag (the whole input when there is none).
inline std::vector<unsigned char> strip_id3v2(const std::vector<unsigned char>& b) {
    if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return b;
    const size_t size = (static_cast<size_t>(b[6]) << 21) | (static_cast<size_t>(b[7]) << 14) |
                        (static_cast<size_t>(b[8]) << 7) | b[9];
    const size_t skip = 10 + size + ((b[5] & 0x10) ? 10 : 0);
    return std::vector<unsigned char>(
        b.begin() + static_cast<std::ptrdiff_t>(std::min(skip, b.size())), b.end());
}

}  // namespace krel::test
