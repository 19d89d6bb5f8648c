#include "TransferNames.h"

#include "LibkavroGlue.h"
#include "files/PathComponent.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <string_view>

namespace {

constexpr std::size_t SearchedBytes = 5000;
constexpr std::size_t NameLength = 8;
constexpr std::size_t ExtensionLength = 4;
constexpr std::string_view IncompleteSuffix = ".incomplete";

// The library's entries at the cache root, lower case.
constexpr std::array<std::string_view, 6> reservedNames{
    "libkavro.sqlite", "libkavro.sqlite-journal", "libkavro.sqlite-wal", "libkavro.sqlite-shm", "temp", "cached"};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> noName(const std::filesystem::path& file) {
    logger->error("TetherService: could not find filename in file {}", file.string());
    return std::nullopt;
}

} // namespace

std::string getFileExtension(std::string name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return name.substr(dot + 1);
}

std::optional<std::string> getFilename(std::filesystem::path file) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (!in || size < static_cast<std::streamoff>(SearchedBytes + 1)) return noName(file);
    in.seekg(0);
    std::string head(SearchedBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!in) return noName(file);
    auto match = head.find(".JPG");
    if (match == std::string::npos) match = head.find(".DNG");
    if (match == std::string::npos || match < NameLength) return noName(file);
    return head.substr(match - NameLength, NameLength + ExtensionLength);
}

bool isPlaceholderName(const std::string& name) {
    return name.find("L0009999") != std::string::npos || name.find("L0970000") != std::string::npos;
}

std::string incompleteName(const std::string& name) { return name + std::string(IncompleteSuffix); }

bool isIncompleteName(const std::string& name) {
    return name.size() > IncompleteSuffix.size() && name.ends_with(IncompleteSuffix);
}

bool isUsableCacheFileName(const std::string& name) {
    if (!libkavro::isPlainPathComponent(name) || isIncompleteName(name)) return false;
    const std::string lower = lowerCase(name);
    return std::none_of(reservedNames.begin(), reservedNames.end(),
                        [&](std::string_view reserved) { return lower == reserved; });
}
