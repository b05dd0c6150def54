/*
 * Takes an output name through planning, writing and publishing, and reports each failure on
 * stderr. The order is output_plan, output_open, output_write as often as needed,
 * output_finish_stream, then output_commit, with output_abort as the way out after a failure. The
 * Output struct carries the decisions between the steps. The temporary file's name and its live
 * flag are process-wide because the signal handler needs them, so a process can have just one
 * temporary output open at a time.
 */
#include "cli/output_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audioio/audio_input.h"
#include "cli/exits.h"
#include "cli/progress.h"

namespace krel::cli {

// Defined here, the lowest unit that names the program: the Python module
// takes the output rules without the rest of the command line.
const char* const PROGRAM = "krelenc";

namespace {

// The temporary file of this process, removed when a signal ends it.
char temp_path[4096];
// Nonzero only while temp_path names a file that must not outlive the process. The type is one a
// signal handler may read safely between two instructions.
volatile sig_atomic_t temp_live = 0;

// Restoring the default action and raising again lets the process die by the signal itself, so a
// waiting parent sees the real cause instead of an exit code.
void on_signal(int sig) {
    if (temp_live) unlink(temp_path);
    progress_close_line();
    signal(sig, SIG_DFL);
    raise(sig);
}

int error(const std::string& name, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name.c_str(), what.c_str());
    return EXIT_WRITE;
}

// Keeps the slash so that a file name can be appended directly: "out/a.mp3" gives "out/", and
// "a.mp3" gives an empty string.
std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Device and inode together identify a file, so hard links and different spellings of one path
// compare equal.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Does nothing when no temporary file is live, so failure paths can call it for devices and
// standard output too.
void drop_temp() {
    if (temp_live) {
        unlink(temp_path);  // first: a signal in between only unlinks it again
        temp_live = 0;
    }
}

}  // namespace

// A relative target is resolved against the link's own directory: "a/x" pointing to "../b/y"
// becomes "a/../b/y". The bound of 40 steps ends a cycle of links with ELOOP.
bool output_target(const std::string& name, std::string* path) {
    *path = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char target[4096];
        // readlink does not terminate its result, hence the byte held back for the zero.
        const ssize_t n = readlink(path->c_str(), target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = '\0';
        *path = target[0] == '/' ? std::string(target) : dir_of(*path) + target;
    }
    errno = ELOOP;
    return false;
}

bool holds_audio(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; fstat then rejects
    // anything but a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    unsigned char head[4];
    const bool audio = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                       audioio::is_audio_head(head, sizeof head);
    close(fd);
    return audio;
}

bool output_seekable(const Output* out) {
    return out->kind == OutputKind::NEW_FILE || out->kind == OutputKind::REPLACE;
}

int output_plan(const std::string& name, const struct stat* input_stat, bool force, Output* out) {
    if (name == "-") {
        out->name = "stdout";
        out->kind = OutputKind::STDOUT;
        struct stat st;
        // Standard output can be redirected onto the input, as with ">> in.wav", so it is compared
        // as well.
        if (input_stat != nullptr && fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
            same_file(st, *input_stat)) {
            return error("stdout", "is the input file");
        }
        return 0;
    }
    // A name that begins with '-' would read as an option in messages.
    out->name = name[0] == '-' ? "./" + name : name;
    if (!output_target(out->name, &out->path)) return error(out->name, std::strerror(errno));
    struct stat st;
    if (stat(out->path.c_str(), &st) != 0) {
        if (errno != ENOENT) return error(out->name, std::strerror(errno));
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // mode 0644.
        const mode_t mask = umask(0);
        umask(mask);
        out->kind = OutputKind::NEW_FILE;
        out->mode = 0666 & ~mask;
        return 0;
    }
    if (input_stat != nullptr && same_file(st, *input_stat)) {
        return error(out->name, "is the input file");
    }
    if (S_ISDIR(st.st_mode)) return error(out->name, std::strerror(EISDIR));
    // Renaming a file over a device or FIFO would replace the node itself, so these are written
    // directly.
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        out->kind = OutputKind::IN_PLACE;
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        return error(out->name, "is not a regular file, a character device or a FIFO");
    }
    // Tested before force is looked at, so force cannot bypass it.
    if (holds_audio(out->path)) {
        return error(out->name, "holds audio input (never overwritten, even with --force)");
    }
    if (!force) return error(out->name, "exists (use --force to overwrite)");
    out->kind = OutputKind::REPLACE;
    out->mode = st.st_mode & 07777;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    return 0;
}

