#include "filelayer/file_completion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

int complete_stream_file(int fd, int64_t stream_offset, const unsigned char* frame,
                         size_t frame_bytes, const unsigned char* tag, size_t tag_bytes) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const int64_t file_end = static_cast<int64_t>(st.st_size);
    if (frame_bytes > 0) {
        // The frame replaces the reserved head; a file without that head is
        // not the stream the frame describes.
        if (file_end - stream_offset < static_cast<int64_t>(frame_bytes)) {
            errno = EIO;
            return -1;
        }
        if (!write_at(fd, frame, frame_bytes, stream_offset)) return -1;
    }
    if (tag_bytes > 0 && !write_at(fd, tag, tag_bytes, file_end)) return -1;
    return 0;
}

int finish_output_file(const char* path, const unsigned char* frame, size_t frame_bytes,
                       const unsigned char* tag, size_t tag_bytes) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = complete_stream_file(fd, 0, frame, frame_bytes, tag, tag_bytes);
    const int saved = errno;
    if (close(fd) != 0) {
        result = -1;
    } else {
        errno = saved;
    }
    return result;
}

}  // namespace krel
