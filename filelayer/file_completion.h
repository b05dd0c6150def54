// The completion of a stream written to a file: its VBR information frame
// written over the reserved head and its ID3 version 1 tag appended. Every
// read and write is checked, so a file that could not be completed is never
// taken for one that was.
#pragma once

#include <cstdint>

#include "engine/records.h"
#include "engine/vbrtag.h"
#include "filelayer/id3tag.h"

namespace krel {

// Completes the stream that begins stream_offset bytes into the file open on
// fd (for reading and writing) and runs to the file's end: the information
// frame when config->write_vbr_info is set, then the tag when tag is not
// null and enabled (rendered here). 0, or -1 with errno set (EIO when the
// stream has no information frame to complete).
[[nodiscard]] int complete_stream_file(int fd, int64_t stream_offset, const EncoderConfig* config,
                                       const VbrTagState* vbrtag, Id3Tag* tag);

// The same for the file named config->output_name, whose stream starts at
// its first byte; the file is closed on every path. 0, or -1 when a step failed.
[[nodiscard]] int finish_output_file(const EncoderConfig* config, const VbrTagState* vbrtag,
                                     Id3Tag* tag);

}  // namespace krel
