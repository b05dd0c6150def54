/*
 * Builds audio files in memory as byte strings, so that one signal can be offered to a reader in
 * several containers. A 16-bit tone pair is widened to the wanted sample format, then serialized
 * in the byte order and signedness of the container, and a header is put around it. FLAC takes the
 * integer samples directly through libFLAC instead. Inner chunks are finished before the outer
 * ones, because each size field is taken from the bytes already built. No state is kept between
 * calls.
 */
#include "tests/support/audio_files.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <cmath>
#include <cstring>

#include "audioio/portableio.h"

namespace krel::test {

// The frame count is truncated: 0.5 s at 44100 Hz gives 22050 frames. The peaks of 9000 and 7000
// stay well inside 16 bits, so the casts lose nothing.
Pcm make_pcm(int channels, int rate, double seconds) {
    Pcm p{channels, rate, {}, {}};
    const size_t n = static_cast<size_t>(seconds * rate);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        p.left.push_back(static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 440 * t))));
        p.right.push_back(static_cast<int16_t>(std::lround(7000 * std::sin(2 * M_PI * 700 * t))));
    }
    // Mono keeps one signal in both vectors, so code that compares either side sees the 440 Hz
    // tone.
    if (channels == 1) p.right = p.left;
    return p;
}

Samples widen(const Pcm& p, int bits, bool is_float) {
    Samples s;
    s.channels = p.channels;
    s.rate = p.rate;
    s.bits = bits;
    s.is_float = is_float;
    for (size_t i = 0; i < p.size(); ++i) {
        for (int c = 0; c < p.channels; ++c) {
            // Channel 0 is the left vector and any later channel the right, which gives
            // interleaved order: L0 R0 L1 R1.
            const int16_t v = c == 0 ? p.left[i] : p.right[i];
            if (is_float) {
                s.floats.push_back(v / 32768.0);
            } else {
                // Scaling up multiplies because left-shifting a negative value is not portable: -3
                // at 24 bits becomes -768. Below 16 bits the low bits are dropped, rounding down:
                // -300 at 8 bits becomes -2.
                s.ints.push_back(bits >= 16 ? static_cast<int64_t>(v) * (int64_t{1} << (bits - 16))
                                            : v >> (16 - bits));
            }
        }
    }
    return s;
}

