// Robustness of the encoder object against every parameter value a client can
// set: each configuration runs in a child process, so that an abort, an
// assertion, an exit or a hang of the library is caught and reported instead
// of ending the test. Initialize must accept or refuse (and then lose
// nothing: the values stay, a fixed configuration initialises); an accepted
// configuration must encode odd blocks into a stream that checks and decodes,
// and give the same bytes through a tiny output buffer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/frame_tables.h"
#include "engine/vbrtag.h"
#include "krelcom/krelobject.h"
#include "krelcom/parameters.h"
#include "tests/support/decoder.h"
#include "tests/support/reference.h"
#include "tests/support/stream_checker.h"

namespace krel::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// A child that takes longer than this has hung.
constexpr unsigned CHILD_SECONDS = SANITIZED ? 120 : 20;
// The exit status of a child that found a fault and wrote it down; any other
// non-zero status is the library (or a sanitizer) ending the process.
constexpr int CHILD_REPORTED = 86;
// Input of about this many seconds (fewer under the sanitizers).
constexpr double INPUT_SECONDS = SANITIZED ? 0.2 : 0.5;

using Params = std::vector<int32_t>;  // indexed by parameter id (an id left out: 0)

// The listed defaults and names, by id.
Params listed_defaults() {
    Params p(KREL_PARAMETER_COUNT, 0);
    for (const krelcom::ParameterInfo& info : krelcom::PARAMETERS) p[info.id] = info.default_value;
    return p;
}
const Params DEFAULTS = listed_defaults();

std::vector<std::string> listed_names() {
    std::vector<std::string> names(KREL_PARAMETER_COUNT, "unlisted");
    for (const krelcom::ParameterInfo& info : krelcom::PARAMETERS) names[info.id] = info.name;
    return names;
}
const std::vector<std::string> PARAM_NAMES = listed_names();

// Whether the client header lists id (the others are refused).
bool listed(uint32_t id) { return krelcom::find_parameter(id) != nullptr; }

std::string describe(const Params& p) {
    std::ostringstream s;
    bool first = true;
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
        if (!listed(id) || p[id] == DEFAULTS[id]) continue;
        s << (first ? "" : ", ") << PARAM_NAMES[id] << "=" << p[id];
        first = false;
    }
    return first ? std::string("defaults") : s.str();
}

const std::vector<int32_t> EDGES = {0, -1, 1, 2, 3, INT_MIN, INT_MAX};
const std::vector<int32_t> RATES = {999,   1000,  7999,  8000,  11025, 16000,  22050,
                                    24000, 32000, 44100, 48000, 96000, 192000, 1000000};
// Both versions' bitrates, and their neighbours.
const std::vector<int32_t> BITRATES = {8,   16,  24,  32,  40,  48,  56,  64,  80,  96, 112,
                                       128, 144, 160, 192, 224, 256, 320, 7,   9,   31, 33,
                                       127, 129, 143, 145, 255, 257, 319, 321, 448, 640};
const std::vector<int32_t> MPEG1_BITRATES = {32,  40,  48,  56,  64,  80,  96,
                                             112, 128, 160, 192, 224, 256, 320};

