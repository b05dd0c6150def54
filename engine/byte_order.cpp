// The host's byte order and word swaps.
#include "engine/byte_order.h"

#include <cstring>

namespace krel {

// Reads a known word's bytes back as text to tell the host's byte order, and swaps 16-bit words in
// place.
int byte_order_probe() {
    const uint32_t word = 0x41424344;
    char text[5];
    memcpy(text, &word, 4);
    text[4] = '\0';
    if (strcmp(text, "ABCD") == 0) return 1;
    if (strcmp(text, "DCBA") == 0) return 2;
    return 0;
}

// A count of zero or less changes no word.
int swap_bytes_16(uint16_t* words, int count) {
    for (int i = 0; i < count; ++i)
        words[i] = static_cast<uint16_t>((words[i] >> 8) | (words[i] << 8));
    return count;
}

}  // namespace krel
