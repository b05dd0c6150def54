/*
 * Exercises the two completion calls on real files, since what matters is the bytes left on disk.
 * A test typically fills a temporary file, lets one call put a frame over the stream's first bytes
 * and a tag at the end, then reads the file back by path and compares it whole. The failure cases
 * check the -1 return, and most also check errno.
 */
#include "filelayer/file_completion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace krel {
namespace {

using Bytes = std::vector<unsigned char>;

struct TempPath {
    std::string path;
    explicit TempPath(const Bytes& bytes) {
        // mkstemp writes the name it chose over the six X's, so this has to be a writable array,
        // and the path can be copied only afterwards.
        char name[] = "/tmp/krel-completion-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempPath() { std::remove(path.c_str()); }
    Bytes bytes() const {
        // Reads at most 65536 bytes; a longer file would be compared cut short. The largest here
        // is 37 + 208 + 1251 + 128 = 1624 bytes.
        Bytes b(1 << 16);
        FILE* f = std::fopen(path.c_str(), "rb");
        b.resize(std::fread(b.data(), 1, b.size(), f));
        std::fclose(f);
        return b;
    }
};

// Counts up from first and wraps after 255: filled(208, 100) reaches 255 at index 155 and goes on
// with 0. The running values make misplaced bytes show up in a comparison.
Bytes filled(size_t n, unsigned char first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// The frame replaces the reserved head where the stream begins (behind a tag
// of the caller's, which stays), the stream's frames after it stay, and the
// tag goes at the end.
TEST(FileCompletion, TheFrameGoesOverTheHeadAndTheTagAtTheEnd) {
    const Bytes head(37, 'h');
    const Bytes reserved(208, 0);
    const Bytes frames = filled(3 * 417, 7);
    const Bytes frame = filled(208, 100);
    const Bytes tag = filled(128, 200);
    const struct {
        const char* what;
        size_t offset;
        bool with_frame, with_tag;
    } cases[] = {
        {"both behind a head", 37, true, true}, {"both at the start", 0, true, true},
        {"the frame alone", 37, true, false},   {"the tag alone", 0, false, true},
        {"neither", 37, false, false},
    };
    for (const auto& c : cases) {
        // Takes only the first offset bytes of the head, so offset 0 gives a file that begins with
        // the stream itself.
        Bytes file(head.begin(), head.begin() + static_cast<long>(c.offset));
        file.insert(file.end(), reserved.begin(), reserved.end());
        file.insert(file.end(), frames.begin(), frames.end());
        const TempPath temp(file);
        const int fd = open(temp.path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // A size of 0 stands for no frame or no tag, even though the pointer passed is still
        // valid.
        ASSERT_EQ(complete_stream_file(fd, static_cast<int64_t>(c.offset), frame.data(),
                                       c.with_frame ? frame.size() : 0, tag.data(),
                                       c.with_tag ? tag.size() : 0),
                  0)
            << c.what;
        close(fd);
        Bytes want(head.begin(), head.begin() + static_cast<long>(c.offset));
        want.insert(want.end(), c.with_frame ? frame.begin() : reserved.begin(),
                    c.with_frame ? frame.end() : reserved.end());
        want.insert(want.end(), frames.begin(), frames.end());
        if (c.with_tag) want.insert(want.end(), tag.begin(), tag.end());
        EXPECT_EQ(temp.bytes(), want) << c.what;
    }
}

// A stream shorter than the frame it is to carry is not that stream: nothing
// is written, the tag neither.
TEST(FileCompletion, AStreamShorterThanItsFrameIsRefused) {
    const TempPath temp(Bytes(100, 0));
    const Bytes frame = filled(208, 1);
    const Bytes tag = filled(128, 2);
    const int fd = open(temp.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Cleared first, so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(complete_stream_file(fd, 0, frame.data(), frame.size(), tag.data(), tag.size()), -1);
    EXPECT_EQ(errno, EIO);
    // Behind a head the stream is shorter still.
    EXPECT_EQ(complete_stream_file(fd, 60, frame.data(), 50, tag.data(), tag.size()), -1);
    close(fd);
    // The second call's 50 bytes would fit in the file's 100, but not in the 40 left after offset
    // 60.
    EXPECT_EQ(temp.bytes(), Bytes(100, 0));
}

// A full device refuses the tag: the call says so instead of passing.
TEST(FileCompletion, AWriteThatFailsIsReported) {
    const int fd = open("/dev/full", O_RDWR);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    const Bytes tag = filled(128, 2);
    errno = 0;
    // With no frame, the tag is the only thing to write, so ENOSPC must come from writing it.
    EXPECT_EQ(complete_stream_file(fd, 0, nullptr, 0, tag.data(), tag.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

TEST(FileCompletion, FinishOutputFileCompletesTheNamedFile) {
    const TempPath temp(filled(300, 0));
    const Bytes frame = filled(20, 90);
    const Bytes tag = filled(128, 3);
    ASSERT_EQ(
        finish_output_file(temp.path.c_str(), frame.data(), frame.size(), tag.data(), tag.size()),
        0);
    // This call takes no offset: the frame covers bytes 0 to 19, bytes 20 to 299 stay, and the tag
    // brings the file to 428.
    Bytes want = frame;
    const Bytes rest = filled(300, 0);
    want.insert(want.end(), rest.begin() + 20, rest.end());
    want.insert(want.end(), tag.begin(), tag.end());
    EXPECT_EQ(temp.bytes(), want);

    errno = 0;
    EXPECT_EQ(finish_output_file("/nonexistent/dir/out.mp3", nullptr, 0, tag.data(), tag.size()),
              -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(finish_output_file(nullptr, nullptr, 0, tag.data(), tag.size()), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace krel