namespace {

// Writes the low `bytes` bytes of v and drops the rest, so a negative sample cast to uint64_t
// comes out in two's complement: -2 in two bytes is FE FF.
void put_le(std::string* s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_be(std::string* s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The sample data in the given byte order.
std::string sample_bytes(const Samples& s, bool big_endian, bool is_signed) {
    std::string out;
    const int bytes = s.bits / 8;
    const size_t n = s.is_float ? s.floats.size() : s.ints.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char image[8];
        uint64_t u;
        if (s.is_float) {
            if (bytes == 4) {
                krel::audioio::float32_to_bytes(s.floats[i], image);
            } else {
                krel::audioio::float64_to_bytes(s.floats[i], image);
            }
            // The image is read most significant byte first into an integer, so floats go through
            // the same byte-order step as integers.
            u = 0;
            for (int b = 0; b < bytes; ++b) u = (u << 8) | image[b];
        } else {
            int64_t v = s.ints[i];
            // Unsigned samples are offset by half the range: at 8 bits, -128, 0 and 127 become 0,
            // 128 and 255.
            if (!is_signed) v += int64_t{1} << (s.bits - 1);
            u = static_cast<uint64_t>(v);
        }
        if (big_endian) {
            put_be(&out, u, bytes);
        } else {
            put_le(&out, u, bytes);
        }
    }
    return out;
}

}  // namespace

std::string interleaved16(const Pcm& p) { return sample_bytes(widen(p, 16), false, true); }

std::string make_wav(const Samples& s, const WavLayout& form) {
    // 8-bit WAV samples are unsigned.
    std::string data = sample_bytes(s, false, s.bits != 8 || s.is_float);
    // Bytes per frame over all channels: 24-bit stereo gives 6, and a byte rate of 264600 at 44100
    // Hz.
    const unsigned block = static_cast<unsigned>(s.bits / 8 * s.channels);
    const unsigned tag = form.format_tag != 0 ? form.format_tag : s.is_float ? 3 : 1;
    std::string fmt;
    // An extensible header carries 0xFFFE here and moves the real tag to the start of the GUID
    // below.
    put_le(&fmt, form.extensible ? 0xFFFE : tag, 2);
    put_le(&fmt, static_cast<unsigned>(s.channels), 2);
    put_le(&fmt, static_cast<uint32_t>(s.rate), 4);
    put_le(&fmt, static_cast<uint32_t>(s.rate) * block, 4);
    put_le(&fmt, block, 2);
    put_le(&fmt, static_cast<unsigned>(s.bits), 2);
    if (form.extensible) {
        put_le(&fmt, 22, 2);                             // extension size
        put_le(&fmt, static_cast<unsigned>(s.bits), 2);  // valid bits
        // Front centre for mono, front left plus front right otherwise.
        put_le(&fmt, s.channels == 1 ? 4 : 3, 4);        // speaker mask
        const unsigned char guid[16] = {static_cast<unsigned char>(tag),
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0x10,
                                        0,
                                        0x80,
                                        0,
                                        0,
                                        0xAA,
                                        0,
                                        0x38,
                                        0x9B,
                                        0x71};
        fmt.append(reinterpret_cast<const char*>(guid), 16);
    }
    std::string body = "WAVE";
    if (form.odd_chunk) {
        body += "LIST";  // an unknown chunk of odd size, then its pad byte
        put_le(&body, 5, 4);
        body += "INFOx";
        body.push_back('\0');
    }
    body += "fmt ";
    put_le(&body, fmt.size(), 4);
    body += fmt;
    body += "data";
    // The declared size ignores drop_tail, so a cut file still announces the full sample data.
    put_le(&body, form.data_size == DATA_SIZE_EXACT ? data.size() : form.data_size, 4);
    // drop_tail must not exceed the data size, since the subtraction is unsigned.
    body += data.substr(0, data.size() - form.drop_tail);
    body += form.after_data;
    std::string file = "RIFF";
    // The exact size counts everything after this field, including after_data and any cut. An
    // overridden data size also sets this field to its maximum, as in a streamed file of unknown
    // length.
    put_le(&file, form.data_size == DATA_SIZE_EXACT ? body.size() : 0xFFFFFFFFu, 4);
    return file + body;
}

std::string make_wav(const Pcm& p, const WavLayout& form) { return make_wav(widen(p, 16), form); }

// compression must be empty or a four-character type, as it is copied unpadded into COMM. Only
// "sowt" switches the samples to little-endian; the header fields stay big-endian.
std::string make_aiff(const Samples& s, const AiffLayout& form) {
    const bool aifc = !form.compression.empty();
    const bool little = form.compression == "sowt";
    const std::string data = sample_bytes(s, !little, true);
    std::string comm;
    put_be(&comm, static_cast<unsigned>(s.channels), 2);
    put_be(&comm, s.frames(), 4);
    put_be(&comm, static_cast<unsigned>(s.bits), 2);
    unsigned char rate[10];
    // AIFF stores the sample rate as an 80-bit extended float, hence the ten bytes.
    krel::audioio::float80_to_bytes(s.rate, rate);
    comm.append(reinterpret_cast<const char*>(rate), 10);
    if (aifc) {
        comm += form.compression;
        comm += std::string("\x04none", 5);  // the name as a Pascal string, padded to even
        comm.push_back('\0');
    }
    std::string chunks_comm = "COMM";
    put_be(&chunks_comm, comm.size(), 4);
    chunks_comm += comm;
    std::string ssnd = "SSND";
    // The 8 covers the offset and block size fields that precede the samples.
    put_be(&ssnd, data.size() + 8, 4);
    put_be(&ssnd, 0, 4);  // offset
    put_be(&ssnd, 0, 4);  // block size
    ssnd += data;
    // The pad byte keeps the next chunk on an even offset and is not counted in the chunk size: 3
    // data bytes give a size of 11 and 12 bytes written.
    if (data.size() & 1) ssnd.push_back('\0');
    std::string body = aifc ? "AIFC" : "AIFF";
    if (aifc) {
        body += "FVER";
        put_be(&body, 4, 4);
        put_be(&body, 0xA2805140u, 4);
    }
    body += form.sound_first ? ssnd + chunks_comm : chunks_comm + ssnd;
    std::string file = "FORM";
    put_be(&file, body.size(), 4);
    return file + body;
}

std::string make_raw(const Samples& s, bool big_endian, bool is_signed) {
    return sample_bytes(s, big_endian, is_signed);
}

namespace {

// libFLAC hands back the client pointer given at init, here the output string, which must
// therefore outlive the encoder's last write.
FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                          size_t bytes, unsigned, unsigned, void* data) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

}  // namespace

std::string make_flac(const Samples& s, const std::vector<std::string>& comments) {
    std::string out;
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, static_cast<unsigned>(s.channels));
    FLAC__stream_encoder_set_bits_per_sample(enc, static_cast<unsigned>(s.bits));
    FLAC__stream_encoder_set_sample_rate(enc, static_cast<unsigned>(s.rate));
    // There is no seek callback, so the stream header cannot be rewritten at the end; the frame
    // count has to be given before init to appear in it.
    FLAC__stream_encoder_set_total_samples_estimate(enc, s.frames());
    FLAC__StreamMetadata* vc = nullptr;
    if (!comments.empty()) {
        vc = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        for (const std::string& c : comments) {
            FLAC__StreamMetadata_VorbisComment_Entry e;
            e.length = static_cast<FLAC__uint32>(c.size());
            e.entry = reinterpret_cast<FLAC__byte*>(const_cast<char*>(c.c_str()));
            // The last argument asks libFLAC to copy the entry, so the caller's string is neither
            // kept nor freed.
            FLAC__metadata_object_vorbiscomment_append_comment(vc, e, true);
        }
        // Metadata must be set before init. The encoder does not take ownership, so vc is freed
        // only after the encoder is deleted.
        FLAC__stream_encoder_set_metadata(enc, &vc, 1);
    }
    if (FLAC__stream_encoder_init_stream(enc, flac_write, nullptr, nullptr, nullptr, &out) ==
        FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        std::vector<FLAC__int32> block;
        for (int64_t v : s.ints) block.push_back(static_cast<FLAC__int32>(v));
        // The count is frames per channel, not the number of values in block.
        FLAC__stream_encoder_process_interleaved(enc, block.data(),
                                                 static_cast<unsigned>(s.frames()));
        // Finishing flushes the last, partly filled block through flac_write, so out is complete
        // only after this call.
        FLAC__stream_encoder_finish(enc);
    }
    FLAC__stream_encoder_delete(enc);
    if (vc != nullptr) FLAC__metadata_object_delete(vc);
    return out;
}

}  // namespace krel::test