std::vector<int32_t> join(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The values tried for each parameter id.
std::vector<int32_t> values_of(uint32_t id) {
    switch (id) {
        case PARAM_INPUT_CHANNELS:
            return EDGES;
        case PARAM_INPUT_RATE:
        case PARAM_OUTPUT_RATE:
            return join(EDGES, RATES);
        case PARAM_CHANNEL_MODE:
            return join(EDGES, {4});
        case PARAM_BITRATE:
        case PARAM_VBR_MIN_BITRATE:
        case PARAM_VBR_MAX_BITRATE:
            return join(EDGES, BITRATES);
        case PARAM_LOWPASS_FREQ:
        case PARAM_HIGHPASS_FREQ:
            return join(EDGES, {100, 300, 1000, 5000, 10000, 16000, 22050, 24000, 30000, 100000});
        case PARAM_LOWPASS_WIDTH:
        case PARAM_HIGHPASS_WIDTH:
            return join(EDGES, {200, 1000, 20000, 1000000});
        case PARAM_QUALITY:
            return join(EDGES, {4, 5, 6, 7, 8, 9, 10});
        case PARAM_VBR:
        case PARAM_VBR_INFO_FRAME:
        case PARAM_INFO_FRAME:
        case PARAM_CRC:
            return EDGES;
        case PARAM_VBR_QUALITY:
            return join(EDGES, {4, 5, 6, 7, 8, 9, 10});
        case PARAM_THREADS:
            return join(EDGES, {8});
        default:
            return {};
    }
}

enum class Expect { ANY, ACCEPT, REFUSE };

struct Case {
    Params params;
    Expect expect = Expect::ANY;
    std::string label;
};

// What Initialize must answer for one parameter varied from the defaults,
// where the answer is plain from the parameter's meaning alone.
Expect expected_for(uint32_t id, int32_t v) {
    const bool legal_rate =
        v == 16000 || v == 22050 || v == 24000 || v == 32000 || v == 44100 || v == 48000;
    switch (id) {
        case PARAM_INPUT_CHANNELS:
            return v == 1 || v == 2 ? Expect::ACCEPT : Expect::REFUSE;
        case PARAM_INPUT_RATE:
            // Below 1 kHz there is nothing to resample from.
            return v < 1000 ? Expect::REFUSE : Expect::ACCEPT;
        case PARAM_CHANNEL_MODE:
            return v >= 0 && v <= 3 ? Expect::ACCEPT : Expect::REFUSE;
        case PARAM_OUTPUT_RATE:
            return v == 0 || legal_rate ? Expect::ACCEPT : Expect::REFUSE;
        case PARAM_BITRATE:
            if (v == 0 || std::count(MPEG1_BITRATES.begin(), MPEG1_BITRATES.end(), v))
                return Expect::ACCEPT;
            return v < 8 || v > 320 ? Expect::REFUSE : Expect::ANY;
        case PARAM_QUALITY:
            return v >= 1 && v <= 9 ? Expect::ACCEPT : Expect::REFUSE;
        case PARAM_VBR_QUALITY:
            return v >= 0 && v <= 9 ? Expect::ACCEPT : Expect::REFUSE;
        case PARAM_VBR_MIN_BITRATE:
        case PARAM_VBR_MAX_BITRATE:
            // With VBR on at 44100 Hz: an MPEG-1 table entry or the default.
            if (v == 0 || std::count(MPEG1_BITRATES.begin(), MPEG1_BITRATES.end(), v))
                return Expect::ACCEPT;
            return Expect::REFUSE;
        default:
            return Expect::ACCEPT;  // filters, switches and threads take every value
    }
}

std::vector<Case> single_variations() {
    std::vector<Case> cases;
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
        for (int32_t v : values_of(id)) {
            Case c{DEFAULTS, expected_for(id, v), ""};
            c.params[id] = v;
            // The VBR parameters only matter with VBR on; the widths only
            // with their filter.
            if (id >= PARAM_VBR_INFO_FRAME && id <= PARAM_VBR_MAX_BITRATE) c.params[PARAM_VBR] = 1;
            if (id == PARAM_LOWPASS_WIDTH) c.params[PARAM_LOWPASS_FREQ] = 16000;
            if (id == PARAM_HIGHPASS_WIDTH) c.params[PARAM_HIGHPASS_FREQ] = 300;
            cases.push_back(c);
        }
    }
    auto with = [](std::initializer_list<std::pair<uint32_t, int32_t>> changes, Expect e) {
        Case c{DEFAULTS, e, ""};
        for (const auto& ch : changes) c.params[ch.first] = ch.second;
        return c;
    };
    // Contradictory combinations.
    cases.push_back(
        with({{PARAM_VBR, 1}, {PARAM_VBR_MIN_BITRATE, 256}, {PARAM_VBR_MAX_BITRATE, 128}},
             Expect::REFUSE));
    cases.push_back(
        with({{PARAM_VBR, 1}, {PARAM_VBR_MIN_BITRATE, 320}, {PARAM_VBR_MAX_BITRATE, 32}},
             Expect::REFUSE));
    cases.push_back(with({{PARAM_VBR, 1}, {PARAM_VBR_MIN_BITRATE, 320}, {PARAM_VBR_QUALITY, 9}},
                         Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_LOWPASS_FREQ, 5000}, {PARAM_HIGHPASS_FREQ, 10000}}, Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_LOWPASS_FREQ, 30000}, {PARAM_LOWPASS_WIDTH, 100000}}, Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_HIGHPASS_FREQ, 30000}, {PARAM_HIGHPASS_WIDTH, INT_MAX}}, Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_HIGHPASS_FREQ, INT_MAX}, {PARAM_HIGHPASS_WIDTH, INT_MAX}}, Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_LOWPASS_FREQ, INT_MAX}, {PARAM_LOWPASS_WIDTH, INT_MIN}}, Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_LOWPASS_FREQ, 1}, {PARAM_LOWPASS_WIDTH, INT_MAX}}, Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_INPUT_CHANNELS, 1}, {PARAM_CHANNEL_MODE, INT_MIN}}, Expect::REFUSE));
    cases.push_back(with({{PARAM_INPUT_RATE, 1}, {PARAM_OUTPUT_RATE, 48000}, {PARAM_BITRATE, 320}},
                         Expect::REFUSE));
    cases.push_back(
        with({{PARAM_INPUT_RATE, 1000}, {PARAM_OUTPUT_RATE, 48000}, {PARAM_BITRATE, 320}},
             Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_INPUT_RATE, INT_MAX}, {PARAM_OUTPUT_RATE, 16000}, {PARAM_BITRATE, 8}},
             Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_OUTPUT_RATE, 16000}, {PARAM_BITRATE, 160}, {PARAM_INPUT_CHANNELS, 1}},
             Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_VBR, 1}, {PARAM_OUTPUT_RATE, 16000}, {PARAM_VBR_QUALITY, 0}}, Expect::ACCEPT));
    cases.push_back(
        with({{PARAM_VBR, 1}, {PARAM_BITRATE, 320}, {PARAM_VBR_MIN_BITRATE, 7}}, Expect::ACCEPT));
    return cases;
}

