// The completion of a stream written to a file: the information frame's bytes
// written over the head the encoder reserved, and the ID3 version 1 tag
// appended. Every read and write is checked, so a file that could not be
// completed is never taken for one that was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krel {

// Completes the stream that begins stream_offset bytes into the file open on
// fd (for reading and writing) and runs to the file's end: frame_bytes bytes
// of frame over the stream's first frame_bytes bytes (none when frame_bytes
// is 0), then tag_bytes bytes of tag appended at the end (none when 0). 0, or
// -1 with errno set: EIO, with nothing written, when the stream is shorter
// than the frame it is to carry.
[[nodiscard]] int complete_stream_file(int fd, int64_t stream_offset, const unsigned char* frame,
                                       size_t frame_bytes, const unsigned char* tag,
                                       size_t tag_bytes);

// The same for the file at path, whose stream starts at its first byte; the
// file is closed on every path. 0, or -1 with errno set when a step failed.
[[nodiscard]] int finish_output_file(const char* path, const unsigned char* frame,
                                     size_t frame_bytes, const unsigned char* tag,
                                     size_t tag_bytes);

}  // namespace krel
