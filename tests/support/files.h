// Whole files in and out, for tests and the fuzz entries (header-only: the
// fuzz programs take it without the support library).
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace krel::test {

// The file's bytes; empty when it cannot be read (the caller's expectation
// names the file).
inline std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

// The same bytes as text.
inline std::string read_text(const std::string& path) {
    const std::vector<unsigned char> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Writes the file afresh; true when all of it was written.
inline bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}
inline bool write_file(const std::string& path, const std::string& bytes) {
    return write_file(path, bytes.data(), bytes.size());
}

}  // namespace krel::test
