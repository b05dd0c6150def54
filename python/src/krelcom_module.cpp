// krelcom._krelcom: the Python module's native half. A client of the
// component like any other: it loads KrelCom.so by path, asks its
// DllGetClassObject for the class factory and speaks IKrelEncoder and
// IKrelStreamInfo; nothing of the engine is linked for encoding. Files are
// read with krelenc's readers and written under krelenc's output rules.
//
// The Python half (krelcom/__init__.py) checks the settings and turns them
// into parameter ids; this half converts samples, drives the object with the
// GIL released and maps results to exceptions.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audioio/audio_input.h"
#include "cli/output_guard.h"
#include "krelcom/krelcom.h"

namespace py = pybind11;

namespace {

using Parameters = std::vector<std::pair<uint32_t, int32_t>>;

// A failed call of the component, raised once the GIL is held again.
struct ComError {
    HRESULT hr;
    std::string what;
};

// krelcom.Error, handed over by the Python half. A plain reference, kept to
// the end: a py::object would be released after the interpreter is gone.
PyObject* error_type = nullptr;

std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

void raise_com_error(const ComError& e) {
    const std::string text = e.what + ": " + KrelResultText(e.hr) + " (" + hex(e.hr) + ")";
    if (e.hr == E_INVALIDARG) {
        PyErr_SetString(PyExc_ValueError, text.c_str());
    } else if (e.hr == E_OUTOFMEMORY) {
        PyErr_SetString(PyExc_MemoryError, text.c_str());
    } else if (error_type != nullptr) {
        PyErr_SetObject(error_type, py::make_tuple(text, static_cast<uint32_t>(e.hr)).ptr());
    } else {
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
}

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw ComError{hr, what};
}

// ---- The component module -------------------------------------------------------------

// Loaded once and kept for the life of the process: objects may outlive any
// one Python reference to the module, and unloading buys nothing here.
struct Component {
    std::mutex lock;
    std::string path;
    IClassFactory* factory = nullptr;
};

Component& component() {
    static Component c;
    return c;
}

std::string load_component(const std::string& path) {
    Component& c = component();
    const std::lock_guard<std::mutex> hold(c.lock);
    if (c.factory != nullptr) return c.path;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw ComError{HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
                       "cannot load the component module " + path + ": " + (why ? why : "")};
    }
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    const auto entry = reinterpret_cast<GetClassObject>(dlsym(handle, "DllGetClassObject"));
    if (entry == nullptr) {
        dlclose(handle);
        throw ComError{HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
                       path + " has no DllGetClassObject"};
    }
    IClassFactory* factory = nullptr;
    const HRESULT hr = entry(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || factory == nullptr) {
        dlclose(handle);
        throw ComError{FAILED(hr) ? hr : E_FAIL, path + ": DllGetClassObject failed"};
    }
    c.factory = factory;
    c.path = path;
    return c.path;
}

IKrelEncoder* create_encoder() {
    Component& c = component();
    IClassFactory* factory = nullptr;
    {
        const std::lock_guard<std::mutex> hold(c.lock);
        factory = c.factory;
    }
    if (factory == nullptr) throw ComError{E_UNEXPECTED, "the component module is not loaded"};
    IKrelEncoder* encoder = nullptr;
    check(factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&encoder)),
          "the class factory created no encoder");
    return encoder;
}

// ---- Samples --------------------------------------------------------------------------

enum class SampleKind { INT16, FLOAT32, FLOAT64, PCM_BYTES };

// A view of the caller's samples: frames x channels values at byte strides.
struct SampleView {
    const unsigned char* base = nullptr;
    SampleKind kind = SampleKind::INT16;
    size_t frames = 0;
    int channels = 1;
    ssize_t frame_stride = 0;    // bytes from one frame to the next
    ssize_t channel_stride = 0;  // bytes from one channel to the next
};

