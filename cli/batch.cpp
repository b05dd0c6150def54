#include "cli/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "cli/output_guard.h"
#include "cli/progress.h"

namespace krel::cli {

namespace {

// Case is ignored, so "A.MP3" counts, and so does the bare name ".mp3".
bool ends_with_mp3(const std::string& name) {
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".mp3") == 0;
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
    usage_hint();
    return EXIT_USAGE;
}

// The file a name really is: its device and inode, following links.
struct FileId {
    // With leaf empty the pair names an existing file; with leaf set it names the directory that
    // will hold the new one.
    dev_t dev = 0;
    ino_t ino = 0;
    std::string leaf;  // for a file yet to be made: its name in that directory
    // The order std::map needs. Leaf must take part, or two new files in one directory would count
    // as the same file.
    bool operator<(const FileId& o) const {
        if (dev != o.dev) return dev < o.dev;
        if (ino != o.ino) return ino < o.ino;
        return leaf < o.leaf;
    }
};

// Standard input has an identity only when it is redirected from a regular file; a pipe or
// terminal gives false and takes no part in the comparison.
bool input_id(const std::string& name, FileId* id) {
    struct stat st;
    if (name == "-" ? fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)
                    : stat(name.c_str(), &st) != 0) {
        return false;  // the job reports it
    }
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return true;
}

// The file an output would be written to: the existing file behind its
// links, or the directory it would be made in with the name it would take.
bool output_id(const std::string& name, FileId* id) {
    std::string target;
    if (!output_target(name, &target)) return false;
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        id->dev = st.st_dev;
        id->ino = st.st_ino;
        return true;
    }
    const size_t slash = target.rfind('/');
    // The slash stays in dir, so "/a.mp3" looks up "/" and not an empty name.
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    if (stat(dir.c_str(), &st) != 0) return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    // "out/a.mp3" and "./out/a.mp3" meet here: the same directory inode and the same leaf, though
    // the texts differ.
    id->leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    return true;
}

// Before any job starts: no output may be an input of the batch (whatever
// its head holds) or the output of another job, by the files the names
// really are. 0, or the exit status after a message naming both.
int check_outputs(const std::vector<Job>& jobs) {
    // Each map leads from a file to the first job that names it. The inputs are gathered
    // completely before any output is looked up, because job 0 may write what job 5 reads.
    std::map<FileId, size_t> inputs, outputs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        FileId id;
        if (input_id(jobs[i].input, &id)) inputs.emplace(id, i);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job& j = jobs[i];
        FileId id;
        if (j.output == "-" || !output_id(j.output, &id)) continue;  // the job reports it
        const auto input = inputs.find(id);
        if (input != inputs.end()) {
            const std::string& other = jobs[input->second].input;
            if (input->second == i) {
                std::fprintf(stderr, "%s: %s: is the input file; nothing was written\n", PROGRAM,
                             j.output.c_str());
            } else {
                std::fprintf(stderr,
                             "%s: %s, the output of %s, is the input %s; nothing was written\n",
                             PROGRAM, j.output.c_str(), j.input.c_str(), other.c_str());
            }
            return EXIT_WRITE;
        }
        const auto seen = outputs.emplace(id, i);
        // emplace leaves an existing entry alone and returns it, which gives the message the
        // earlier job. "a.wav" and "a.flac" side by side end here, both becoming "a.mp3".
        if (!seen.second) {
            return usage_error(jobs[seen.first->second].input + " and " + j.input +
                               " would both be written to " + j.output);
        }
    }
    return 0;
}

// --output-dir as "mkdir -p" makes it: each missing folder on the way is
// made; an existing name that is not a folder is in the way and is named.
int make_directory(const std::string& dir) {
    size_t end = 0;
    while (end != std::string::npos) {
        end = dir.find('/', end + 1);
        const std::string part = dir.substr(0, end);
        if (part.empty() || part.back() == '/') continue;  // "/" or a doubled slash
        if (mkdir(part.c_str(), 0777) == 0) continue;
        const int err = errno;
        struct stat st;
        const bool there = stat(part.c_str(), &st) == 0;
        if (there && S_ISDIR(st.st_mode)) continue;
        if (there || err == EEXIST) {  // a file, or a link to nowhere
            std::fprintf(stderr, "%s: --output-dir %s: %s is in the way: it is not a directory\n",
                         PROGRAM, dir.c_str(), part.c_str());
            return EXIT_WRITE;
        }
        std::fprintf(stderr, "%s: --output-dir %s: cannot create %s: %s\n", PROGRAM, dir.c_str(),
                     part.c_str(), std::strerror(err));
        return EXIT_WRITE;
    }
    return 0;
}

}  // namespace

