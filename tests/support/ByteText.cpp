/*
 * Turns hex text into bytes and bytes back into spaced hex text, for test data and failure
 * messages.
 */
#include "support/ByteText.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kavro_test {

std::vector<uint8_t> hexBytes(std::string_view hex) {
    std::string digits;
    for (const char c : hex)
        if (c != ' ' && c != '\n') digits += c;
    // Pairs are cut only after the blanks are gone, so "0 341" gives 03 41 just as "03 41" does,
    // while three digits throw.
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", byte);
    return text;
}

} // namespace kavro_test
