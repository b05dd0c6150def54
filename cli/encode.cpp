#include "cli/encode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "audioio/audio_input.h"
#include "cli/output_guard.h"
#include "cli/progress.h"
#include "cli/rates.h"
#include "cli/tags.h"
#include "engine/frame_tables.h"
#include "engine/krel.h"
#include "engine/resolve.h"
#include "engine/status.h"
#include "engine/stream_context.h"
#include "engine/vbrtag.h"
#include "filelayer/file_completion.h"
#include "filelayer/id3tag.h"

namespace krel::cli {

namespace {

constexpr int BLOCK_SAMPLES = 4096;           // samples per channel per read
constexpr int THREADED_BLOCK_SAMPLES = 65536;  // the same for a stream on several threads
constexpr size_t OUTPUT_ROOM_MAX = 64 << 20;  // growth limit of the output buffer

void warn(const std::string& name, const std::string& text) {
    std::fprintf(stderr, "%s: %s: warning: %s\n", PROGRAM, name.c_str(), text.c_str());
}

void print_warnings(const std::string& name, std::vector<std::string>* warnings) {
    for (const std::string& w : *warnings) warn(name, w);
    warnings->clear();
}

// Feeds or flushes, growing the output buffer while the engine asks for more
// room (it keeps its place, so the same call is simply repeated). The bytes
// delivered, or -1 when the engine failed or wanted more room than we give.
template <typename Call>
int with_room(std::vector<unsigned char>* buf, Call call) {
    for (;;) {
        int written = 0;
        const krel::Status status = call(buf->data(), static_cast<int>(buf->size()), &written);
        if (status == krel::Status::ok) return written;
        if (status != krel::Status::output_full || buf->size() >= OUTPUT_ROOM_MAX) return -1;
        buf->resize(buf->size() * 2);
    }
}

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

void configure(krel::EncoderConfig* config, const Options& o, const AudioInput& in) {
    krel::encoder_set_defaults(config);
    config->input_channels = in.channels;
    config->input_rate_hz = in.rate;
    if (in.total_samples < 0xFFFFFFFFu) {
        config->sample_count_hint = static_cast<uint32_t>(in.total_samples);
    }
    config->output_rate_hz = o.resample_hz;
    config->bitrate_kbps = o.bitrate_kbps;
    config->vbr_enabled = o.vbr ? 1 : 0;
    config->vbr_quality = o.vbr_quality;
    config->vbr_min_kbps = o.vbr_min_kbps;
    config->vbr_max_kbps = o.vbr_max_kbps;
    config->quality_level = o.quality;
    if (o.mode >= 0) config->channel_mode = o.mode;
    config->lowpass_hz = o.lowpass_hz;
    config->lowpass_width_hz = o.lowpass_width_hz;
    config->highpass_hz = o.highpass_hz;
    config->highpass_width_hz = o.highpass_width_hz;
    // Every file that can be rewritten gets the information frame, CBR too.
    config->write_vbr_info = o.no_info_frame ? 0 : 1;
    config->write_info_frame = o.no_info_frame ? 0 : 1;
    config->crc_protected = o.crc ? 1 : 0;
    config->threads = o.threads < 0 ? 1 : o.threads;
    // The progress line is ours: it knows the input's length and the terminal.
    config->quiet = 1;
}

// The settings a terminal shows before the progress line, in the command
// line's own words.
void print_settings(const krel::EncoderConfig& c, const std::string& in, const std::string& out) {
    static const char* const MODES[4] = {"stereo", "joint stereo", "dual channel", "mono"};
    std::string line = khz_text(c.output_rate_hz) + " " + MODES[c.channel_mode & 3] + ", ";
    if (c.vbr_enabled) {
        line += "VBR quality " + std::to_string(c.vbr_quality) + " (" +
                std::to_string(krel::BITRATE_TABLE[c.version_id][c.vbr_min_index]) + " to " +
                std::to_string(krel::BITRATE_TABLE[c.version_id][c.vbr_max_index]) + " kbit/s)";
    } else {
        line += std::to_string(c.bitrate_kbps) + " kbit/s";
    }
    line += ", quality " + std::to_string(c.quality_level);
    if (c.rate_ratio != 1.0f) {
        line +=
            ", resampled from " +
            khz_text(static_cast<int>(static_cast<float>(c.output_rate_hz) * c.rate_ratio + 0.5f));
    }
    // The filters' band edges are fractions of the half rate.
    const float half_rate_hz = static_cast<float>(c.output_rate_hz) / 2.0f;
    if (c.lowpass_start > 0.0f) {
        line += ", lowpass " +
                std::to_string(static_cast<int>(c.lowpass_start * half_rate_hz + 0.5f)) + " Hz";
    }
    if (c.highpass_end > 0.0f) {
        line += ", highpass " +
                std::to_string(static_cast<int>(c.highpass_end * half_rate_hz + 0.5f)) + " Hz";
    }
    std::fprintf(stderr, "Encoding %s to %s\n  %s\n", in == "-" ? "stdin" : in.c_str(), out.c_str(),
                 line.c_str());
}

// Drops the temporary file however the encode leaves (a no-op once the
// file is committed or dropped): memory running out on the way must not
// leave it behind.
struct OutputRelease {
    Output* out;
    ~OutputRelease() { output_abort(out); }
};

int encode_stream(const Job& job, const Options& o, bool terminal) {
    InputFile file;
    if (const int status = open_input_file(job.input, &file)) return status;
    AudioInput in;
    std::string why;
    const std::string in_name =
        file.name[0] == '-' && !file.is_stdin ? "./" + file.name : file.name;
    if (!input_open(&in, file.file, file.name, o.input, &why)) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, file.name.c_str(), why.c_str());
        input_close(&in);
        return EXIT_READ;
    }
    print_warnings(file.name, &in.warnings);
    if (in.rate < krel::MIN_INPUT_RATE_HZ) {
        std::fprintf(stderr,
                     "%s: %s: a sample rate of %d Hz: the lowest that can be encoded is %d Hz\n",
                     PROGRAM, file.name.c_str(), in.rate, krel::MIN_INPUT_RATE_HZ);
        input_close(&in);
        return EXIT_READ;
    }

