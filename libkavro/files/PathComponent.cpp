#include "files/PathComponent.h"

#include "foundation/StringUtils.h"

#include <algorithm>

namespace libkavro {

namespace {

bool isOffending(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F;
}

} // namespace

bool isPlainPathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && std::none_of(name.begin(), name.end(), isOffending);
}

std::string toPlainPathComponent(const std::string& name) {
    if (name.empty()) {
        return "_";
    }
    if (name == "." || name == "..") {
        return std::string(name.size(), '_');
    }
    std::string plain = name;
    std::replace_if(plain.begin(), plain.end(), isOffending, '_');
    return plain;
}

std::string fitWithDigest(const std::string& name, const std::string& whole, size_t limit, bool keepExtension) {
    if (name.size() <= limit) {
        return name;
    }
    std::string extension;
    const size_t dot = name.rfind('.');
    if (keepExtension && dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
        extension = name.substr(dot);
    }
    std::string tail = "_";
    tail.append(calcMD5(whole)).append(extension);
    // A limit below the digest's own length keeps the digest alone rather than reading past the name.
    size_t head = limit > tail.size() ? limit - tail.size() : 0;
    // A UTF-8 continuation byte is 10xxxxxx.
    while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0) == 0x80) {
        --head;
    }
    return name.substr(0, head) + tail;
}

bool isBelowFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto inPath = path.begin();
    for (const auto& element : folder) {
        // A trailing separator shows up as one empty element; it adds no level.
        if (element.empty()) {
            continue;
        }
        if (inPath == path.end() || *inPath != element) {
            return false;
        }
        ++inPath;
    }
    return std::any_of(inPath, path.end(), [](const auto& element) { return !element.empty(); });
}

} // namespace libkavro
