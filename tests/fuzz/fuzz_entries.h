// The entry functions of the fuzz targets, shared by the libFuzzer programs
// (tests/fuzz/*_fuzz.cpp) and by the replay test of the normal suite. Each
// takes one input and answers an empty text, or what went wrong; reading
// past the input, leaks and undefined behaviour are the sanitizers' to find.
#pragma once

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/vbrtag.h"
#include "platform/registry.h"

namespace krel::fuzz {

// ---- The VBR information frame reader ----------------------------------

// The input is one frame as a file would hold it; the readers get a copy of
// exactly its size, so that any read past the end is a heap overflow.
inline std::string vbr_frame_entry(const uint8_t* data, size_t size) {
    std::vector<unsigned char> frame(data, data + size);
    const unsigned char* p = size > 0 ? frame.data() : nullptr;
    const int detected = vbr_frame_detect(p, size);
    if (detected != 0 && detected != 1)
        return "vbr_frame_detect answered " + std::to_string(detected);
    VbrFrameInfo info;
    std::memset(&info, 0xA5, sizeof info);
    const int parsed = vbr_frame_parse(&info, p, size);
    if (parsed != 0 && parsed != 1) return "vbr_frame_parse answered " + std::to_string(parsed);
    if (parsed && !detected) return "a tag was parsed where none was detected";
    if (!parsed) {
        if (info.flags != 0) return "no tag, but flags " + std::to_string(info.flags);
        return "";
    }
    if (info.mpeg1 != 0 && info.mpeg1 != 1) return "mpeg1 " + std::to_string(info.mpeg1);
    if (!(info.flags & VBR_HAS_QUALITY) && info.quality != -1) return "quality without its flag";
    if (info.flags & VBR_HAS_TOC) {
        // Seeking with whatever table and size the frame claims stays inside
        // the file (or at 0 for a size that is not positive).
        float percents[] = {0.0f,  0.5f,    33.3f,
                            99.0f, 99.9f,   100.0f,
                            -1.0f, 1000.0f, std::numeric_limits<float>::quiet_NaN(),
                            0.0f};
        if (size >= 4) percents[9] = static_cast<float>(data[size - 1]) * 0.5f;
        const int32_t sizes[] = {(info.flags & VBR_HAS_BYTES) ? info.byte_count : 0, 0, 1, 417,
                                 std::numeric_limits<int32_t>::max()};
        for (int32_t bytes : sizes) {
            for (float percent : percents) {
                const int32_t at = vbr_seek_offset(info.seek_table, bytes, percent);
                if (bytes >= 0 && (at < 0 || at > bytes))
                    return "seek offset " + std::to_string(at) + " outside a file of " +
                           std::to_string(bytes);
            }
        }
    }
    return "";
}

// ---- The registry file -------------------------------------------------

// A private registry file for this process.
inline const std::string& fuzz_registry_file() {
    static const std::string file = [] {
        char dir[] = "/tmp/krel-fuzz-registry-XXXXXX";
        const char* made = mkdtemp(dir);
        return std::string(made != nullptr ? made : "/tmp") + "/registry.reg";
    }();
    return file;
}

// Removes the private registry file, its lock and its directory.
inline void remove_fuzz_registry() {
    const std::string& file = fuzz_registry_file();
    unlink(file.c_str());
    unlink((file + ".lock").c_str());
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos && file.compare(0, 24, "/tmp/krel-fuzz-registry-") == 0)
        rmdir(file.substr(0, slash).c_str());
}

inline std::string read_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

// One key's default and one named value, as the query calls answer them.
inline std::string query_key(const char* subkey, const char* value_name, bool* corrupt) {
    HKEY key = nullptr;
    LONG err = RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey, 0, KEY_READ, &key);
    if (err == ERROR_REGISTRY_CORRUPT) *corrupt = true;
    std::string seen = std::to_string(err) + ":";
    if (err != ERROR_SUCCESS) return seen;
    for (const char* name : {static_cast<const char*>(nullptr), value_name}) {
        DWORD type = 0, size = 0;
        err = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
        if (err == ERROR_REGISTRY_CORRUPT) *corrupt = true;
        seen += std::to_string(err) + "/";
        if (err != ERROR_SUCCESS) continue;
        // Exactly the size it asked for, so that a longer copy is caught;
        // one byte less is more data.
        std::vector<BYTE> data(size > 0 ? size : 1);
        DWORD less = size > 0 ? size - 1 : 0;
        if (size > 0) {
            const LONG small = RegQueryValueExA(key, name, nullptr, &type, data.data(), &less);
            if (small != ERROR_MORE_DATA && small != ERROR_REGISTRY_CORRUPT &&
                small != ERROR_SUCCESS)
                seen += "short buffer answered " + std::to_string(small);
        }
        std::vector<BYTE> exact(size);
        DWORD got = size;
        err = RegQueryValueExA(key, name, nullptr, &type, size > 0 ? exact.data() : data.data(),
                               &got);
        seen += std::to_string(err) + "," + std::to_string(type) + "," + std::to_string(got) + "=" +
                std::string(exact.begin(), exact.end()) + ";";
    }
    RegCloseKey(key);
    return seen;
}

