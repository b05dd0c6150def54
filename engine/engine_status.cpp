// Texts and exit statuses of the engine's statuses.
#include "engine/engine_status.h"

namespace krel {

// Maps a status to a constant line of text and to a process exit status, through two independent
// switches that share no state. The text switch has no default, so a compiler can warn when a new
// status lacks a case; a value outside the enum falls through to the last return.
const char* status_text(Status status) {
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::illegal_value:
            return "illegal rate, bitrate, mode or VBR bound";
        case Status::quality_zero:
            return "quality level 0 is refused";
        case Status::out_of_memory:
            return "out of memory";
        case Status::output_full:
            return "the output buffer cannot take the bytes held";
        case Status::no_stream:
            return "no stream is open";
        case Status::stream_ending:
            return "the stream is ending and takes no more input";
        case Status::bad_argument:
            return "negative sample count or output size";
        case Status::invariant_broken:
            return "an internal check failed";
    }
    return "unknown status";
}

int status_exit_code(Status status) {
    switch (status) {
        case Status::ok:
            return 0;
        case Status::quality_zero:
            return -99;
        case Status::invariant_broken:
            return 2;
        // Statuses without a case of their own give 1: out_of_memory and output_full both end
        // here.
        default:
            return 1;
    }
}

}  // namespace krel
