// Where an output goes and how it gets there without destroying anything:
// never onto the input, never over a file that holds audio, over another
// file only when forced; a new or replaced file is written under a temporary
// name beside it and renamed into place once complete (keeping a replaced
// file's mode); devices and FIFOs are written in place; a symbolic link's
// target is written and the link kept.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace krel::cli {

enum class OutputKind {
    STDOUT,    // standard output
    NEW_FILE,  // no file under the name yet
    REPLACE,   // an existing regular file, replaced (--force)
    IN_PLACE,  // an existing character device or FIFO, written as it is
};

struct Output {
    std::string name;  // as given, for messages ("stdout" for standard output)
    std::string path;  // what is written: the name, or the final target of a link
    OutputKind kind = OutputKind::NEW_FILE;
    mode_t mode = 0666;  // of the replaced file (with the umask for a new one)
    uid_t uid = 0;
    gid_t gid = 0;
    std::FILE* file = nullptr;
    std::string temp;  // the temporary file while it is written
    uint64_t bytes = 0;
};

// True when the output can be rewritten after the stream (the VBR
// information frame and a tag in front need that).
bool output_seekable(const Output* out);

// Decides where name ("-" for standard output) is written for the input
// described by input_stat (nullptr: no file to compare). 0, or the exit
// status after a message.
int output_plan(const std::string& name, const struct stat* input_stat, bool force, Output* out);

// Opens the temporary file, or the device, FIFO or standard output.
int output_open(Output* out);

bool output_write(Output* out, const unsigned char* data, size_t n);

// Hands what was buffered to the file. false after a message.
bool output_flush(Output* out);

// Flushes and closes what was written, and reads a file's size back (the stream is then complete in
// out->temp for files). 0 or the exit status.
int output_finish_stream(Output* out);

// Moves a finished temporary file to its name. 0 or the exit status.
int output_commit(Output* out, bool force);

// Drops the temporary file after a failure.
void output_abort(Output* out);

// The signals that end a run: SIGINT, SIGTERM, SIGHUP.
void ending_signals(sigset_t* set);

// An interrupted run takes its temporary file with it and ends an open
// progress line; a closed pipe on standard output is a write error.
void install_signal_handlers();

// Follows symbolic links to the name that is finally written; a dangling
// link gives the name it points to. false with errno.
bool output_target(const std::string& name, std::string* path);

// True when the file's first bytes are those of an audio container.
bool holds_audio(const std::string& path);

}  // namespace krel::cli
