/*
 * Decodes a whole MP3 stream held in memory with libmpg123 and gathers the samples, header facts
 * per frame and any error in one Decoded. Both public functions go through decode_with_mpg123 and
 * differ in the gapless flag and the leading bytes skipped. The stream is fed in one piece, then
 * pulled out frame by frame until the input runs dry. Parameters and accepted formats are set
 * before the handle is opened.
 */
#include "tests/support/decoder.h"

#include <mpg123.h>

#include <cstring>

namespace krel::test {

std::vector<int16_t> Decoded::channel(int c) const {
    std::vector<int16_t> out;
    // No format was ever reported, so there is nothing to split, and the division below would be
    // by zero.
    if (channels == 0) return out;
    out.reserve(pcm.size() / static_cast<size_t>(channels));
    // For stereo and c = 1 this takes indexes 1, 3, 5; c must lie from 0 to channels - 1.
    for (size_t i = static_cast<size_t>(c); i < pcm.size(); i += static_cast<size_t>(channels))
        out.push_back(pcm[i]);
    return out;
}

namespace {
// The static object runs mpg123_init during static initialization, before a test body makes its
// first handle.
struct Library {
    Library() { mpg123_init(); }
} library;
}  // namespace

namespace {

Decoded decode_with_mpg123(const std::vector<unsigned char>& mp3, size_t skip_leading,
                           bool gapless) {
    Decoded d;
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (mh == nullptr) {
        d.error = "mpg123_new failed";
        return d;
    }
    // No resynchronisation, signed 16-bit out; plain decoding has no gapless
    // trimming either.
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET | MPG123_NO_RESYNC | (gapless ? MPG123_GAPLESS : 0),
                 0);
    mpg123_param(mh, MPG123_RESYNC_LIMIT, 0, 0);
    // Clears the accepted formats so that just the rates below in signed 16-bit remain; the copy
    // into pcm relies on that sample size.
    mpg123_format_none(mh);
    for (long rate : {16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
        mpg123_format(mh, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) != MPG123_OK) {
        d.error = mpg123_strerror(mh);
        mpg123_delete(mh);
        return d;
    }
    // A skip past the end is clamped: skipping 500 of 417 bytes leaves size 0, and the feed is
    // then left out.
    const unsigned char* data =
        mp3.data() + (skip_leading < mp3.size() ? skip_leading : mp3.size());
    const size_t size = mp3.size() - (skip_leading < mp3.size() ? skip_leading : mp3.size());
    if (size > 0 && mpg123_feed(mh, data, size) != MPG123_OK) {
        d.error = mpg123_strerror(mh);
        mpg123_delete(mh);
        return d;
    }
    for (;;) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
        // Announces the format of the audio that follows and brings no samples, so no frame is
        // counted.
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            d.rate = static_cast<int>(rate);
            d.channels = channels;
            continue;
        }
        if (r == MPG123_OK) {
            mpg123_frameinfo fi;
            if (mpg123_info(mh, &fi) == MPG123_OK) {
                DecodedFrameInfo info;
                info.version = static_cast<int>(fi.version);
                info.layer = fi.layer;
                info.rate = static_cast<int>(fi.rate);
                info.mode = static_cast<int>(fi.mode);
                info.mode_ext = fi.mode_ext;
                info.framesize = fi.framesize;
                info.bitrate = fi.bitrate;
                info.emphasis = fi.emphasis;
                info.crc = (fi.flags & MPG123_CRC) != 0;
                info.copyright = (fi.flags & MPG123_COPYRIGHT) != 0;
                info.original = (fi.flags & MPG123_ORIGINAL) != 0;
                info.vbr_stream = fi.vbr != MPG123_CBR;
                d.info.push_back(info);
            }
            ++d.frames;
            const size_t n = bytes / sizeof(int16_t);
            const size_t old = d.pcm.size();
            d.pcm.resize(old + n);
            std::memcpy(d.pcm.data() + old, audio, n * sizeof(int16_t));
            continue;
        }
        // All input went in up front, so a request for more means the stream is used up: the
        // normal end.
        if (r == MPG123_NEED_MORE || r == MPG123_DONE) {
            d.ok = true;
            break;
        }
        d.error =
            std::string("decoder error: ") + mpg123_plain_strerror(r) + " / " + mpg123_strerror(mh);
        break;
    }
    long value = 0;
    double unused = 0;
    if (mpg123_getstate(mh, MPG123_ENC_DELAY, &value, &unused) == MPG123_OK) d.enc_delay = value;
    if (mpg123_getstate(mh, MPG123_ENC_PADDING, &value, &unused) == MPG123_OK)
        d.enc_padding = value;
    mpg123_delete(mh);
    return d;
}

}  // namespace

Decoded decode_mpg123(const std::vector<unsigned char>& mp3, size_t skip_leading) {
    return decode_with_mpg123(mp3, skip_leading, false);
}

Decoded decode_mpg123_gapless(const std::vector<unsigned char>& mp3) {
    return decode_with_mpg123(mp3, 0, true);
}

}  // namespace krel::test
