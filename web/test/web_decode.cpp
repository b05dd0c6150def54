// Decodes an MP3 file with libmpg123 for the browser tests: the first
// channel's 16-bit samples to standard output, "RATE CHANNELS FRAMES" to
// standard error. Exit status 1 when the file does not decode.
#include <mpg123.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_decode FILE.mp3\n");
        return 2;
    }
    if (mpg123_init() != MPG123_OK) return 1;
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (h == nullptr) return 1;
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    if (mpg123_open(h, argv[1]) != MPG123_OK) {
        std::fprintf(stderr, "web_decode: %s\n", mpg123_strerror(h));
        return 1;
    }
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(h, &rate, &channels, &encoding) != MPG123_OK) return 1;
    mpg123_format_none(h);
    mpg123_format(h, rate, channels, MPG123_ENC_SIGNED_16);
    std::vector<unsigned char> buffer(1 << 16);
    long frames = 0;
    for (;;) {
        size_t done = 0;
        const int r = mpg123_read(h, buffer.data(), buffer.size(), &done);
        const short* s = reinterpret_cast<const short*>(buffer.data());
        const size_t n = done / (2 * static_cast<size_t>(channels));
        for (size_t i = 0; i < n; ++i) std::fwrite(&s[i * channels], 2, 1, stdout);
        frames += static_cast<long>(n);
        if (r == MPG123_DONE) break;
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT) {
            std::fprintf(stderr, "web_decode: %s\n", mpg123_strerror(h));
            return 1;
        }
    }
    std::fprintf(stderr, "%ld %d %ld\n", rate, channels, frames);
    mpg123_close(h);
    mpg123_delete(h);
    return 0;
}
