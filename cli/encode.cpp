#include "cli/encode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "audioio/audio_input.h"
#include "cli/component.h"
#include "cli/listing.h"
#include "cli/output_guard.h"
#include "cli/progress.h"
#include "cli/rates.h"
#include "cli/tags.h"
#include "filelayer/file_completion.h"
#include "filelayer/id3tag.h"
#include "krelcom/krelcom.h"

namespace krel::cli {

namespace {

constexpr int BLOCK_SAMPLES = 4096;            // samples per channel per read
constexpr int THREADED_BLOCK_SAMPLES = 65536;  // the same for a stream on several threads
constexpr size_t OUTPUT_ROOM_MAX = 64 << 20;   // growth limit of the output buffer

void warn(const std::string& name, const std::string& text) {
    std::fprintf(stderr, "%s: %s: warning: %s\n", PROGRAM, name.c_str(), text.c_str());
}

void print_warnings(const std::string& name, std::vector<std::string>* warnings) {
    for (const std::string& w : *warnings) warn(name, w);
    warnings->clear();
}

// How an encoder call ended, for the command line: the bytes it delivered,
// or why it could not.
enum class Delivered { bytes, out_of_memory, failed };

// Feeds (count -1: more room wanted) or flushes (KREL_E_INSUFFICIENT_BUFFER),
// growing the output buffer while the encoder asks for more room (it keeps
// its place, so the same call is simply repeated), up to OUTPUT_ROOM_MAX.
template <typename Call>
Delivered with_room(std::vector<unsigned char>* buf, int32_t* bytes, Call call) {
    for (;;) {
        int32_t written = 0;
        const HRESULT hr = call(buf->data(), static_cast<int32_t>(buf->size()), &written);
        const bool more_room = hr == KREL_E_INSUFFICIENT_BUFFER || (hr == S_OK && written < 0);
        if (hr == S_OK && written >= 0) {
            *bytes = written;
            return Delivered::bytes;
        }
        if (hr == E_OUTOFMEMORY) return Delivered::out_of_memory;
        if (!more_room || buf->size() >= OUTPUT_ROOM_MAX) return Delivered::failed;
        buf->resize(buf->size() * 2);
    }
}

// The input's name in messages.
std::string input_label(const std::string& input) { return input == "-" ? "stdin" : input; }

void out_of_memory(const std::string& name) {
    progress_close_line();
    std::fprintf(stderr, "%s: %s: out of memory\n", PROGRAM, name.c_str());
}

// What the encoder prints on standard error while it resolves a stream (its
// own texts for a refused value, warnings of a corrected one), held back
// until the command line knows whether it says the same in its own words.
class HeldErrors {
  public:
    HeldErrors() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = file_ != nullptr ? dup(STDERR_FILENO) : -1;
        if (saved_ >= 0 && dup2(fileno(file_), STDERR_FILENO) < 0) {
            close(saved_);
            saved_ = -1;
        }
    }
    ~HeldErrors() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    HeldErrors(const HeldErrors&) = delete;
    HeldErrors& operator=(const HeldErrors&) = delete;
    // Standard error is the terminal's again; what was held is dropped or shown.
    void drop() { restore(); }
    void show() {
        restore();
        if (file_ == nullptr) return;
        std::rewind(file_);
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;)
            std::fwrite(chunk, 1, n, stderr);
        std::fflush(stderr);
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

struct InputFile {
    std::FILE* file = nullptr;
    std::string name;
    struct stat st {};
    bool is_stdin = false;
    ~InputFile() {
        if (file != nullptr && !is_stdin) std::fclose(file);
    }
};

int open_input_file(const std::string& path, InputFile* f) {
    f->is_stdin = path == "-";
    f->name = f->is_stdin ? "stdin" : path;
    f->file = f->is_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (f->file == nullptr || fstat(fileno(f->file), &f->st) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, f->name.c_str(), std::strerror(errno));
        return EXIT_READ;
    }
    if (S_ISDIR(f->st.st_mode)) {
        std::fprintf(stderr, "%s: %s: is a directory\n", PROGRAM, f->name.c_str());
        return EXIT_READ;
    }
    return 0;
}

// The stream's parameters, from the options and the input. An id the
// object refuses, or the value 0 of PARAM_QUALITY, is named in *refused.
HRESULT configure(IKrelEncoder* e, const Options& o, const AudioInput& in, bool seekable,
                  uint32_t* refused) {
    // Every file that can be rewritten gets the information frame, CBR too.
    const int info_frame = o.no_info_frame || !seekable ? 0 : 1;
    const struct {
        uint32_t id;
        int32_t value;
        bool set;
    } values[] = {
        {PARAM_INPUT_CHANNELS, in.channels, true},
        {PARAM_INPUT_RATE, in.rate, true},
        {PARAM_OUTPUT_RATE, o.resample_hz, true},
        {PARAM_BITRATE, o.bitrate_kbps, true},
        {PARAM_VBR, o.vbr ? 1 : 0, true},
        {PARAM_VBR_QUALITY, o.vbr_quality, true},
        {PARAM_VBR_MIN_BITRATE, o.vbr_min_kbps, true},
        {PARAM_VBR_MAX_BITRATE, o.vbr_max_kbps, true},
        {PARAM_QUALITY, o.quality, true},
        {PARAM_CHANNEL_MODE, o.mode, o.mode >= 0},
        {PARAM_LOWPASS_FREQ, o.lowpass_hz, true},
        {PARAM_LOWPASS_WIDTH, o.lowpass_width_hz, true},
        {PARAM_HIGHPASS_FREQ, o.highpass_hz, true},
        {PARAM_HIGHPASS_WIDTH, o.highpass_width_hz, true},
        {PARAM_VBR_INFO_FRAME, info_frame, true},
        {PARAM_INFO_FRAME, info_frame, true},
        {PARAM_CRC, o.crc ? 1 : 0, true},
        {PARAM_THREADS, o.threads < 0 ? 1 : o.threads, true},
    };
    for (const auto& v : values) {
        if (!v.set) continue;
        const HRESULT hr = e->SetParameter(v.id, v.value);
        if (FAILED(hr)) {
            *refused = v.id;
            return hr;
        }
    }
    return S_OK;
}

// Drops the temporary file however the encode leaves (a no-op once the
// file is committed or dropped): memory running out on the way must not
// leave it behind.
struct OutputRelease {
    Output* out;
    ~OutputRelease() { output_abort(out); }
};

// Frees the reader's state however the encode leaves.
struct InputRelease {
    AudioInput* in;
    ~InputRelease() { input_close(in); }
};

int encode_stream(const Job& job, const Options& o, bool terminal) {
    InputFile file;
    if (const int status = open_input_file(job.input, &file)) return status;
    AudioInput in;
    const InputRelease release_input{&in};
    std::string why;
    const std::string in_name =
        file.name[0] == '-' && !file.is_stdin ? "./" + file.name : file.name;
    if (!input_open(&in, file.file, file.name, o.input, &why)) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, file.name.c_str(), why.c_str());
        return EXIT_READ;
    }
    print_warnings(file.name, &in.warnings);
    if (in.rate < KREL_MIN_INPUT_RATE) {
        std::fprintf(stderr,
                     "%s: %s: a sample rate of %d Hz: the lowest that can be encoded is %d Hz\n",
                     PROGRAM, file.name.c_str(), in.rate, static_cast<int>(KREL_MIN_INPUT_RATE));
        return EXIT_READ;
    }

    Output out;
    const OutputRelease release_output{&out};
    if (const int status = output_plan(job.output, &file.st, o.force, &out)) return status;

    TagSet tags = o.tags;
    tags_merge(&tags, in.tags);
    const bool want_v1 = tags_any(tags) && !o.id3v2_only;
    bool want_v2 = tags_any(tags) && !o.id3v1_only;

    // The stream's encoder object.
    Component encoder;
    if (FAILED(component_create(&encoder))) {
        out_of_memory(file.name);
        return EXIT_WRITE;
    }
    IKrelEncoder* const enc = encoder.encoder;
    const bool seekable = output_seekable(&out);
    uint32_t refused_id = 0;
    const HRESULT configured = configure(enc, o, in, seekable, &refused_id);
    if (configured == E_OUTOFMEMORY) {
        out_of_memory(file.name);
        return EXIT_WRITE;
    }
    if (FAILED(configured)) {
        if (refused_id == PARAM_QUALITY && o.quality == 0) {
            std::fprintf(stderr, "%s: the encoder refuses quality level 0; use 1 to 9\n", PROGRAM);
            return EXIT_QUALITY_ZERO;
        }
        std::fprintf(stderr, "%s: the encoder refused the configuration\n", PROGRAM);
        return EXIT_REFUSED;
    }
    KrelStreamDescription d{};
    d.size = sizeof d;
    {
        HeldErrors held;
        const HRESULT initialised = enc->Initialize();
        if (initialised == E_OUTOFMEMORY) {
            held.drop();
            out_of_memory(file.name);
            return EXIT_WRITE;
        }
        const HRESULT described = encoder.details->GetDescription(&d);
        if (FAILED(initialised)) {
            held.drop();
            // A bitrate the output rate cannot take is named in our words;
            // any other refusal in the encoder's.
            if (described == S_FALSE) {
                if (const int status =
                        check_stream_rates(d, o.vbr_min_kbps, o.vbr_max_kbps, file.name))
                    return status;
            }
            held.show();
            if (described == S_FALSE && d.refused == 2) {
                std::fprintf(stderr, "%s: the encoder refuses quality level 0; use 1 to 9\n",
                             PROGRAM);
                return EXIT_QUALITY_ZERO;
            }
            std::fprintf(stderr, "%s: the encoder refused the configuration\n", PROGRAM);
            return EXIT_REFUSED;
        }
        held.show();
        if (described != S_OK) {
            std::fprintf(stderr, "%s: the encoder refused the configuration\n", PROGRAM);
            return EXIT_REFUSED;
        }
    }
    // From here on, the stream as resolved.
    if (!seekable && !o.no_info_frame) {
        warn(out.name,
             "the output cannot seek, so this stream carries no information frame "
             "(players cannot seek it, show its length or trim its padding)");
    }
    // The loudness: measured here, in the same pass as the encode, unless an
    // album's first pass did. A stream that is not rewritten has its tags
    // written before the audio, when the encode has measured nothing yet.
    GainTags gain = job.gain;
    const bool measure = o.replay_gain && !gain.track && seekable;
    if (o.replay_gain && !gain.track && !seekable) {
        warn(out.name, "the output cannot be rewritten, so it carries no ReplayGain tags");
    }
    LoudnessMeter meter = measure ? loudness_meter(in.channels, in.rate) : LoudnessMeter{};
    const int reserved_bytes = d.info_frame_bytes;
    krel::Id3Tag v1_tag{};
    krel::Id3Tag* v1 = &v1_tag;
    std::vector<std::string> tag_warnings;
    if (want_v1) {
        id3v1_fill(tags, v1, &tag_warnings);
        print_warnings(out.name, &tag_warnings);
    } else {
        v1->enabled = 0;
    }

    const bool show = terminal && !o.quiet && isatty(STDERR_FILENO);
    if (show) {
        const std::string shown_out = out.kind == OutputKind::STDOUT ? "stdout" : out.name;
        std::fprintf(stderr, "Encoding %s to %s\n  %s\n", in_name.c_str(), shown_out.c_str(),
                     settings_line(d).c_str());
        if (o.verbose)
            print_configuration(d, in_name, out.kind == OutputKind::STDOUT ? "-" : out.name);
    }
    auto fail = [&](int code) {
        progress_close_line();
        output_abort(&out);
        return code;
    };
    // The encoder's failures in its stream: memory said as such, the rest as
    // output it could not deliver.
    auto encoder_failed = [&](Delivered why_not) {
        if (why_not == Delivered::out_of_memory) {
            out_of_memory(file.name);
        } else {
            progress_close_line();
            std::fprintf(stderr, "%s: the encoder could not deliver its output\n", PROGRAM);
        }
        return fail(EXIT_WRITE);
    };
    if (const int status = output_open(&out)) return fail(status);

    // The ReplayGain TXXX frames go into the version 2 tag: the gains of an
    // album's first pass are known now; a track this encode measures holds
    // its place with texts of the widest form, and the tag is written again
    // in place, at its size, once the gains are known.
    auto set_gain_tags = [&](const GainTags& g) {
        if (o.id3v1_only) return;
        tags.user_texts = replaygain_texts(g);
        if (!tags.user_texts.empty()) want_v2 = true;
    };
    if (gain.track) {
        set_gain_tags(gain);
    } else if (measure) {
        set_gain_tags(GainTags{true, -99.99, 9.999999, false, 0, 0});
    }
    // Every output takes the same road: the version 2 tag, the stream, the
    // version 1 tag, then (files) the information frame over the reserved
    // head; all of it in the temporary file, checked, before the rename.
    if (want_v2) {
        const std::vector<unsigned char> v2 = id3v2_render(tags);
        if (!output_write(&out, v2.data(), v2.size())) return fail(EXIT_WRITE);
    }
    const uint64_t head_bytes = out.bytes;

    Progress progress;
    progress_begin(&progress, show, in.total_samples, in.rate);
    // A stream on several threads overlaps the frames of one feeding call:
    // longer calls keep more of them in flight. Only a regular file is read
    // in long blocks; a pipe or device keeps the short ones, so that a slow
    // source shows its progress as it comes.
    const int threads = o.threads < 0 ? 1 : o.threads;
    const int block = threads != 1 && in.seekable ? THREADED_BLOCK_SAMPLES : BLOCK_SAMPLES;
    std::vector<int16_t> left(block), right(block);
    std::vector<unsigned char> buf(256 * 1024);
    int32_t frames = 0;
    auto frames_coded = [&]() {
        int64_t taken = 0;
        int32_t coded = 0;
        if (SUCCEEDED(encoder.details->GetProgress(&taken, &coded))) frames = coded;
        return frames;
    };
    for (;;) {
        const int n = input_read(&in, left.data(), right.data(), block, &why);
        if (n < 0) {
            progress_close_line();
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, file.name.c_str(), why.c_str());
            return fail(EXIT_READ);
        }
        if (!in.warnings.empty()) {
            progress_close_line();
            print_warnings(file.name, &in.warnings);
        }
        if (n == 0) break;
        // Before the encoder sees them: its down-mix may rewrite the arrays.
        if (measure) loudness_add(&meter, left.data(), right.data(), n);
        int32_t bytes = 0;
        const Delivered fed =
            with_room(&buf, &bytes, [&](unsigned char* dest, int32_t room, int32_t* written) {
                return enc->EncodeBuffer(left.data(), right.data(), n, dest, room, written);
            });
        if (fed != Delivered::bytes) return encoder_failed(fed);
        if (!output_write(&out, buf.data(), static_cast<size_t>(bytes))) return fail(EXIT_WRITE);
        progress_update(&progress, in.samples_read, frames_coded());
    }
    // Every sample is measured: the track gain goes into the information
    // frame, which the encoder completes as the stream ends.
    const bool measured = measure && loudness_track(meter, &gain);
    if (seekable && gain.track && reserved_bytes > 0 &&
        FAILED(encoder.details->SetTrackGain(gain.track_gain_db))) {
        return encoder_failed(Delivered::failed);
    }
    int32_t bytes = 0;
    const Delivered flushed =
        with_room(&buf, &bytes, [&](unsigned char* dest, int32_t room, int32_t* written) {
            return enc->EncodeFinish(dest, room, written);
        });
    if (flushed != Delivered::bytes) return encoder_failed(flushed);
    if (!output_write(&out, buf.data(), static_cast<size_t>(bytes))) return fail(EXIT_WRITE);
    frames_coded();
    progress_end(&progress, in.samples_read, frames);
    const uint64_t stream_bytes = out.bytes - head_bytes;
    input_close(&in);

    if (!seekable) {
        // Only files are completed; here the tag simply follows.
        if (want_v1) {
            krel::id3_tag_render(v1);
            if (!output_write(&out, v1->image, krel::ID3_TAG_BYTES)) return fail(EXIT_WRITE);
        }
    } else {
        if (measure && !measured) {
            progress_close_line();
            warn(out.name, "no loudness to measure (silence): no ReplayGain tags");
        }
        const char* const completed =
            reserved_bytes > 0 ? "information frame or the ID3v1 tag" : "ID3v1 tag";
        auto cannot_complete = [&](int err) {
            std::fprintf(stderr, "%s: %s: cannot complete the %s: %s\n", PROGRAM, out.name.c_str(),
                         completed, std::strerror(err));
            return fail(EXIT_WRITE);
        };
        unsigned char info_frame[1440];
        int32_t info_bytes = 0;
        if (reserved_bytes > 0) {
            const HRESULT hr =
                encoder.info->GetInfoFrame(info_frame, sizeof info_frame, &info_bytes);
            if (hr == E_OUTOFMEMORY) {
                out_of_memory(out.name);
                return fail(EXIT_WRITE);
            }
            // Only a stream without an audio frame has no frame to complete.
            if (FAILED(hr)) return cannot_complete(EIO);
        }
        if (want_v1) krel::id3_tag_render(v1);
        if (!output_flush(&out)) return fail(EXIT_WRITE);
        if (krel::complete_stream_file(fileno(out.file), static_cast<int64_t>(head_bytes),
                                       info_frame, static_cast<size_t>(info_bytes),
                                       want_v1 ? v1->image : nullptr,
                                       want_v1 ? krel::ID3_TAG_BYTES : 0) != 0) {
            return cannot_complete(errno);
        }
        if (want_v1) out.bytes += krel::ID3_TAG_BYTES;
        if (measure && !o.id3v1_only) {
            // The measured gains (none for silence) over the texts that held
            // their place, the tag at the size it was written.
            set_gain_tags(gain);
            const std::vector<unsigned char> v2 = id3v2_render(tags, head_bytes);
            if (v2.size() != head_bytes || pwrite(fileno(out.file), v2.data(), v2.size(), 0) !=
                                               static_cast<ssize_t>(v2.size())) {
                std::fprintf(stderr, "%s: %s: cannot write the ReplayGain tags\n", PROGRAM,
                             out.name.c_str());
                return fail(EXIT_WRITE);
            }
        }
    }
    if (const int status = output_finish_stream(&out)) return fail(status);
    if (const int status = output_commit(&out, o.force)) return fail(status);

    if (!o.quiet) {
        const double seconds = static_cast<double>(in.samples_read) / in.rate;
        const double frame_seconds = static_cast<double>(d.frame_samples) / d.output_rate_hz;
        const double audio_bytes = static_cast<double>(stream_bytes) - reserved_bytes;
        const double kbps = frames > 0 ? audio_bytes * 8 / (frames * frame_seconds) / 1000 : 0;
        std::string rate = khz_text(d.output_rate_hz);
        if (d.output_rate_hz != in.rate) rate += " (resampled from " + khz_text(in.rate) + ")";
        std::string clipped;
        if (in.clipped > 0) clipped = ", " + std::to_string(in.clipped) + " samples clipped";
        if (gain.track) clipped += ", track gain " + gain_text(gain.track_gain_db);
        std::fprintf(stderr, "%s: %.1f s, %d frames, %s, %.1f kbit/s average, %llu bytes%s\n",
                     out.name.c_str(), seconds, frames, rate.c_str(), kbps,
                     static_cast<unsigned long long>(out.bytes), clipped.c_str());
    }
    return in.ended_early ? EXIT_INCOMPLETE : EXIT_DONE;
}

}  // namespace

int encode_job(const Job& job, const Options& o, bool terminal) {
    // Memory that cannot be had ends this file's encode, not the process
    // (nor a batch's other files).
    try {
        return encode_stream(job, o, terminal);
    } catch (const std::bad_alloc&) {
        out_of_memory(input_label(job.input));
        return EXIT_WRITE;
    }
}

}  // namespace krel::cli