SampleKind kind_of(const py::buffer_info& info) {
    std::string f = info.format;
    // Native order only; '=' and '@' say native, '<' is native here.
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f = f.substr(1);
    if (f == "h" && info.itemsize == 2) return SampleKind::INT16;
    if (f == "f" && info.itemsize == 4) return SampleKind::FLOAT32;
    if (f == "d" && info.itemsize == 8) return SampleKind::FLOAT64;
    if ((f == "B" || f == "b" || f == "c") && info.itemsize == 1 && info.ndim == 1)
        return SampleKind::PCM_BYTES;
    throw py::value_error("samples: items of format '" + info.format + "' (" +
                          std::to_string(info.itemsize) +
                          " bytes) are not taken; use int16, float32 or float64 samples, "
                          "or bytes of native-order 16-bit PCM");
}

SampleView view_of(const py::buffer_info& info, int channels) {
    SampleView v;
    v.kind = kind_of(info);
    v.base = static_cast<const unsigned char*>(info.ptr);
    v.channels = channels;
    if (info.ndim == 1) {
        size_t items = static_cast<size_t>(info.shape[0]);
        ssize_t item_stride = info.strides[0];
        if (v.kind == SampleKind::PCM_BYTES) {
            if (item_stride != 1 || items % 2 != 0)
                throw py::value_error(
                    "samples: bytes of 16-bit PCM come in pairs, contiguous; "
                    "got " +
                    std::to_string(items) + " bytes");
            items /= 2;
            item_stride = 2;
        }
        if (items % static_cast<size_t>(channels) != 0)
            throw py::value_error("samples: " + std::to_string(items) +
                                  " values do not make whole frames of " +
                                  std::to_string(channels) + " interleaved channels");
        v.frames = items / static_cast<size_t>(channels);
        v.channel_stride = item_stride;
        v.frame_stride = item_stride * channels;
        return v;
    }
    if (info.ndim == 2) {
        const ssize_t columns = info.shape[1];
        if (columns > 2)
            throw py::value_error("samples: shape (n, " + std::to_string(columns) +
                                  ") has more than two channels; the encoder takes 1 or 2");
        if (columns != channels)
            throw py::value_error("samples: shape (n, " + std::to_string(columns) +
                                  ") does not match the encoder's " + std::to_string(channels) +
                                  " channel(s)");
        v.frames = static_cast<size_t>(info.shape[0]);
        v.frame_stride = info.strides[0];
        v.channel_stride = info.strides[1];
        return v;
    }
    throw py::value_error("samples: " + std::to_string(info.ndim) +
                          " dimensions; use shape (n,) or (n, channels)");
}

template <typename T>
T load(const unsigned char* p) {
    T x;
    std::memcpy(&x, p, sizeof x);  // the caller's items need not be aligned
    return x;
}

// As krelenc's readers take float samples: full scale is 1.0, rounded to
// nearest with halves upward, beyond full scale clipped.
int16_t float_sample(double x) {
    const double y = std::floor(x * 32768.0 + 0.5);
    return static_cast<int16_t>(y > 32767.0 ? 32767 : y < -32768.0 ? -32768 : y);
}

// Frames [first, first + n) of v into left and right (right = left for one
// channel). A NaN is refused before anything of the call is encoded, so the
// caller learns of it with the stream intact.
void convert(const SampleView& v, size_t first, size_t n, int16_t* left, int16_t* right) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* frame = v.base + static_cast<ssize_t>(first + i) * v.frame_stride;
        for (int c = 0; c < v.channels; ++c) {
            const unsigned char* p = frame + c * v.channel_stride;
            int16_t s;
            switch (v.kind) {
                case SampleKind::FLOAT32:
                    s = float_sample(load<float>(p));
                    break;
                case SampleKind::FLOAT64:
                    s = float_sample(load<double>(p));
                    break;
                default:
                    s = load<int16_t>(p);
                    break;
            }
            (c == 0 ? left : right)[i] = s;
        }
    }
}

