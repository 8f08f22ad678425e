// What the client sent, as the session tests compare it: type, parameter and payload.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace varnel::test {

struct Sent {
    std::uint32_t type;
    std::uint32_t parameter;
    std::vector<std::uint8_t> payload;
    bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    out << "{type " << sent.type << ", parameter " << sent.parameter << ", payload";
    for (auto byte : sent.payload) out << " " << int(byte);
    return out << "}";
}

// A 32-bit value as it travels: most significant byte first.
inline std::vector<std::uint8_t> big_endian(std::uint32_t value) {
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
            std::uint8_t(value)};
}

}  // namespace varnel::test
