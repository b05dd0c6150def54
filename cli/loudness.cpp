/*
 * Measures loudness with libebur128 and turns it into ReplayGain gains and peaks. A file is
 * opened, read in blocks and fed to a meter, whose state then answers for the track. For an album
 * the meters of all measured files are kept until every thread has finished, because the album
 * value is computed from their states together and not from the finished track gains. The results
 * land in one GainTags per input, which are later formatted as tag texts.
 */
#include "cli/loudness.h"

#include <ebur128.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "audioio/audio_input.h"
#include "cli/options.h"
#include "cli/program.h"
#include "cli/progress.h"

namespace krel::cli {

// Owns the libebur128 handle and frees it once. Meters hold it through a shared_ptr, so copies of
// a meter share one state and the last of them releases it.
struct LoudnessState {
    ebur128_state* st = nullptr;
    std::vector<int16_t> interleaved;  // one block of samples for the meter
    ~LoudnessState() {
        if (st != nullptr) ebur128_destroy(&st);
    }
};

LoudnessMeter loudness_meter(int channels, int rate) {
    LoudnessMeter m;
    if (channels < 1 || channels > 2 || rate <= 0) {
        m.failed = true;
        return m;
    }
    auto state = std::make_shared<LoudnessState>();
    // Both mode flags are needed: integrated loudness for the gain, and the sample peak for
    // sample_peak, which libebur128 answers only when it was asked for here.
    state->st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                             EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    // Dual mono must be set before samples arrive, since it changes how the channel is weighted as
    // blocks are measured.
    if (state->st == nullptr ||
        (channels == 1 &&
         ebur128_set_channel(state->st, 0, EBUR128_DUAL_MONO) != EBUR128_SUCCESS)) {
        m.failed = true;
        return m;
    }
    m.state = std::move(state);
    return m;
}

// Failure is sticky: once a block is refused, later blocks are skipped and loudness_track answers
// false, so a partial measurement is not used.
void loudness_add(LoudnessMeter* m, const int16_t* left, const int16_t* right, int n) {
    if (m->failed || !m->state || n <= 0) return;
    LoudnessState* s = m->state.get();
    const unsigned channels = s->st->channels;
    // The buffer lives in the state and keeps its capacity, so blocks of equal size allocate once:
    // 4096 stereo frames need 8192 entries.
    s->interleaved.resize(static_cast<size_t>(n) * channels);
    for (int i = 0; i < n; ++i) {
        s->interleaved[static_cast<size_t>(i) * channels] = left[i];
        if (channels == 2) s->interleaved[static_cast<size_t>(i) * 2 + 1] = right[i];
    }
    if (ebur128_add_frames_short(s->st, s->interleaved.data(), static_cast<size_t>(n)) !=
        EBUR128_SUCCESS)
        m->failed = true;
}

namespace {

// The largest peak of the channels; a channel whose query fails is passed over, and 0 comes back
// when none answers.
double sample_peak(ebur128_state* st) {
    double peak = 0;
    for (unsigned c = 0; c < st->channels; ++c) {
        double p = 0;
        if (ebur128_sample_peak(st, c, &p) == EBUR128_SUCCESS && p > peak) peak = p;
    }
    return peak;
}

}  // namespace

// Writes tags only on success and leaves the album fields alone. A track at -12.5 LUFS gets -18 -
// (-12.5) = -5.5 dB.
bool loudness_track(const LoudnessMeter& m, GainTags* tags) {
    if (m.failed || !m.state) return false;
    double lufs = 0;
    // Silence (every block below the absolute gate) has no loudness: -inf.
    if (ebur128_loudness_global(m.state->st, &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        return false;
    tags->track = true;
    tags->track_gain_db = REPLAYGAIN_REFERENCE_LUFS - lufs;
    tags->track_peak = sample_peak(m.state->st);
    return true;
}

bool loudness_album(const std::vector<const LoudnessMeter*>& meters, double* gain_db,
                    double* peak) {
    std::vector<ebur128_state*> states;
    *peak = 0;
    for (const LoudnessMeter* m : meters) {
        if (m->failed || !m->state) continue;
        // The pointers are borrowed from the meters, which must outlive this call.
        states.push_back(m->state->st);
        const double p = sample_peak(m->state->st);
        if (p > *peak) *peak = p;
    }
    double lufs = 0;
    if (states.empty() ||
        ebur128_loudness_global_multiple(states.data(), states.size(), &lufs) != EBUR128_SUCCESS ||
        !std::isfinite(lufs))
        return false;
    *gain_db = REPLAYGAIN_REFERENCE_LUFS - lufs;
    return true;
}

bool loudness_of_file(const std::string& path, const InputSettings& settings, LoudnessMeter* m,
                      std::string* why) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    // Closed however the measurement leaves, memory running out included.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_guard(file, std::fclose);
    // Destruction runs backwards: the guard closes the input first, then the AudioInput goes, and
    // the file is closed last, while nothing reads from it any more.
    AudioInput in;
    struct InputGuard {
        AudioInput* in;
        ~InputGuard() { input_close(in); }
    } const input_guard{&in};
    bool ok = input_open(&in, file, path, settings, why);
    if (ok) {
        *m = loudness_meter(in.channels, in.rate);
        constexpr int BLOCK = 4096;
        std::vector<int16_t> left(BLOCK), right(BLOCK);
        for (;;) {
            // A negative count is a read error with *why set, and 0 is the end of the input; both
            // leave the loop, but only the error makes the result false.
            const int n = input_read(&in, left.data(), right.data(), BLOCK, why);
            if (n < 0) ok = false;
            if (n <= 0) break;
            loudness_add(m, left.data(), right.data(), n);
        }
    }
    return ok;
}

bool measure_album(const std::vector<std::string>& inputs, const InputSettings& settings, int jobs,
                   std::vector<GainTags>* gains, double* album_gain_db, double* album_peak) {
    const size_t n = inputs.size();
    std::vector<LoudnessMeter> meters(n);
    std::vector<std::string> failures(n);
    // Elements are char, not bool: vector<bool> packs neighbours into one word, and threads
    // writing different indexes would then race. Each index of these vectors is written by the one
    // thread that claimed it, so no lock is needed.
    std::vector<char> measured(n, 0);
    std::atomic<size_t> next{0};
    auto measure_one = [&](size_t i) {
        if (inputs[i] == "-") {
            failures[i] = "standard input is read once, by the encode";
            return;
        }
        if (!loudness_of_file(inputs[i], settings, &meters[i], &failures[i])) return;
        GainTags track;
        if (!loudness_track(meters[i], &track)) {
            failures[i] = "no loudness to measure (silence)";
            return;
        }
        measured[i] = 1;
    };
    // Memory running out on a measuring thread stops the measurement; the
    // first file it happened on is named once all threads are back.
    std::atomic<size_t> out_of_memory{n};
    auto work = [&]() {
        // The atomic increment hands each index to one thread, and a thread leaves once the
        // counter has reached n.
        for (size_t i; (i = next++) < n;) {
            try {
                measure_one(i);
            } catch (const std::bad_alloc&) {
                size_t none = n;
                // The exchange succeeds only while the value is still n, so a second failure
                // cannot replace the first. Moving next to n then stops further files from being
                // claimed.
                out_of_memory.compare_exchange_strong(none, i);
                next = n;
            }
        }
    };
    // hardware_concurrency may return 0, hence the minimum of one. With 8 jobs and 3 files, 3
    // threads remain: two in the pool and the caller's own.
    unsigned threads = jobs > 0 ? static_cast<unsigned>(jobs) : std::thread::hardware_concurrency();
    if (threads < 1) threads = 1;
    if (threads > n) threads = static_cast<unsigned>(n);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        // A thread that cannot be had leaves its share to the others.
        try {
            pool.emplace_back(work);
        } catch (const std::exception&) {
            break;
        }
    }
    work();
    // Joining comes before any result is read and before the throw below, as destroying a joinable
    // thread would end the program.
    for (std::thread& t : pool) t.join();
    if (out_of_memory < n) {
        progress_close_line();
        std::fprintf(stderr, "%s: %s: out of memory\n", PROGRAM,
                     inputs[out_of_memory.load()].c_str());
        throw OutOfMemoryReported();
    }

    std::vector<const LoudnessMeter*> album;
    for (size_t i = 0; i < n; ++i) {
        if (measured[i]) album.push_back(&meters[i]);
    }
    const bool have_album = loudness_album(album, album_gain_db, album_peak);
    gains->assign(n, GainTags{});
    for (size_t i = 0; i < n; ++i) {
        if (!measured[i]) {
            std::fprintf(stderr, "%s: %s: warning: %s: it carries no album gain\n", PROGRAM,
                         inputs[i].c_str(), failures[i].c_str());
            continue;
        }
        GainTags& g = (*gains)[i];
        // The meter has received nothing since its first query, so this answers as before and now
        // fills the caller's tags.
        loudness_track(meters[i], &g);
        if (have_album) {
            g.album = true;
            g.album_gain_db = *album_gain_db;
            g.album_peak = *album_peak;
        }
    }
    return have_album;
}

std::vector<std::pair<std::string, std::string>> replaygain_texts(const GainTags& g) {
    std::vector<std::pair<std::string, std::string>> texts;
    if (!g.track) return texts;
    texts.push_back({"REPLAYGAIN_TRACK_GAIN", gain_text(g.track_gain_db)});
    texts.push_back({"REPLAYGAIN_TRACK_PEAK", peak_text(g.track_peak)});
    if (g.album) {
        texts.push_back({"REPLAYGAIN_ALBUM_GAIN", gain_text(g.album_gain_db)});
        texts.push_back({"REPLAYGAIN_ALBUM_PEAK", peak_text(g.album_peak)});
    }
    return texts;
}

std::string gain_text(double gain_db) {
    char text[32];
    // Round first, so that a gain of -0.001 reads "+0.00 dB", not "-0.00 dB".
    double rounded = std::round(gain_db * 100) / 100;
    // Rounding -0.001 gives negative zero, which compares equal to 0; assigning 0 drops its sign.
    if (rounded == 0) rounded = 0;
    std::snprintf(text, sizeof text, "%+.2f dB", rounded);
    return text;
}

std::string peak_text(double peak) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", peak);
    return text;
}

}  // namespace krel::cli
