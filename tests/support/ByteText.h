#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_test {

// Bytes from hexadecimal text such as "03 41 00"; blanks between bytes are ignored.
std::vector<uint8_t> hexBytes(std::string_view hex);

// "03 41 00": readable failure messages for byte vectors.
std::string hexText(const std::vector<uint8_t>& bytes);

} // namespace kavro_test