    Output out;
    const OutputRelease release_output{&out};
    if (const int status = output_plan(job.output, &file.st, o.force, &out)) {
        input_close(&in);
        return status;
    }

    TagSet tags = o.tags;
    tags_merge(&tags, in.tags);
    const bool want_v1 = tags_any(tags) && !o.id3v2_only;
    bool want_v2 = tags_any(tags) && !o.id3v1_only;

    // The stream's engine state.
    const std::unique_ptr<krel::StreamContext, void (*)(krel::StreamContext*)> context(
        krel::stream_context_create(), krel::stream_context_destroy);
    if (!context) {
        input_close(&in);
        return EXIT_REFUSED;
    }
    krel::StreamContext* ctx = context.get();
    krel::EncoderConfig config{};
    configure(&config, o, in);
    const bool seekable = output_seekable(&out);
    if (!seekable) config.write_vbr_info = config.write_info_frame = 0;
    config.input_name = in_name.c_str();
    const std::string engine_out = out.kind == OutputKind::STDOUT ? "-" : out.name;
    config.output_name = engine_out.c_str();

    if (const int status = check_stream_rates(&config, file.name)) {
        input_close(&in);
        return status;
    }
    const krel::Status prepared = krel::encoder_prepare(ctx, &config);
    if (prepared != krel::Status::ok) {
        input_close(&in);
        if (prepared == krel::Status::quality_zero) {
            std::fprintf(stderr, "%s: the encoder refuses quality level 0; use 1 to 9\n", PROGRAM);
            return EXIT_QUALITY_ZERO;
        }
        std::fprintf(stderr, "%s: the encoder refused the configuration\n", PROGRAM);
        return EXIT_REFUSED;
    }
    // From here on, the stream as resolved.
    config = *krel::encoder_stream_description(ctx);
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
    const int reserved_bytes = config.write_vbr_info ? ctx->vbrtag.vbr_frame_size : 0;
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
        print_settings(config, in_name, out.kind == OutputKind::STDOUT ? "stdout" : out.name);
        if (o.verbose) krel::print_configuration(&config);
    }
    auto fail = [&](int code) {
        progress_close_line();
        krel::encoder_release_stream(ctx);
        output_abort(&out);
        input_close(&in);
        return code;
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
    const int block =
        config.threads != 1 && in.seekable ? THREADED_BLOCK_SAMPLES : BLOCK_SAMPLES;
    std::vector<int16_t> left(block), right(block);
    std::vector<unsigned char> buf(256 * 1024);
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
        // Before the engine sees them: its down-mix may rewrite the arrays.
        if (measure) loudness_add(&meter, left.data(), right.data(), n);
        const int bytes = with_room(&buf, [&](unsigned char* dest, int room, int* written) {
            return krel::encoder_feed_pcm(ctx, left.data(), right.data(), n, dest, room, written);
        });
        if (bytes < 0) {
            std::fprintf(stderr, "%s: the encoder could not deliver its output\n", PROGRAM);
            return fail(EXIT_WRITE);
        }
        if (!output_write(&out, buf.data(), static_cast<size_t>(bytes))) return fail(EXIT_WRITE);
        progress_update(&progress, in.samples_read,
                        static_cast<int>(krel::encoder_frames_coded(ctx)));
    }
    const int bytes = with_room(&buf, [&](unsigned char* dest, int room, int* written) {
        return krel::encoder_flush(ctx, dest, room, written);
    });
    if (bytes < 0) {
        std::fprintf(stderr, "%s: the encoder could not deliver its output\n", PROGRAM);
        return fail(EXIT_WRITE);
    }
    if (!output_write(&out, buf.data(), static_cast<size_t>(bytes))) return fail(EXIT_WRITE);
    const int frames = static_cast<int>(krel::encoder_frames_coded(ctx));
    progress_end(&progress, in.samples_read, frames);
    const uint64_t stream_bytes = out.bytes - head_bytes;
    input_close(&in);

    if (!seekable) {
        // The engine completes files only; here the tag simply follows.
        if (want_v1) {
            krel::id3_tag_render(v1);
            if (!output_write(&out, v1->image, krel::ID3_TAG_BYTES)) return fail(EXIT_WRITE);
        }
    } else {
        if (measure && !loudness_track(meter, &gain)) {
            progress_close_line();
            warn(out.name, "no loudness to measure (silence): no ReplayGain tags");
        }
        // The information frame's radio gain field.
        if (gain.track && config.write_vbr_info)
            krel::vbr_frame_set_radio_gain(&ctx->vbrtag, gain.track_gain_db);
        if (!output_flush(&out)) return fail(EXIT_WRITE);
        if (krel::complete_stream_file(fileno(out.file), static_cast<int64_t>(head_bytes), &config,
                                       &ctx->vbrtag, want_v1 ? v1 : nullptr) != 0) {
            const std::string cause = std::strerror(errno);
            std::fprintf(stderr, "%s: %s: cannot complete the %s: %s\n", PROGRAM, out.name.c_str(),
                         config.write_vbr_info ? "information frame or the ID3v1 tag" : "ID3v1 tag",
                         cause.c_str());
            return fail(EXIT_WRITE);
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
        const double frame_seconds = static_cast<double>(config.framesize) / config.output_rate_hz;
        const double audio_bytes = static_cast<double>(stream_bytes) - reserved_bytes;
        const double kbps = frames > 0 ? audio_bytes * 8 / (frames * frame_seconds) / 1000 : 0;
        std::string rate = khz_text(config.output_rate_hz);
        if (config.output_rate_hz != in.rate) rate += " (resampled from " + khz_text(in.rate) + ")";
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
        progress_close_line();
        std::fprintf(stderr, "%s: %s: out of memory\n", PROGRAM, job.input.c_str());
        return EXIT_WRITE;
    }
}

}  // namespace krel::cli