int output_open(Output* out) {
    out->bytes = 0;
    if (out->kind == OutputKind::STDOUT) {
        out->file = stdout;
        return 0;
    }
    if (out->kind == OutputKind::IN_PLACE) {
        const int fd = open(out->path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || (out->file = fdopen(fd, "wb")) == nullptr) {
            // close may change errno, so the cause is saved first.
            const int err = errno;
            if (fd >= 0) close(fd);
            return error(out->name, std::strerror(err));
        }
        return 0;
    }
    // Beside the file that is finally written, so that the rename stays
    // within one file system.
    const std::string dir = dir_of(out->path);
    const std::string base = out->path.substr(dir.size());
    const std::string place = dir.empty() ? "./" : dir;
    // The temporary name must fit wherever the final one does: a name too
    // long to carry the final one inside it goes without it.
    const long name_max = pathconf(place.c_str(), _PC_NAME_MAX);
    const std::string marker = ".krelenc-XXXXXX";
    // With a limit of 255, the 15-byte marker and the leading dot leave room for a base of up to
    // 239 bytes. A base of 240 falls back to the marker alone.
    const bool room =
        base.size() + 1 + marker.size() <= static_cast<size_t>(name_max > 0 ? name_max : 255);
    const std::string path = place + (room ? "." + base : std::string()) + marker;
    if (path.size() >= sizeof temp_path) return error(out->name, "name too long");
    // The ending signals wait while the file comes into being, so that none
    // lands between its creation and its being marked for removal.
    sigset_t ending, before;
    ending_signals(&ending);
    sigprocmask(SIG_BLOCK, &ending, &before);
    // mkstemp fills in the X's in this buffer, which leaves the actual name where on_signal finds
    // it.
    std::memcpy(temp_path, path.c_str(), path.size() + 1);
    const int fd = mkstemp(temp_path);
    const int create_errno = errno;
    if (fd >= 0) temp_live = 1;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        return error(out->name,
                     std::string("cannot create a file there: ") + std::strerror(create_errno));
    }
    out->temp = temp_path;
    // The owner is changed before the mode, because changing it may clear the set-user-ID and
    // set-group-ID bits.
    if (out->kind == OutputKind::REPLACE && geteuid() == 0) {
        (void)!fchown(fd, out->uid, out->gid);  // best effort: keep the owner too
    }
    // mkstemp creates the file with mode 0600, so the planned mode is applied here.
    if (fchmod(fd, out->mode) != 0 || (out->file = fdopen(fd, "wb")) == nullptr) {
        const int err = errno;
        close(fd);
        drop_temp();
        return error(out->name, std::strerror(err));
    }
    return 0;
}

bool output_write(Output* out, const unsigned char* data, size_t n) {
    if (n == 0) return true;
    if (std::fwrite(data, 1, n, out->file) != n) {
        error(out->name, std::strerror(errno));
        return false;
    }
    // output_finish_stream compares this total with the file size, so bytes rewritten through here
    // would count twice and fail that check.
    out->bytes += n;
    return true;
}

bool output_flush(Output* out) {
    if (std::fflush(out->file) != 0) {
        error(out->name, std::strerror(errno));
        return false;
    }
    return true;
}

int output_finish_stream(Output* out) {
    if (out->kind == OutputKind::STDOUT) {
        if (std::fflush(stdout) != 0) return error(out->name, std::strerror(errno));
        return 0;
    }
    bool ok = std::fflush(out->file) == 0;
    int err = errno;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && out->kind != OutputKind::IN_PLACE && fsync(fileno(out->file)) != 0) {
        ok = false;
        err = errno;
    }
    // The stream is closed even after an earlier error, and the first error is the one reported.
    if (std::fclose(out->file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    out->file = nullptr;
    if (ok && output_seekable(out)) {
        // What the file holds, read back: every byte counted, none missing.
        struct stat st;
        if (stat(out->temp.c_str(), &st) != 0) {
            ok = false;
            err = errno;
        } else if (static_cast<uint64_t>(st.st_size) != out->bytes) {
            drop_temp();
            return error(out->name, "the file holds " + std::to_string(st.st_size) +
                                        " bytes where " + std::to_string(out->bytes) +
                                        " were written");
        }
    }
    if (!ok) {
        drop_temp();
        return error(out->name, std::strerror(err));
    }
    return 0;
}

int output_commit(Output* out, bool force) {
    if (!output_seekable(out)) return 0;
    if (!force && out->kind == OutputKind::NEW_FILE) {
        // A hard link refuses a file that appeared meanwhile.
        if (link(out->temp.c_str(), out->path.c_str()) == 0) {
            drop_temp();
            return 0;
        }
        const int err = errno;
        struct stat st;
        // link may fail for another reason although the name is taken, and the rename below would
        // then overwrite it.
        if (err == EEXIST || lstat(out->path.c_str(), &st) == 0) {
            drop_temp();
            return error(out->name, "exists (use --force to overwrite)");
        }
        // File systems without hard links: the name was free a moment ago.
    }
    if (rename(out->temp.c_str(), out->path.c_str()) != 0) {
        const int err = errno;
        drop_temp();
        return error(out->name, std::strerror(err));
    }
    // Cleared after the rename: a signal in between merely tries to unlink a name that is gone.
    temp_live = 0;
    return 0;
}

void output_abort(Output* out) {
    if (out->file != nullptr && out->kind != OutputKind::STDOUT) std::fclose(out->file);
    out->file = nullptr;
    drop_temp();
}

// Used for both blocking and handling decisions: a signal handled in install_signal_handlers but
// absent here could interrupt output_open before the new file is marked live.
void ending_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

void install_signal_handlers() {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace krel::cli
