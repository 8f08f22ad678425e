// Byte strings written and shown as hexadecimal words, for tests that compare wire bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace varnel::test {

// "00 04 0A" -> {0x00, 0x04, 0x0A}
inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::istringstream words(text);
    std::vector<std::uint8_t> bytes;
    unsigned value = 0;
    while (words >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

// {0x00, 0x04, 0x0A} -> "00 04 0A", so a failed comparison shows the bytes.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char word[4];
    for (auto byte : bytes) {
        std::snprintf(word, sizeof word, "%02X ", byte);
        text += word;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace varnel::test