// "music/a.b.wav" gives "music/a.b.mp3" with dir empty and "out/a.b.mp3" with dir "out": only the
// last extension is replaced. Standard input goes to standard output even when dir is set.
std::string output_name_for(const std::string& input, const std::string& dir) {
    if (input == "-") return "-";
    const size_t slash = input.rfind('/');
    const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    const std::string place = !dir.empty()                 ? (dir.back() == '/' ? dir : dir + "/")
                              : slash == std::string::npos ? std::string()
                                                           : input.substr(0, slash + 1);
    const size_t dot = base.rfind('.');
    // ".hidden" has no extension, only a name.
    const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    return place + stem + ".mp3";
}

int plan_jobs(const Options& o, std::vector<Job>* jobs) {
    const std::vector<std::string>& names = o.names;
    jobs->clear();
    if (!o.output_name.empty()) {
        if (names.size() != 1) {
            return usage_error("-o names the output of one input; " + std::to_string(names.size()) +
                               " inputs given");
        }
        jobs->push_back({names[0], o.output_name});
    } else if (o.output_dir.empty() && names.size() == 2 &&
               (names[1] == "-" || ends_with_mp3(names[1]))) {
        jobs->push_back({names[0], names[1]});  // krelenc IN OUT.mp3
    } else {
        for (const std::string& name : names)
            jobs->push_back({name, output_name_for(name, o.output_dir)});
    }
    // Standard input is read once.
    int stdin_count = 0;
    for (const Job& j : *jobs) {
        if (j.input == "-" && ++stdin_count > 1) {
            return usage_error("standard input can be read only once");
        }
        if (j.output == "-" && isatty(STDOUT_FILENO)) {
            return usage_error("standard output is a terminal: name an output file");
        }
    }
    // A name that is not there fails the run before any output is written:
    // with "krelenc music.wav song" the user meant song to be the output.
    for (const Job& j : *jobs) {
        struct stat st;
        if (j.input == "-" || stat(j.input.c_str(), &st) == 0) continue;
        const int err = errno;
        if (err == ENOENT && o.output_name.empty() && o.output_dir.empty() && names.size() == 2 &&
            j.input == names[1]) {
            std::fprintf(stderr, "%s: %s: no such input file (to name the output, use -o %s)\n",
                         PROGRAM, j.input.c_str(), j.input.c_str());
        } else {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, j.input.c_str(), std::strerror(err));
        }
        return EXIT_READ;
    }
    if (!o.output_dir.empty()) {
        if (const int status = make_directory(o.output_dir)) return status;
    }
    return check_outputs(*jobs);
}

namespace {

// The live workers, for the parent's signal handler.
constexpr int WORKERS_MAX = 1024;
// Indexed by slot, with 0 for an empty one. Volatile because the handler reads the entries while
// the main loop changes them.
volatile pid_t worker_pids[WORKERS_MAX];
volatile sig_atomic_t stop_signal = 0;

// Records the signal and passes it on; run_jobs sees stop_signal, starts no further worker and
// collects the live ones. The test for a positive pid matters, since kill with 0 would signal the
// whole process group.
void on_parent_signal(int sig) {
    stop_signal = sig;
    for (int i = 0; i < WORKERS_MAX; ++i) {
        if (worker_pids[i] > 0) kill(worker_pids[i], sig);
    }
    progress_close_line();
}

// One slot of the pool; pid -1 marks it free. text gathers what the worker prints until finish
// writes it out.
struct Worker {
    pid_t pid = -1;
    int fd = -1;  // its standard error
    size_t job = 0;
    std::string text;
};

}  // namespace