// Where the first NaN is, or false.
bool find_nan(const SampleView& v, size_t* frame, int* channel) {
    if (v.kind != SampleKind::FLOAT32 && v.kind != SampleKind::FLOAT64) return false;
    for (size_t i = 0; i < v.frames; ++i) {
        for (int c = 0; c < v.channels; ++c) {
            const unsigned char* p =
                v.base + static_cast<ssize_t>(i) * v.frame_stride + c * v.channel_stride;
            const double x = v.kind == SampleKind::FLOAT32 ? load<float>(p) : load<double>(p);
            if (std::isnan(x)) {
                *frame = i;
                *channel = c;
                return true;
            }
        }
    }
    return false;
}

// ---- One stream -----------------------------------------------------------------------

constexpr size_t BLOCK_FRAMES = 8192;  // samples per channel per EncodeBuffer
constexpr int32_t ROOM_MAX = 1 << 26;  // output room never needs to grow past this

// One encoder object and its stream. Every call on it takes `lock` with the
// GIL released, so one Stream used from two threads is taken a call at a time
// while other streams encode in parallel.
class Stream {
  public:
    Stream(const Parameters& parameters, int channels) : channels_(channels) {
        encoder_ = create_encoder();
        open_ = true;
        for (const auto& p : parameters) {
            if (FAILED(encoder_->SetParameter(p.first, p.second))) {
                release();
                throw ComError{E_INVALIDARG,
                               "the component knows no parameter " + std::to_string(p.first)};
            }
        }
        const HRESULT hr = encoder_->Initialize();
        if (FAILED(hr)) {
            release();
            throw ComError{hr, "the component refused the settings"};
        }
    }
    ~Stream() { release(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Encodes v's frames and appends the bytes completed, after those kept
    // from an interrupted call, to *out. GIL released. Between blocks a
    // signal's Python handler runs (the GIL taken for it); when it raises,
    // the frames taken so far stay encoded, their bytes are kept for the
    // next call, and the number of frames taken is returned with the Python
    // error set. Otherwise returns v.frames.
    // Signals reach Python on the main thread only: a call on another thread
    // does not take the GIL between blocks to look (it would wait a whole
    // switch interval for it each time while other threads run).
    size_t encode(const SampleView& v, std::string* out, bool check_signals) {
        const std::lock_guard<std::mutex> hold(lock_);
        usable();
        if (finished_) throw ComError{E_UNEXPECTED, "encode after finish: the stream is over"};
        size_t frame = 0;
        int nan_channel = 0;
        if (find_nan(v, &frame, &nan_channel))
            throw py::value_error("samples: NaN at frame " + std::to_string(frame) + ", channel " +
                                  std::to_string(nan_channel) +
                                  "; nothing of this call was encoded");
        take_kept(out);
        for (size_t first = 0; first < v.frames; first += BLOCK_FRAMES) {
            if (first > 0 && check_signals && signal_raised()) {
                kept_.swap(*out);
                out->clear();
                return first;
            }
            const size_t n = std::min(BLOCK_FRAMES, v.frames - first);
            left_.resize(n);
            right_.resize(n);
            convert(v, first, n, left_.data(), right_.data());
            feed(left_.data(), v.channels == 2 ? right_.data() : left_.data(),
                 static_cast<int32_t>(n), out);
        }
        return v.frames;
    }

    // Samples already one array per channel (the file reader's). Lock held.
    void feed(int16_t* left, int16_t* right, int32_t n, std::string* out) {
        for (;;) {
            int32_t count = 0;
            check(encoder_->EncodeBuffer(left, right, n, room_.data(),
                                         static_cast<int32_t>(room_.size()), &count),
                  "EncodeBuffer failed");
            if (count >= 0) {
                out->append(reinterpret_cast<const char*>(room_.data()),
                            static_cast<size_t>(count));
                return;
            }
            grow();  // the same call again with more room: it goes on where it stopped
        }
    }

    void finish(std::string* out) {
        const std::lock_guard<std::mutex> hold(lock_);
        finish_locked(out);
    }

    void finish_locked(std::string* out) {
        usable();
        if (finished_) throw ComError{E_UNEXPECTED, "finish called twice: the stream is over"};
        take_kept(out);
        for (;;) {
            int32_t count = 0;
            const HRESULT hr =
                encoder_->EncodeFinish(room_.data(), static_cast<int32_t>(room_.size()), &count);
            if (hr == KREL_E_INSUFFICIENT_BUFFER) {
                grow();
                continue;
            }
            check(hr, "EncodeFinish failed");
            out->append(reinterpret_cast<const char*>(room_.data()), static_cast<size_t>(count));
            finished_ = true;
            return;
        }
    }

    // The completed information frame; false when the stream reserved none.
    bool info_frame(std::string* frame) {
        const std::lock_guard<std::mutex> hold(lock_);
        return info_frame_locked(frame);
    }

    bool info_frame_locked(std::string* frame) {
        usable();
        IKrelStreamInfo* info = stream_info();
        std::vector<uint8_t> bytes(2048);  // a frame of the largest bitrate holds 1441
        int32_t size = 0;
        HRESULT hr;
        while ((hr = info->GetInfoFrame(bytes.data(), static_cast<int32_t>(bytes.size()), &size)) ==
                   KREL_E_INSUFFICIENT_BUFFER &&
               bytes.size() < static_cast<size_t>(ROOM_MAX))
            bytes.resize(bytes.size() * 2);
        info->Release();
        if (hr == S_FALSE) return false;
        check(hr, finished_ ? "GetInfoFrame failed" : "the stream is not finished yet");
        frame->assign(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(size));
        return true;
    }

    // The track gain the information frame carries; before finish. Lock held.
    // A stream without an information frame has nowhere to put it: nothing done.
    void set_track_gain_locked(double gain_db) {
        usable();
        IKrelStreamDetails* details = nullptr;
        check(encoder_->QueryInterface(IID_IKrelStreamDetails, reinterpret_cast<void**>(&details)),
              "the encoder has no IKrelStreamDetails");
        const HRESULT hr = details->SetTrackGain(gain_db);
        details->Release();
        check(hr, "SetTrackGain failed");
    }

    bool facts(int32_t out[4]) {
        const std::lock_guard<std::mutex> hold(lock_);
        return facts_locked(out);
    }

    bool facts_locked(int32_t out[4]) {
        usable();
        if (!finished_) return false;
        IKrelStreamInfo* info = stream_info();
        const HRESULT hr = info->GetStreamFacts(&out[0], &out[1], &out[2], &out[3]);
        info->Release();
        check(hr, "GetStreamFacts failed");
        return true;
    }

    void close() {
        const std::lock_guard<std::mutex> hold(lock_);
        release();
    }

    // Read without the lock (the GIL held) while another thread may close or
    // finish the stream: hence the atomics.
    bool closed() const { return !open_; }
    bool finished() const { return finished_; }
    std::mutex& lock() { return lock_; }
    int channels() const { return channels_; }

  private:
    // The bytes an interrupted call kept lead *out.
    void take_kept(std::string* out) {
        out->insert(0, kept_);
        kept_.clear();
    }
    // Whether a signal's handler raised (its exception is then set).
    static bool signal_raised() {
        const py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() != 0;
    }

    void release() {
        open_ = false;
        if (encoder_ != nullptr) encoder_->Release();
        encoder_ = nullptr;
    }
    void usable() const {
        if (encoder_ == nullptr) throw py::value_error("the Encoder is closed");
    }
    void grow() {
        if (room_.size() >= static_cast<size_t>(ROOM_MAX))
            throw ComError{E_FAIL, "the encoder asked for more output room than there is"};
        room_.resize(room_.size() * 2);
    }
    IKrelStreamInfo* stream_info() {
        IKrelStreamInfo* info = nullptr;
        check(encoder_->QueryInterface(IID_IKrelStreamInfo, reinterpret_cast<void**>(&info)),
              "the encoder has no IKrelStreamInfo");
        return info;
    }

    IKrelEncoder* encoder_ = nullptr;
    int channels_;
    std::atomic<bool> open_{false};
    std::atomic<bool> finished_{false};
    std::mutex lock_;
    std::vector<uint8_t> room_ = std::vector<uint8_t>(1 << 16);
    std::vector<int16_t> left_, right_;
    std::string kept_;  // bytes of an interrupted call, for the next one
};

// The interpreter's main thread, the one its signal handlers run on (set when
// the module is imported).
unsigned long main_thread_ident = 0;

py::bytes encode_samples(Stream& s, const py::buffer& samples) {
    const py::buffer_info info = samples.request();
    const SampleView v = view_of(info, s.channels());
    std::string out;
    size_t taken = 0;
    const bool on_main_thread = PyThread_get_thread_ident() == main_thread_ident;
    {
        const py::gil_scoped_release free;
        taken = s.encode(v, &out, on_main_thread);
    }
    if (taken < v.frames) {
        // Interrupted: the exception says how many frames of the call were taken.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (value != nullptr) {
            const py::object count = py::int_(taken);
            if (PyObject_SetAttrString(value, "frames_taken", count.ptr()) != 0) PyErr_Clear();
        }
        PyErr_Restore(type, value, trace);
        throw py::error_already_set();
    }
    return py::bytes(out);
}

py::bytes finish_stream(Stream& s) {
    std::string out;
    {
        const py::gil_scoped_release free;
        s.finish(&out);
    }
    return py::bytes(out);
}

// Every call that takes the stream's lock lets go of the GIL first: an
// encoding call holding the lock takes the GIL between blocks (for signals).
py::object stream_info_frame(Stream& s) {
    std::string frame;
    bool have = false;
    {
        const py::gil_scoped_release free;
        have = s.info_frame(&frame);
    }
    if (!have) return py::none();
    return py::bytes(frame);
}

py::object stream_facts(Stream& s) {
    int32_t f[4];
    bool have = false;
    {
        const py::gil_scoped_release free;
        have = s.facts(f);
    }
    if (!have) return py::none();
    return py::make_tuple(f[0], f[1], f[2], f[3]);
}

void stream_close(Stream& s) {
    const py::gil_scoped_release free;
    s.close();
}

// ---- Files ----------------------------------------------------------------------------

// krelenc's output rules keep one temporary file per process (the one a
// signal removes), so the writing of files is taken one at a time; the
// encoding before it runs in parallel.
std::mutex& output_lock() {
    static std::mutex m;
    return m;
}

// OSError(err, why, path) picks its subclass from err (ENOENT makes a
// FileNotFoundError): the error is set with the type it was made as.
[[noreturn]] void raise_os_error(PyObject* type, int err, const std::string& path,
                                 const std::string& why) {
    const py::object e = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(type, "iss", err, why.c_str(), path.c_str()));
    if (e) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

// A path is cut at a NUL byte by every system call: refused, as os.stat does.
void check_path(const std::string& path, const char* what) {
    if (path.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + ": embedded null byte");
}

// Says why krelenc's rules refused the output (they have printed their own
// line on standard error): the exception names the cause and its type.
[[noreturn]] void raise_refused(const std::string& dst, const struct stat& input) {
    struct stat st;
    if (stat(dst.c_str(), &st) != 0)
        raise_os_error(PyExc_OSError, errno, dst, std::strerror(errno));
    if (st.st_dev == input.st_dev && st.st_ino == input.st_ino)
        raise_os_error(PyExc_OSError, EINVAL, dst, "is the input file");
    if (S_ISDIR(st.st_mode)) raise_os_error(PyExc_IsADirectoryError, EISDIR, dst, "is a directory");
    if (krel::cli::holds_audio(dst))
        raise_os_error(PyExc_FileExistsError, EEXIST, dst,
                       "holds audio input (never overwritten, even with overwrite=True)");
    raise_os_error(PyExc_FileExistsError, EEXIST, dst, "exists (overwrite=True replaces it)");
}

struct InputGuard {
    std::FILE* file = nullptr;
    krel::audioio::AudioInput in;
    ~InputGuard() {
        krel::audioio::input_close(&in);
        if (file != nullptr) std::fclose(file);
    }
};

// Opens src with krelenc's reader settings up to its first sample. A path
// that cannot be had raises its OSError; audio the readers refuse, ValueError.
void open_input(const std::string& src, InputGuard* input, struct stat* input_stat) {
    input->file = std::fopen(src.c_str(), "rb");
    if (input->file == nullptr || fstat(fileno(input->file), input_stat) != 0)
        raise_os_error(errno == ENOENT ? PyExc_FileNotFoundError : PyExc_OSError, errno, src,
                       std::strerror(errno));
    if (S_ISDIR(input_stat->st_mode))
        raise_os_error(PyExc_IsADirectoryError, EISDIR, src, "is a directory");
    std::string why;
    if (!krel::audioio::input_open(&input->in, input->file, src, krel::audioio::InputSettings{},
                                   &why))
        throw py::value_error(src + ": " + why);
}

py::list input_warnings(const krel::audioio::AudioInput& in) {
    py::list warnings;
    for (const std::string& w : in.warnings) warnings.append(w);
    return warnings;
}

// Reads the whole input a block at a time, handing each block's samples per
// channel to take(left, right, n). false, with *why, when reading failed.
template <typename Take>
bool read_blocks(krel::audioio::AudioInput* in, std::string* why, Take take) {
    std::vector<int16_t> left(BLOCK_FRAMES), right(BLOCK_FRAMES);
    for (;;) {
        const int n = krel::audioio::input_read(in, left.data(), right.data(),
                                                static_cast<int>(BLOCK_FRAMES), why);
        if (n <= 0) return n == 0;
        take(left.data(), right.data(), n);
    }
}

// Every sample of src as the encoder is fed it: (rate, channels, interleaved
// int16 in the machine's byte order, reader warnings, clipped count).
py::tuple read_samples(const std::string& src) {
    check_path(src, "src");
    InputGuard input;
    struct stat input_stat;
    open_input(src, &input, &input_stat);
    const int channels = input.in.channels;
    std::vector<int16_t> samples;
    std::string why;
    bool read_failed = false;
    {
        const py::gil_scoped_release free;
        if (input.in.total_samples != krel::audioio::AudioInput::UNKNOWN &&
            input.in.total_samples < (uint64_t{1} << 31))
            samples.reserve(static_cast<size_t>(input.in.total_samples) *
                            static_cast<size_t>(channels));
        read_failed =
            !read_blocks(&input.in, &why, [&](const int16_t* left, const int16_t* right, int n) {
                for (int i = 0; i < n; ++i) {
                    samples.push_back(left[i]);
                    if (channels == 2) samples.push_back(right[i]);
                }
            });
    }
    if (read_failed) throw py::value_error(src + ": " + why);
    const py::bytes data(reinterpret_cast<const char*>(samples.data()),
                         samples.size() * sizeof(int16_t));
    return py::make_tuple(input.in.rate, channels, data, input_warnings(input.in),
                          input.in.clipped);
}

py::tuple encode_file(const std::string& src, const std::string& dst, bool overwrite,
                      const Parameters& settings, std::optional<double> track_gain) {
    check_path(src, "src");
    check_path(dst, "dst");
    InputGuard input;
    struct stat input_stat;
    open_input(src, &input, &input_stat);
    std::string why;

    krel::cli::Output out;
    {
        const std::lock_guard<std::mutex> hold(output_lock());
        if (krel::cli::output_plan(dst, &input_stat, overwrite, &out) != 0)
            raise_refused(dst, input_stat);
    }

    Parameters parameters = settings;
    parameters.push_back({PARAM_INPUT_RATE, input.in.rate});
    parameters.push_back({PARAM_INPUT_CHANNELS, input.in.channels});
    Stream stream(parameters, input.in.channels);

    // The whole stream is encoded into memory first, in parallel with other
    // threads; the information frame then goes over its head before a byte
    // is written, whatever the output can do.
    std::string bytes, frame;
    int32_t facts[4] = {0, 0, 0, 0};
    bool read_failed = false;
    {
        const py::gil_scoped_release free;
        const std::lock_guard<std::mutex> hold(stream.lock());
        read_failed = !read_blocks(&input.in, &why, [&](int16_t* left, int16_t* right, int n) {
            stream.feed(left, right, n, &bytes);
        });
        if (!read_failed) {
            if (track_gain) stream.set_track_gain_locked(*track_gain);
            stream.finish_locked(&bytes);
            if (stream.info_frame_locked(&frame) && frame.size() <= bytes.size())
                bytes.replace(0, frame.size(), frame);
            stream.facts_locked(facts);
        }
    }
    if (read_failed) throw py::value_error(src + ": " + why + "; nothing was written");

    int status = 0;
    int err = 0;
    {
        const py::gil_scoped_release free;
        const std::lock_guard<std::mutex> hold(output_lock());
        status = krel::cli::output_open(&out);
        if (status == 0 &&
            !krel::cli::output_write(&out, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size()))
            status = 1;
        if (status == 0) status = krel::cli::output_finish_stream(&out);
        if (status == 0) status = krel::cli::output_commit(&out, overwrite);
        err = errno;
        if (status != 0) krel::cli::output_abort(&out);
    }
    if (status != 0)
        raise_os_error(PyExc_OSError, err, dst,
                       std::string("cannot be written: ") + std::strerror(err));

    return py::make_tuple(py::make_tuple(facts[0], facts[1], facts[2], facts[3]),
                          input_warnings(input.in), input.in.clipped);
}

}  // namespace

