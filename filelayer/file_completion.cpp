/*
 * Finishes an encoded stream in place, using positioned reads and writes that leave the
 * descriptor's own offset alone. The file's size is taken once, before anything is written; it
 * gives both the stream length for the information frame and the place for the tag, so the stream
 * must be complete by then. The helpers move the whole count or fail with errno set, which callers
 * pass on as -1.
 */
#include "filelayer/file_completion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/status.h"

namespace krel {

namespace {

// Whole writes or none: a short write is an error (a full disk gives one
// before it gives ENOSPC).
bool write_at(int fd, const unsigned char* data, size_t n, int64_t offset) {
    while (n > 0) {
        // A partial write is not yet a failure: if 100 of 128 bytes are taken, the next call asks
        // for 28 at offset + 100.
        const ssize_t done = pwrite(fd, data, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = ENOSPC;
            return false;
        }
        data += done;
        n -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

bool read_at(int fd, unsigned char* data, size_t n, int64_t offset) {
    while (n > 0) {
        const ssize_t done = pread(fd, data, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = EIO;  // the stream is shorter than its head
            return false;
        }
        data += done;
        n -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

}  // namespace

int complete_stream_file(int fd, int64_t stream_offset, const EncoderConfig* config,
                         const VbrTagState* vbrtag, Id3Tag* tag) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const int64_t file_end = static_cast<int64_t>(st.st_size);
    if (config->write_vbr_info) {
        unsigned char frame[VBR_FRAME_BUFFER_BYTES] = {};
        unsigned char first_header[4];
        const int64_t stream_bytes = file_end - stream_offset;
        // The header of the first audio frame follows the reserved head: with offset 0 and a frame
        // size of 208, bytes 208 to 211 are read. Success also shows that the head lies wholly
        // inside the file, so writing over it cannot move file_end.
        if (!read_at(fd, first_header, sizeof first_header,
                     stream_offset + vbrtag->vbr_frame_size)) {
            return -1;
        }
        // Nothing has been written yet, so a failed build leaves the file as it was.
        if (vbr_frame_build(vbrtag, frame, first_header, stream_bytes, vbr_frame_quality(config),
                            1 - config->version_id, engine_version_text()) != 0) {
            errno = EIO;
            return -1;
        }
        if (!write_at(fd, frame, static_cast<size_t>(vbrtag->vbr_frame_size), stream_offset)) {
            return -1;
        }
    }
    if (tag != nullptr && tag->enabled) {
        id3_tag_render(tag);
        if (!write_at(fd, tag->image, ID3_TAG_BYTES, file_end)) return -1;
    }
    return 0;
}

int finish_output_file(const EncoderConfig* config, const VbrTagState* vbrtag, Id3Tag* tag) {
    if (config->output_name == nullptr) return -1;
    const int fd = open(config->output_name, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = complete_stream_file(fd, 0, config, vbrtag, tag);
    // Close can report a delayed write error, so its failure overrides an earlier success.
    if (close(fd) != 0) result = -1;
    return result;
}

}  // namespace krel