// Seeded random combinations: each parameter keeps its default or takes one
// of its values, legal values more often than not.
std::vector<Case> random_combinations(uint32_t seed, int count) {
    std::vector<Case> cases;
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        Case c{DEFAULTS, Expect::ANY,
               "random seed " + std::to_string(seed) + " #" + std::to_string(i)};
        for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
            if (rng() % 3 != 0 || !listed(id)) continue;
            const std::vector<int32_t> vs = values_of(id);
            c.params[id] = vs[rng() % vs.size()];
        }
        if (rng() % 2) c.params[PARAM_VBR] = 1;
        cases.push_back(c);
    }
    return cases;
}

// Input of INPUT_SECONDS (bounded for extreme rates): two tones and noise,
// different on the two channels.
void make_input(int32_t rate, uint32_t seed, std::vector<int16_t>* left,
                std::vector<int16_t>* right) {
    const auto samples = static_cast<int64_t>(rate * INPUT_SECONDS);
    const size_t n = static_cast<size_t>(std::clamp<int64_t>(samples, 16, 120000));
    const double r = rate > 0 ? rate : 44100;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    left->resize(n);
    right->resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / r;
        const double a = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 5000 * t);
        const double b = 0.3 * std::sin(2 * M_PI * 660 * t) + 0.1 * std::sin(2 * M_PI * 9000 * t);
        (*left)[i] = static_cast<int16_t>(std::lround(12000 * (a + 0.2 * noise(rng))));
        (*right)[i] = static_cast<int16_t>(std::lround(12000 * (b + 0.2 * noise(rng))));
    }
}