PYBIND11_MODULE(_krelcom, m) {
    m.doc() = "The native half of krelcom: the component's objects, driven without the GIL.";
    main_thread_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ComError& e) {
            raise_com_error(e);
        }
    });
    m.def("_set_error_type", [](py::object type) {
        Py_XDECREF(error_type);
        error_type = type.release().ptr();
    });
    m.def("load_component", &load_component, py::arg("path"),
          "Loads the component module at path (once per process); returns the path loaded.");

    py::class_<Stream>(m, "Stream", "One encoder object of the component and its stream.")
        .def(py::init<const Parameters&, int>(), py::arg("parameters"), py::arg("channels"))
        .def("encode", &encode_samples, py::arg("samples"))
        .def("finish", &finish_stream)
        .def("info_frame", &stream_info_frame)
        .def("facts", &stream_facts)
        .def("close", &stream_close)
        .def_property_readonly("closed", &Stream::closed)
        .def_property_readonly("finished", &Stream::finished);

    m.def("encode_file", &encode_file, py::arg("src"), py::arg("dst"), py::arg("overwrite"),
          py::arg("parameters"), py::arg("track_gain") = py::none());
    m.def("read_samples", &read_samples, py::arg("src"));

    // The parameter list, as the client header gives it: every id under its
    // name, and one row per parameter for the Python half's settings.
    py::list rows;
#define KREL_PARAMETER_ROW(name, id, field, kind, default_value, minimum, maximum, key, meaning)   \
    m.attr(#name) = static_cast<uint32_t>(id);                                                     \
    rows.append(py::make_tuple(key, static_cast<uint32_t>(id), #name,                              \
                               (kind) == KREL_SWITCH ? "switch" : "number",                        \
                               static_cast<int32_t>(default_value), static_cast<int32_t>(minimum), \
                               static_cast<int32_t>(maximum), meaning));
    KREL_PARAMETER_TABLE(KREL_PARAMETER_ROW)
#undef KREL_PARAMETER_ROW
    m.attr("PARAMETERS") = py::tuple(rows);
}
