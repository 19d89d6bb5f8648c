#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Bytes from hexadecimal text such as "05 00 00 00"; blanks are ignored.
inline std::vector<std::byte> bytesFromHex(std::string_view hex) {
    std::vector<std::byte> bytes;
    std::string digits;
    for (char c : hex) {
        if (c != ' ' && c != '\n') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::byte>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Hexadecimal text of bytes, two digits and a blank per byte, for readable failure messages.
inline std::string hexFromBytes(const std::vector<std::byte>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::byte b : bytes) {
        const auto value = std::to_integer<unsigned>(b);
        hex += kDigits[value >> 4];
        hex += kDigits[value & 0xF];
        hex += ' ';
    }
    if (!hex.empty()) {
        hex.pop_back();
    }
    return hex;
}
