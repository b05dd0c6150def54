// A 16-bit PCM WAV file in memory, as the example clients read them: a
// sine per channel, a chunk to skip before the data and its pad byte.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace krel::test {

inline void put_le16(std::string* s, int v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put_le32(std::string* s, uint32_t v) {
    put_le16(s, static_cast<int>(v & 0xFFFF));
    put_le16(s, static_cast<int>(v >> 16));
}

inline std::string sine_wav(int channels, int rate, int frames) {
    std::string data;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            put_le16(&data, static_cast<int>(std::lround(
                                7000 * std::sin(2 * M_PI * (440 + 220 * c) * i / rate))));
    std::string fmt;
    put_le16(&fmt, 1);
    put_le16(&fmt, channels);
    put_le32(&fmt, static_cast<uint32_t>(rate));
    put_le32(&fmt, static_cast<uint32_t>(rate * 2 * channels));
    put_le16(&fmt, 2 * channels);
    put_le16(&fmt, 16);
    std::string body = "WAVE";
    body += "fmt ";
    put_le32(&body, static_cast<uint32_t>(fmt.size()));
    body += fmt;
    body += "LIST";
    put_le32(&body, 3);  // odd sized: the reader must skip its pad byte too
    body += "abc";
    body.push_back(0);
    body += "data";
    put_le32(&body, static_cast<uint32_t>(data.size()));
    body += data;
    std::string file = "RIFF";
    put_le32(&file, static_cast<uint32_t>(body.size()));
    return file + body;
}

}  // namespace krel::test
