/*
 * Decodes an MP3 stream with libmad into the same Decoded record that the libmpg123 path fills.
 * Each frame passes from the stream to the frame decoder, then to the synthesis, and to_pcm turns
 * its fixed-point output into interleaved 16-bit samples. Rate and channel count are taken from
 * the first decoded frame.
 */
#include <mad.h>

#include <cstring>

#include "tests/support/decoder.h"

namespace krel::test {

namespace {

// Adds half an output step, clips, then drops the low 13 of libmad's 28 fraction bits: 0.5 becomes
// 16384, and 1.0 is clipped to 32767.
int16_t to_pcm(mad_fixed_t sample) {
    // Round to 16 bits and clip.
    sample += (1L << (MAD_F_FRACBITS - 16));
    if (sample >= MAD_F_ONE)
        sample = MAD_F_ONE - 1;
    else if (sample < -MAD_F_ONE)
        sample = -MAD_F_ONE;
    return static_cast<int16_t>(sample >> (MAD_F_FRACBITS + 1 - 16));
}

}  // namespace

Decoded decode_libmad(const std::vector<unsigned char>& mp3) {
    Decoded d;
    // The decoder reads a few bytes past the last frame: give it a guard.
    std::vector<unsigned char> data(mp3);
    data.resize(data.size() + MAD_BUFFER_GUARD, 0);
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    // The stream keeps pointers into data, which must not be resized from here on.
    mad_stream_buffer(&stream, data.data(), data.size());
    bool first = true;
    for (;;) {
        if (mad_frame_decode(&frame, &stream) != 0) {
            // Running out of buffer is the normal end of the loop, not an error.
            if (stream.error == MAD_ERROR_BUFLEN) break;
            if (MAD_RECOVERABLE(stream.error)) {
                // Before the first frame: leading bytes (a reserved frame). After the
                // last one: the guard bytes.
                const bool in_guard = stream.this_frame >= data.data() + mp3.size();
                if (first || in_guard) continue;
                d.error = std::string("libmad: ") + mad_stream_errorstr(&stream) + " in frame " +
                          std::to_string(d.frames);
                break;
            }
            d.error = std::string("libmad: ") + mad_stream_errorstr(&stream);
            break;
        }
        first = false;
        mad_synth_frame(&synth, &frame);
        if (d.rate == 0) {
            d.rate = static_cast<int>(synth.pcm.samplerate);
            d.channels = synth.pcm.channels;
        }
        ++d.frames;
        for (unsigned i = 0; i < synth.pcm.length; ++i) {
            for (int c = 0; c < synth.pcm.channels; ++c)
                d.pcm.push_back(to_pcm(synth.pcm.samples[c][i]));
        }
    }
    // A stream without a single decodable frame is not ok, even with no error recorded.
    d.ok = d.error.empty() && d.frames > 0;
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return d;
}

}  // namespace krel::test
