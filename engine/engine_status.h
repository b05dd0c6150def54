// The engine's statuses: what an entry point (prepare, feed, flush) reports
// besides the bytes it delivered. Each value has a text; only the encoder
// object turns them into HRESULTs, and the command line into exit statuses.
#pragma once

namespace krel {

enum class [[nodiscard]] Status{
    ok,
    illegal_value,     // an illegal rate, bitrate, mode or VBR bound (its message is printed)
    quality_zero,      // quality level 0 is refused
    out_of_memory,     // an allocation failed; the stream is abandoned
    output_full,       // the client's room cannot take the bytes held; they are kept
    no_stream,         // no stream is open
    stream_ending,     // the flush has begun: the stream takes no more input
    bad_argument,      // a negative sample count or room
    invariant_broken,  // a check of the engine failed (its text is printed); the stream is
                       // abandoned
};

// One line of text per status, e.g. "out of memory".
const char* status_text(Status status);

// The process exit status the command line gives a failed encoder_prepare:
// 1 for illegal values and allocation failures, -99 for quality level 0, 2
// for a broken invariant; 0 for ok.
int status_exit_code(Status status);

// True for the statuses after which the stream cannot go on.
constexpr bool status_ends_stream(Status status) {
    return status == Status::out_of_memory || status == Status::invariant_broken;
}

}  // namespace krel
