// SHA-256 of a byte string, as lower-case hex: the fingerprint the byte-lock
// test records for each stream.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace krel::test {

std::string sha256_hex(const unsigned char* data, size_t size);
inline std::string sha256_hex(const std::vector<unsigned char>& bytes) {
    return sha256_hex(bytes.data(), bytes.size());
}

}  // namespace krel::test