// Odd block sizes, cycled.
constexpr int BLOCKS[] = {1, 577, 7, 1151, 4097, 3, 2305, 113};
constexpr int32_t ROOM_MAX = 1 << 24;

// One stream through the object: every feeding call first with `room`
// bytes, repeated with twice the room while it answers -1.
std::string encode(krelcom::KrelObject* obj, std::vector<int16_t> left, std::vector<int16_t> right,
                   int32_t room, std::vector<unsigned char>* stream) {
    std::vector<unsigned char> buffer;
    size_t at = 0;
    int b = 0;
    while (at < left.size()) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(BLOCKS[b++ % 8], left.size() - at));
        int32_t r = room;
        for (;;) {
            buffer.assign(static_cast<size_t>(r), 0);
            int32_t count = -7;
            const HRESULT hr =
                obj->EncodeBuffer(left.data() + at, right.data() + at, n, buffer.data(), r, &count);
            if (hr != S_OK) return "EncodeBuffer answered " + std::to_string(hr);
            if (count == -1) {
                if (r >= ROOM_MAX) return "EncodeBuffer answers -1 even with 16 MiB of room";
                r *= 2;
                continue;
            }
            if (count < 0 || count > r) return "EncodeBuffer count " + std::to_string(count);
            stream->insert(stream->end(), buffer.begin(), buffer.begin() + count);
            break;
        }
        at += static_cast<size_t>(n);
    }
    int32_t r = room;
    for (;;) {
        buffer.assign(static_cast<size_t>(r), 0);
        int32_t count = -7;
        const HRESULT hr = obj->EncodeFinish(buffer.data(), r, &count);
        if (hr == KREL_E_INSUFFICIENT_BUFFER && count == 0 && r < ROOM_MAX) {
            r *= 2;
            continue;
        }
        if (hr != S_OK) return "EncodeFinish answered " + std::to_string(hr);
        if (count < 0 || count > r) return "EncodeFinish count " + std::to_string(count);
        stream->insert(stream->end(), buffer.begin(), buffer.begin() + count);
        break;
    }
    int32_t count = 0;
    if (obj->EncodeFinish(buffer.data(), r, &count) != E_UNEXPECTED)
        return "a second EncodeFinish was taken";
    return "";
}

int frequency_index(int32_t rate) {
    switch (rate) {
        case 44100:
        case 22050:
            return 0;
        case 48000:
        case 24000:
            return 1;
        default:
            return 2;
    }
}

struct Object {
    krelcom::KrelObject* p = new krelcom::KrelObject();
    Object() { p->AddRef(); }
    ~Object() { p->Release(); }
};

std::string set_all(krelcom::KrelObject* obj, const Params& params) {
    for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id)
        if (listed(id) && obj->SetParameter(id, params[id]) != S_OK)
            return "SetParameter refused " + PARAM_NAMES[id];
    return "";
}

