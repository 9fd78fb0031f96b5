// Numbered system-exclusive messages of 10 bytes: F0 7D, the number in five
// 7-bit bytes, two check bytes, F7. A message that was cut, joined or altered
// on its way does not read back.
#pragma once

#include <vector>

namespace e2e {

inline std::vector<unsigned char> numbered_message(long number) {
    std::vector<unsigned char> m{0xf0, 0x7d};
    for (int i = 0; i < 5; ++i)
        m.push_back(static_cast<unsigned char>(number >> (7 * i) & 0x7f));
    m.push_back(static_cast<unsigned char>((m[2] + m[3] + m[4] + m[5] + m[6]) * 31 & 0x7f));
    m.push_back(static_cast<unsigned char>((m[2] ^ m[4] ^ m[6] ^ 0x55) & 0x7f));
    m.push_back(0xf7);
    return m;
}

// The number of a message made by numbered_message, or -1.
inline long number_of(const std::vector<unsigned char>& m) {
    if (m.size() != 10 || m[0] != 0xf0 || m[1] != 0x7d || m[9] != 0xf7) return -1;
    long number = 0;
    for (int i = 0; i < 5; ++i)
        number |= static_cast<long>(m[2 + i]) << (7 * i);
    return numbered_message(number) == m ? number : -1;
}

} // namespace e2e