constexpr char PROBE_KEY[] = "KrelFuzzProbe\\Sub";

// The keys a registration reads, and the first key the file names.
inline std::string query_all(const std::string& text, bool* corrupt) {
    std::vector<std::string> keys = {
        "", "CLSID", "CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}",
        "CLSID\\{55079BA5-B9C7-42E7-9CAC-A98C5805F180}\\InprocServer32"};
    const std::string root = "[HKEY_CLASSES_ROOT\\";
    const size_t at = text.find(root);
    if (at != std::string::npos) {
        const size_t end = text.find_first_of("]\r\n", at + root.size());
        std::string name =
            text.substr(at + root.size(),
                        end == std::string::npos ? std::string::npos : end - at - root.size());
        name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
        if (strncasecmp(name.c_str(), "KrelFuzzProbe", 13) != 0) keys.push_back(name);
    }
    std::string seen;
    for (const std::string& k : keys)
        seen += k + " -> " + query_key(k.c_str(), "ThreadingModel", corrupt) + "\n";
    return seen;
}

// The input is the registry file. Every call must answer an error number;
// a damaged file is refused and left as it was; on a sound file a key can be
// created, given a value, read back and deleted, and nothing else changes.
inline std::string registry_entry(const uint8_t* data, size_t size) {
    const std::string& file = fuzz_registry_file();
    if (setenv("KRELCOM_REGISTRY", file.c_str(), 1) != 0) return "setenv";
    if (!write_file(file, data, size)) return "cannot write " + file;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A file that already holds the probe's keys would answer differently.
    const bool probe_free = lower.find("krelfuzzprobe") == std::string::npos;
    bool corrupt = false;
    const std::string before = query_all(text, &corrupt);

    HKEY key = nullptr;
    DWORD disposition = 0;
    const LONG created =
        RegCreateKeyExA(HKEY_CLASSES_ROOT, PROBE_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (corrupt || created == ERROR_REGISTRY_CORRUPT) {
        if (created == ERROR_SUCCESS) {
            RegCloseKey(key);
            return "a damaged file (as the queries said) took a new key";
        }
        if (read_file(file) != text) return "a damaged file was changed";
        return "";
    }
    if (created != ERROR_SUCCESS) return "RegCreateKeyExA answered " + std::to_string(created);
    if (!probe_free) {
        RegCloseKey(key);
        return "";
    }
    static const char VALUE[] = "probe \"value\" \\ [x]";
    LONG err = RegSetValueExA(key, "Name \"q\"", 0, REG_SZ, reinterpret_cast<const BYTE*>(VALUE),
                              sizeof VALUE);
    if (err != ERROR_SUCCESS) {
        RegCloseKey(key);
        return "RegSetValueExA answered " + std::to_string(err);
    }
    char back[sizeof VALUE + 8] = {};
    DWORD type = 0, got = sizeof back;
    err = RegQueryValueExA(key, "name \"Q\"", nullptr, &type, reinterpret_cast<BYTE*>(back), &got);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS || type != REG_SZ || got != sizeof VALUE ||
        std::memcmp(back, VALUE, sizeof VALUE) != 0)
        return "the value written was not read back (" + std::to_string(err) + ")";
    err = RegDeleteKeyA(HKEY_CLASSES_ROOT, PROBE_KEY);
    if (err != ERROR_SUCCESS) return "RegDeleteKeyA answered " + std::to_string(err);
    bool corrupt_after = false;
    const std::string after = query_all(text, &corrupt_after);
    if (corrupt_after) return "the registry's own rewrite of the file does not read back";
    if (after != before) return "a rewrite changed other keys:\n" + before + "became\n" + after;
    return "";
}

}  // namespace krel::fuzz