// The whole check of one configuration; runs in the child. Empty = passed.
std::string run_case(const Case& c, uint32_t seed) {
    std::string failure;
    HRESULT hr;
    {
        Object obj;
        if (!(failure = set_all(obj.p, c.params)).empty()) return failure;
        hr = obj.p->Initialize();
        if (hr == E_INVALIDARG || hr == E_OUTOFMEMORY) {
            if (c.expect == Expect::ACCEPT && hr == E_INVALIDARG)
                return "a legal configuration was refused";
            // Refused: the client's values stay as set, and the same object
            // initialises once they are fixed.
            for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id) {
                int32_t v = 0;
                if (!listed(id)) continue;
                if (obj.p->GetParameter(id, &v) != S_OK || v != c.params[id])
                    return "a refused Initialize changed " + PARAM_NAMES[id];
            }
            if (!(failure = set_all(obj.p, DEFAULTS)).empty()) return failure;
            if (obj.p->Initialize() != S_OK) return "the defaults were refused after a refusal";
            std::vector<unsigned char> out(1 << 16);
            int32_t count = 0;
            if (obj.p->EncodeFinish(out.data(), static_cast<int32_t>(out.size()), &count) != S_OK)
                return "EncodeFinish after a fixed configuration failed";
            return "";
        }
        if (hr != S_OK) return "Initialize answered " + std::to_string(hr);
    }
    if (c.expect == Expect::REFUSE) return "an illegal configuration was accepted";

    std::vector<unsigned char> streams[2];
    int32_t resolved[KREL_PARAMETER_COUNT] = {};
    std::vector<int16_t> left, right;
    make_input(c.params[PARAM_INPUT_RATE], seed, &left, &right);
    for (int pass = 0; pass < 2; ++pass) {
        Object obj;
        if (!(failure = set_all(obj.p, c.params)).empty()) return failure;
        if (obj.p->Initialize() != S_OK) return "Initialize accepted once, refused the second time";
        for (uint32_t id = 0; id < KREL_PARAMETER_COUNT; ++id)
            if (listed(id) && obj.p->GetParameter(id, &resolved[id]) != S_OK)
                return "GetParameter failed";
        // First with ample room, then with a tiny buffer and repeats.
        failure = encode(obj.p, left, right, pass == 0 ? 1 << 16 : 5, &streams[pass]);
        if (!failure.empty()) return (pass ? "tiny buffer: " : "") + failure;
    }
    if (streams[0] != streams[1]) return "a tiny output buffer changed the stream";

    const int32_t rate = resolved[PARAM_OUTPUT_RATE];
    const int32_t mode = resolved[PARAM_CHANNEL_MODE];
    const bool vbr = resolved[PARAM_VBR] != 0;
    const int version = rate > 24000 ? 1 : 0;
    CheckOptions options;
    options.expect_version_id = version;
    options.expect_sampling_frequency = frequency_index(rate);
    options.expect_mode = mode;
    if (vbr && resolved[PARAM_VBR_INFO_FRAME] != 0)
        options.leading_zero_bytes = static_cast<size_t>(VBR_FRAME_BYTES[frequency_index(rate)]);
    if (!vbr && resolved[PARAM_VBR_INFO_FRAME] != 0) {
        // A CBR stream's reserved frame has the size of one of its frames.
        size_t zeros = 0;
        while (zeros < streams[0].size() && streams[0][zeros] == 0) ++zeros;
        if (zeros < 4 + 156) return "a CBR information frame too small for its fields";
        options.leading_zero_bytes = zeros;
    }
    if (!vbr) {
        options.expect_bitrate_index = find_bitrate_index(resolved[PARAM_BITRATE], version, rate);
    } else {
        // No lower bound: a frame with a silent granule is coded below the
        // minimum by design.
        if (resolved[PARAM_VBR_MAX_BITRATE] != 0)
            options.max_bitrate_index =
                find_bitrate_index(resolved[PARAM_VBR_MAX_BITRATE], version, rate);
    }
    const StreamCheck check = check_stream(streams[0], options);
    if (!check.ok) return "stream checker: " + check.describe();

    if (check.audio_frames() < 1) return "a stream without audio frames";
    // The decoders want a second header before they trust the first: a
    // stream of one frame (input of a few samples) is judged by the checker
    // alone.
    if (check.audio_frames() == 1) return "";
    const Decoded d = decode_mpg123(streams[0], options.leading_zero_bytes);
    if (!d.ok) return "decoder: " + d.error;
    if (d.rate != rate || d.channels != (mode == 3 ? 1 : 2))
        return "decoded " + std::to_string(d.rate) + " Hz, " + std::to_string(d.channels) +
               " channels";
    // Nothing of the input is lost: the stream covers all of it, but for
    // the last input samples the resampler still interpolates between when
    // the input ends.
    const double in_flight = c.params[PARAM_INPUT_RATE] == rate ? 0 : 3;
    const double covered =
        (static_cast<double>(left.size()) - in_flight) * rate / c.params[PARAM_INPUT_RATE];
    if (static_cast<double>(d.samples_per_channel()) < covered)
        return "decoded " + std::to_string(d.samples_per_channel()) +
               " samples, the input covers " + std::to_string(covered);
    return "";
}

