/*
 * Holds the case table, encodes a case through its own encoder object, and fetches the same case's
 * bytes from a child process. The ObjectStream constructor generates the PCM, then creates,
 * configures and initializes the encoder. Each step() encodes one block or finishes the stream and
 * appends the output to bytes_. The first failure lands in error_, which makes done() true and
 * stops further work. encode_alone passes only a table index, so the child program must be built
 * with the same table order.
 */
#include "tests/support/streams.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "krelcom/dllserver.h"

namespace krel::test {

const std::vector<ObjectStreamCase>& object_stream_cases() {
    static const std::vector<ObjectStreamCase> cases = {
        {"mpeg1_44100_joint_128",
         EncodeSetup().with_input_rate(44100).with_bitrate(128),
         {"music", 0, 0.5, 1},
         30000,
         1152,
         0},
        {"mpeg1_48000_vbr2",
         EncodeSetup().with_input_rate(48000).with_vbr(2),
         {"attacks", 0, 0.7, 2},
         26000,
         1000,
         0},
        {"mpeg2_22050_mono_48",
         EncodeSetup().with_input_rate(22050).with_mono_input().with_bitrate(48),
         {"tones", 600, 0.4, 3},
         15000,
         777,
         700},
        {"mpeg2_16000_from_44100_vbr6",
         EncodeSetup().with_input_rate(44100).with_output_rate(16000).with_vbr(6),
         {"music", 0, 0.5, 4},
         30000,
         4096,
         0},
        {"mpeg1_32000_stereo_q1_160",
         EncodeSetup().with_input_rate(32000).with_bitrate(160).with_mode(STEREO).with_quality(1),
         {"white", 0, 0.3, 5},
         16000,
         1500,
         0},
        {"mpeg2_24000_dual_64_q9",
         EncodeSetup()
             .with_input_rate(24000)
             .with_bitrate(64)
             .with_mode(DUAL_CHANNEL)
             .with_quality(9),
         {"uncorrelated", 0, 0.5, 6},
         14000,
         333,
         900},
    };
    return cases;
}

StereoSignal case_signal(const ObjectStreamCase& stream_case) {
    StereoSignal s =
        make_signal(stream_case.shape, stream_case.samples, stream_case.setup.input_rate);
    // step() hands over two channel pointers even for mono, so both carry the same samples.
    if (stream_case.setup.input_channels == 1) s.right = s.left;
    return s;
}

ObjectStream::ObjectStream(const ObjectStreamCase& stream_case)
    : case_(stream_case), signal_(case_signal(stream_case)), out_(1 << 20) {
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(CLSID_KrelCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)) !=
            S_OK ||
        factory->CreateInstance(nullptr, IID_IKrelEncoder, reinterpret_cast<void**>(&encoder_)) !=
            S_OK) {
        error_ = "no encoder object";
    }
    // A factory obtained before CreateInstance failed still has to be released.
    if (factory != nullptr) factory->Release();
    if (!error_.empty()) return;
    for (const auto& p : object_parameters(stream_case.setup))
        encoder_->SetParameter(p.first, p.second);
    const HRESULT hr = encoder_->Initialize();
    if (hr != S_OK) error_ = "Initialize answered " + std::to_string(static_cast<uint32_t>(hr));
}

ObjectStream::~ObjectStream() {
    if (encoder_ != nullptr) encoder_->Release();
}

void ObjectStream::step() {
    if (done()) return;
    int32_t count = 0;
    if (fed_ < signal_.size()) {
        // The last block may be short: 30000 samples in blocks of 1152 give 26 full blocks and one
        // of 48, then one more step finishes the stream.
        const int32_t n =
            static_cast<int32_t>(std::min(static_cast<size_t>(case_.block), signal_.size() - fed_));
        int32_t room = case_.outsize;
        for (;;) {
            const HRESULT hr =
                encoder_->EncodeBuffer(signal_.left.data() + fed_, signal_.right.data() + fed_, n,
                                       out_.data(), room, &count);
            if (hr != S_OK) {
                error_ = "EncodeBuffer answered " + std::to_string(static_cast<uint32_t>(hr));
                return;
            }
            if (count >= 0) break;
            // A room of 0 means no limit and a full-size room cannot grow, so repeating the call
            // would loop forever.
            if (room == 0 || room >= static_cast<int32_t>(out_.size())) {
                error_ = "EncodeBuffer gave -1 with all the room there is";
                return;
            }
            room = static_cast<int32_t>(out_.size());  // the same call, with more room
        }
        // Advances only after the call succeeded, so a repeat passes the same samples.
        fed_ += static_cast<size_t>(n);
    } else {
        HRESULT hr = encoder_->EncodeFinish(out_.data(), case_.outsize, &count);
        if (hr == KREL_E_INSUFFICIENT_BUFFER)
            hr = encoder_->EncodeFinish(out_.data(), static_cast<int32_t>(out_.size()), &count);
        if (hr != S_OK) {
            error_ = "EncodeFinish answered " + std::to_string(static_cast<uint32_t>(hr));
            return;
        }
        finished_ = true;
    }
    bytes_.insert(bytes_.end(), out_.begin(), out_.begin() + count);
}

std::vector<unsigned char> encode_alone(size_t index, std::string* error) {
    std::vector<unsigned char> bytes;
    const std::string program = std::string(KREL_BINARY_DIR) + "/stream_alone";
    const std::string arg = std::to_string(index);
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe";
        return bytes;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's copy of the write end must be closed, or read would never see the end of the
    // output.
    close(fds[1]);
    unsigned char buf[65536];
    ssize_t n;
    // Drains the pipe before waitpid, since a child with more output than the pipe holds would
    // block; an interrupted read is repeated.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) bytes.insert(bytes.end(), buf, buf + n);
    close(fds[0]);
    int status = 0;
    // A failed fork, a crash, a nonzero exit and the 127 of a failed execl all end here, and
    // partial output is dropped.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        *error = program + " " + arg + " failed";
        bytes.clear();
    }
    return bytes;
}

}  // namespace krel::test
