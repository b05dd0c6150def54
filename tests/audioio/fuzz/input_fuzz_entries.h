// The entry functions of the input readers' fuzz targets (WAV, AIFF and FLAC
// front ends), shared by the libFuzzer programs and by the replay test of the
// normal suite. Each answers an empty text, or what went wrong; reading past
// the input, leaks and undefined behaviour are the sanitizers' to find.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audioio/audio_input.h"

namespace krel::fuzz {

// The input as a file: a memory file that can seek (a regular file to
// fstat), or a stream that cannot (as a pipe).
inline std::FILE* open_bytes(const std::string& bytes, bool seekable) {
    if (!seekable) {
        return fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    }
    const int fd = memfd_create("krel-input-fuzz", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
}

// Opens and reads the whole input; every answer must be one the callers can
// rely on.
inline std::string read_all(const std::string& bytes, bool seekable, bool ignore_length,
                            bool through_errors = false) {
    std::FILE* f = open_bytes(bytes, seekable);
    if (f == nullptr) return "";  // nothing to test without a file
    audioio::AudioInput in;
    audioio::InputSettings settings;
    settings.ignore_length = ignore_length;
    settings.decode_through_errors = through_errors;
    std::string error, failure;
    if (!audioio::input_open(&in, f, "fuzz", settings, &error)) {
        if (error.empty()) failure = "refused without a reason";
    } else if (in.channels != 1 && in.channels != 2) {
        failure = "accepted " + std::to_string(in.channels) + " channels";
    } else if (in.rate <= 0) {
        failure = "accepted the rate " + std::to_string(in.rate);
    } else {
        constexpr int BLOCK = 1000;
        constexpr uint64_t FRAMES_MAX = 1u << 22;  // the inputs are small; a loop is a fault
        std::vector<int16_t> left(BLOCK), right(BLOCK);
        uint64_t total = 0;
        for (;;) {
            const int n = audioio::input_read(&in, left.data(), right.data(), BLOCK, &error);
            if (n < 0) {
                if (error.empty()) failure = "a read failed without a reason";
                break;
            }
            if (n > BLOCK) {
                failure = "read more frames than asked for";
                break;
            }
            if (n == 0) break;
            for (int i = 0; in.channels == 1 && i < n; ++i) {
                if (left[static_cast<size_t>(i)] != right[static_cast<size_t>(i)]) {
                    failure = "a single channel read as two different ones";
                }
            }
            total += static_cast<uint64_t>(n);
            if (total > FRAMES_MAX) {
                failure = "endless samples from " + std::to_string(bytes.size()) + " bytes";
                break;
            }
        }
        if (failure.empty() && total != in.samples_read) failure = "samples_read is not the count";
        if (failure.empty() && in.kind != audioio::InputKind::FLAC &&
            total * static_cast<uint64_t>(in.bytes_per_sample * in.channels) > bytes.size()) {
            failure = "more sample bytes than the input holds";
        }
    }
    audioio::input_close(&in);
    std::fclose(f);
    return failure;
}

// The first byte picks the variant (seekable, --ignore-length, AIFF or AIFC,
// decoding FLAC through errors); the rest follows the front end's own head.
inline std::string input_entry(const char* head, const uint8_t* data, size_t size) {
    const unsigned flags = size > 0 ? data[0] : 0;
    std::string bytes = head;
    if (bytes == "FORM????AIFF" && (flags & 4)) bytes[11] = 'C';
    if (size > 1) bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    return read_all(bytes, (flags & 1) != 0, (flags & 2) != 0, (flags & 8) != 0);
}

inline std::string wav_entry(const uint8_t* data, size_t size) {
    return input_entry("RIFF????WAVE", data, size);
}
inline std::string aiff_entry(const uint8_t* data, size_t size) {
    return input_entry("FORM????AIFF", data, size);
}
inline std::string flac_entry(const uint8_t* data, size_t size) {
    return input_entry("fLaC", data, size);
}

}  // namespace krel::fuzz