int run_jobs(const std::vector<Job>& jobs, const Options& given) {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 1) processors = 1;
    // Threads per file: what helps when the files leave processors free,
    // one each when the batch fills them.
    Options o = given;
    if (o.threads < 0) o.threads = static_cast<long>(jobs.size()) < processors ? 0 : 1;
    if (jobs.size() == 1) {
        install_signal_handlers();
        return encode_job(jobs[0], o, true);
    }
    size_t slots = o.jobs > 0 ? static_cast<size_t>(o.jobs) : static_cast<size_t>(processors);
    if (slots > jobs.size()) slots = jobs.size();
    if (slots > WORKERS_MAX) slots = WORKERS_MAX;
    const bool overall = !o.quiet && isatty(STDERR_FILENO);

    signal(SIGINT, on_parent_signal);
    signal(SIGTERM, on_parent_signal);
    signal(SIGHUP, on_parent_signal);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Worker> workers(slots);
    size_t next = 0;
    // What each finished job said, shown in the order of the command line:
    // a job's lines wait for those of the jobs before it.
    std::vector<std::string> said(jobs.size());
    std::vector<char> over(jobs.size(), 0);
    size_t shown = 0;
    auto show_in_order = [&]() {
        for (; shown < jobs.size() && over[shown]; ++shown) {
            std::fputs(said[shown].c_str(), stderr);
            std::string().swap(said[shown]);
        }
    };
    int done = 0, failed = 0, worst = EXIT_DONE;
    // The ending signals wait from before the fork until the worker is
    // known to the parent's handler and has handlers of its own, so that
    // none is lost in between.
    sigset_t ending, before;
    ending_signals(&ending);
    auto start = [&](Worker* w, size_t slot) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        std::fflush(stdout);
        std::fflush(stderr);
        sigprocmask(SIG_BLOCK, &ending, &before);
        if (stop_signal != 0) {  // it came while this worker was being prepared
            sigprocmask(SIG_SETMASK, &before, nullptr);
            close(fds[0]);
            close(fds[1]);
            return true;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            const int err = errno;
            sigprocmask(SIG_SETMASK, &before, nullptr);
            close(fds[0]);
            close(fds[1]);
            errno = err;
            return false;
        }
        if (pid == 0) {
            install_signal_handlers();
            sigprocmask(SIG_SETMASK, &before, nullptr);
            for (const Worker& other : workers) {
                if (other.fd >= 0) close(other.fd);
            }
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            const int status = encode_job(jobs[next], o, false);
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(status);
        }
        close(fds[1]);
        w->pid = pid;
        w->fd = fds[0];
        w->job = next;
        w->text.clear();
        worker_pids[slot] = pid;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        ++next;
        return true;
    };
    auto finish = [&](Worker* w, size_t slot) {
        int status = 0;
        while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
        }
        worker_pids[slot] = 0;
        close(w->fd);
        w->fd = -1;
        w->pid = -1;
        int code;
        if (WIFEXITED(status)) {
            code = WEXITSTATUS(status);
        } else {
            code = EXIT_WRITE;
            if (stop_signal == 0) {
                w->text += std::string(PROGRAM) + ": " + jobs[w->job].input +
                           ": the worker ended by signal " + std::to_string(WTERMSIG(status)) +
                           "\n";
            }
        }
        progress_close_line();
        said[w->job].swap(w->text);
        over[w->job] = 1;
        show_in_order();
        ++done;
        if (code != EXIT_DONE && code != EXIT_INCOMPLETE) ++failed;
        worst = worse_status(worst, code);
        if (overall && stop_signal == 0) batch_line(done, static_cast<int>(jobs.size()), failed);
    };

    auto run_workers = [&]() {
        for (;;) {
            for (size_t s = 0; s < slots; ++s) {
                if (workers[s].pid < 0 && next < jobs.size() && stop_signal == 0) {
                    if (!start(&workers[s], s)) {
                        const std::string why = std::strerror(errno);
                        said[next] = std::string(PROGRAM) + ": " + jobs[next].input +
                                     ": cannot start a worker: " + why + "\n";
                        over[next] = 1;
                        show_in_order();
                        ++next;
                        ++done;
                        ++failed;
                        worst = worse_status(worst, EXIT_WRITE);
                    }
                }
            }
            std::vector<pollfd> polls;
            std::vector<size_t> owner;
            for (size_t s = 0; s < slots; ++s) {
                if (workers[s].pid > 0) {
                    polls.push_back({workers[s].fd, POLLIN, 0});
                    owner.push_back(s);
                }
            }
            if (polls.empty()) break;
            if (poll(polls.data(), polls.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (size_t i = 0; i < polls.size(); ++i) {
                if (polls[i].revents == 0) continue;
                Worker* w = &workers[owner[i]];
                char buf[4096];
                const ssize_t n = read(w->fd, buf, sizeof buf);
                if (n > 0) {
                    w->text.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    finish(w, owner[i]);  // its standard error closed: it has ended
                }
            }
        }
    };
    // Memory running out in this process while workers run: they are
    // stopped as a signal would stop them (each drops its temporary file)
    // and waited for, then the run ends with the failure.
    auto stop_workers = [&]() {
        for (size_t s = 0; s < slots; ++s) {
            Worker* w = &workers[s];
            if (w->pid <= 0) continue;
            kill(w->pid, SIGTERM);
            int status = 0;
            while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
            }
            worker_pids[s] = 0;
            close(w->fd);
            w->fd = -1;
            w->pid = -1;
        }
    };
    try {
        if (overall) batch_line(0, static_cast<int>(jobs.size()), 0);
        run_workers();
    } catch (const std::bad_alloc&) {
        stop_workers();
        throw;
    }
    progress_close_line();
    if (stop_signal != 0) {
        signal(stop_signal, SIG_DFL);
        raise(stop_signal);
    }
    return worst;
}

}  // namespace krel::cli