// Runs each case in a child; returns one line per failing case.
std::vector<std::string> run_in_children(const std::vector<Case>& cases, uint32_t seed) {
    std::vector<std::string> failures;
    FILE* report = std::tmpfile();
    FILE* errors = std::tmpfile();
    if (report == nullptr || errors == nullptr) return {"no temporary files"};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (ftruncate(fileno(report), 0) != 0 || ftruncate(fileno(errors), 0) != 0)
            return {"ftruncate"};
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(CHILD_SECONDS);
            dup2(fileno(errors), 2);
            const std::string failure = run_case(c, seed + static_cast<uint32_t>(i));
            if (pwrite(fileno(report), failure.data(), failure.size(), 0) < 0) _exit(3);
            _exit(failure.empty() ? 0 : CHILD_REPORTED);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return {"fork failed"};
        std::string verdict;
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            verdict = sig == SIGALRM
                          ? "hung (no end within " + std::to_string(CHILD_SECONDS) + " s)"
                          : "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
        } else if (WEXITSTATUS(status) == CHILD_REPORTED) {
            char text[4096] = {};
            const ssize_t n = pread(fileno(report), text, sizeof text - 1, 0);
            verdict = n > 0 ? std::string(text, static_cast<size_t>(n)) : "failed";
        } else if (WEXITSTATUS(status) != 0) {
            verdict = "the process ended with exit status " + std::to_string(WEXITSTATUS(status));
        }
        if (verdict.empty()) continue;
        // The last lines the library printed, for aborts and assertions.
        char tail[600] = {};
        const off_t size = lseek(fileno(errors), 0, SEEK_END);
        const off_t from = size > 599 ? size - 599 : 0;
        const ssize_t n = pread(fileno(errors), tail, static_cast<size_t>(size - from), from);
        std::string where = c.label.empty() ? "" : " [" + c.label + "]";
        const bool reported = WIFEXITED(status) && WEXITSTATUS(status) == CHILD_REPORTED;
        failures.push_back(describe(c.params) + where + ": " + verdict +
                           (!reported && n > 0
                                ? "\n    stderr: ..." + std::string(tail, static_cast<size_t>(n))
                                : ""));
    }
    std::fclose(report);
    std::fclose(errors);
    return failures;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
}

TEST(Robustness, EveryParameterOverItsEdgeValues) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const std::vector<Case> cases = single_variations();
    const std::vector<std::string> failures = run_in_children(cases, 1);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size()
                                  << " configurations failed:\n"
                                  << joined(failures);
}

// KREL_ROBUSTNESS_SEED and KREL_ROBUSTNESS_COUNT replay or widen the search.
int from_environment(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != 0 ? static_cast<int>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(Robustness, SeededRandomCombinations) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    const auto seed = static_cast<uint32_t>(from_environment("KREL_ROBUSTNESS_SEED", 20261222));
    const std::vector<Case> cases =
        random_combinations(seed, from_environment("KREL_ROBUSTNESS_COUNT", SANITIZED ? 40 : 250));
    const std::vector<std::string> failures = run_in_children(cases, seed);
    EXPECT_TRUE(failures.empty()) << "seed " << seed << ": " << failures.size() << " of "
                                  << cases.size() << " configurations failed:\n"
                                  << joined(failures);
}

}  // namespace
}  // namespace krel::test
